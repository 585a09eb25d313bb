// The receive loop: answers, the bounded backlog of datagrams to decode, and
// the decoding itself.
#include "link/receive_loop.h"

#include <ctime>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/functions.h"
#include "base/log.h"
#include "link/datagram_receiver.h"
#include "link/gateway_status.h"
#include "link/gateway_tracker.h"
#include "link/protocol.h"
#include "link/relay.h"
#include "link/uplink_decoder.h"
#include "link/link_metrics.h"

namespace {

using Clock = std::chrono::steady_clock;

// In relay mode: datagrams taken from the relay at once, and how long the
// loop waits for them, so that it notices a stop request soon.
constexpr std::size_t kRelayedPerTake = 256;
constexpr auto kRelayedWait = std::chrono::milliseconds(200);

// Time stamps of reception: taken when a datagram is read, formatted when it
// is decoded, once per second of the clock.
class ReceptionClock {
public:
    const std::string& text(std::time_t second) {
        if (second != second_) {
            second_ = second;
            text_ = formatLocalTimestamp(second);
        }
        return text_;
    }

private:
    std::time_t second_ = -1;
    std::string text_;
};

struct PendingDatagram {
    std::string bytes;
    sockaddr_storage from{};
    socklen_t fromLength = 0;
    std::int64_t atUs = 0;  // reception, microseconds since the Unix epoch
};

std::int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool sendAckMessage(int udpSocket, const UdpPeer& gateway, const char* receivedBuffer, std::uint8_t ackMessage) {
    const char ackPacket[proto::kAckSize] = {receivedBuffer[proto::kOffVersion], receivedBuffer[proto::kOffToken],
                                             receivedBuffer[proto::kOffToken + 1], static_cast<char>(ackMessage)};
    const ssize_t sentBytes = sendToPeer(udpSocket, ackPacket, sizeof ackPacket, gateway);
    if (sentBytes != static_cast<ssize_t>(sizeof ackPacket)) {
        logMessage(LogLevel::Error, "Error sending ACK to Gateway!");
        return false;
    }
    logMessage(LogLevel::Verbose, "<- ACK sent to Gateway");
    return true;
}

ReceiveLoop::ReceiveLoop(int udpSocket, GatewayRelay* relay, Appender append, Options options)
    : udpSocket_(udpSocket), relay_(relay), append_(std::move(append)), options_(options) {}

void ReceiveLoop::run(const std::atomic<bool>& stop) {
    DatagramReceiver receiver(udpSocket_);
    ReceptionClock clock;
    LinkMetrics* const metrics = options_.metrics;
    std::deque<PendingDatagram> pending;
    std::size_t pendingBytes = 0;

    Counts reported;
    std::uint32_t kernelDropsReported = 0;
    auto lastReport = Clock::now() - options_.reportInterval;

    // Set once the relay has stopped: what it handed over is decoded whole,
    // a take at a time.
    bool draining = false;
    // Queues a datagram that names its gateway (PUSH_DATA, PULL_DATA,
    // TX_ACK) for decoding while the bound leaves room for it.
    const auto keep = [&](PendingDatagram&& datagram) {
        if (datagram.bytes.size() < proto::kHeaderSize ||
            !proto::fromGateway(static_cast<std::uint8_t>(datagram.bytes[proto::kOffIdentifier]))) {
            return;
        }
        if (!draining && pendingBytes + datagram.bytes.size() > options_.pendingBytesMax) {
            ++counts_.undecoded;
            if (metrics != nullptr) metrics->notDecoded.add();
            return;
        }
        pendingBytes += datagram.bytes.size();
        if (pendingBytes > counts_.pendingBytesPeak) counts_.pendingBytesPeak = pendingBytes;
        pending.push_back(std::move(datagram));
    };
    const DatagramReceiver::Handler onDatagram = [&](std::string_view datagram, const UdpPeer& from) {
        logMessage(LogLevel::Verbose, "-> Received Data from Gateway");
        const std::int64_t atUs = nowUs();
        if (metrics != nullptr) metrics->datagramReceived(datagram, atUs / 1000000);
        if (const std::optional<proto::Ack> ack = proto::ackFor(
                std::span(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size()))) {
            const std::uint8_t identifier = (*ack)[proto::kOffIdentifier];
            if (sendAckMessage(udpSocket_, from, datagram.data(), identifier) && metrics != nullptr) {
                metrics->ackSent(identifier);
            }
        }
        if (datagram.size() >= proto::kHeaderSize) {
            keep(PendingDatagram{std::string(datagram), from.address, from.addressLength, atUs});
        }
    };
    // In relay mode the relay thread reads the socket and passes every
    // datagram on; it hands them here for decoding only. What does not fit
    // waits in the relay's own bounded queue.
    std::vector<RelayedDatagram> relayed;
    const auto takeRelayed = [&](bool wait) {
        relay_->takeReceived(relayed, kRelayedPerTake, wait ? kRelayedWait : std::chrono::milliseconds(0));
        for (RelayedDatagram& d : relayed) keep(PendingDatagram{std::move(d.bytes), d.from, d.fromLength, d.atUs});
    };
    // Reads and answers a turn's worth of what is waiting.
    const auto take = [&](bool wait) {
        if (relay_ != nullptr) {
            if (pendingBytes < options_.pendingBytesMax) takeRelayed(wait);
        } else {
            receiver.receive(wait, options_.receivePerTurn, onDatagram);
        }
    };
    const UplinkSink toJournal = [&](Uplink&& uplink) {
        if (metrics != nullptr) metrics->uplinkDecoded(uplink.device_addr);
        if (!append_.uplink(uplink)) {
            ++counts_.queueDrops;
            if (metrics != nullptr) metrics->uplinkQueueFull(std::time(nullptr));
        }
    };
    const std::function<void()> between = [&] { take(false); };
    GatewayTracker gateways;
    // Decodes the oldest waiting datagram; `meanwhile` runs between the steps
    // of a bundle. Then its gateway report goes to the journal, when due.
    const auto decodeNext = [&](const std::function<void()>& meanwhile) {
        const PendingDatagram datagram = std::move(pending.front());
        pending.pop_front();
        pendingBytes -= datagram.bytes.size();
        const char* bytes = datagram.bytes.data();
        const std::size_t length = datagram.bytes.size();
        const Reception received{clock.text(static_cast<std::time_t>(datagram.atUs / 1000000)), datagram.atUs,
                                 options_.keepRadio};
        const DatagramCounts counts = decodeDatagram(bytes, length, received, toJournal, meanwhile);
        if (metrics != nullptr) metrics->decoded(counts);
        std::optional<GatewayStatus> status;
        if (append_.txAck && static_cast<std::uint8_t>(bytes[proto::kOffIdentifier]) == proto::kTxAck) {
            const auto token = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[proto::kOffToken]) << 8 |
                                                          static_cast<std::uint8_t>(bytes[proto::kOffToken + 1]));
            append_.txAck(gatewayEuiOf(bytes, length), token, datagramJson(bytes, length));
        }
        if (static_cast<std::uint8_t>(bytes[proto::kOffIdentifier]) == proto::kPushData) {
            status = readGatewayStatus(datagramJson(bytes, length));
        }
        std::optional<GatewayReport> report =
            gateways.note(gatewayEuiOf(bytes, length), static_cast<std::uint8_t>(bytes[proto::kOffVersion]),
                          datagram.from, datagram.fromLength, received, counts, std::move(status));
        if (report && !append_.report(*report)) ++counts_.reportDrops;
    };

    while (!stop.load(std::memory_order_relaxed)) {
        if (options_.onTurn) options_.onTurn();
        take(pending.empty());
        // Decoding gets most of the time while datagrams wait (so that a
        // flood is decoded rather than answered and dropped), answering the
        // rest: a turn of reads at least every decodeTurn.
        const auto until = Clock::now() + options_.decodeTurn;
        while (!pending.empty()) {
            decodeNext(between);
            if (Clock::now() >= until) break;
        }
        if (metrics != nullptr && relay_ == nullptr) {
            metrics->kernelDropsSeen(receiver.kernelDrops());
            metrics->tick(std::time(nullptr));
        }

        const auto now = Clock::now();
        if (now - lastReport < options_.reportInterval) continue;
        if (counts_.queueDrops != reported.queueDrops) {
            logMessage(LogLevel::Error, "Uplink queue full (the journal cannot be written fast enough): " +
                                            std::to_string(counts_.queueDrops) + " uplinks dropped so far.");
            reported.queueDrops = counts_.queueDrops;
            lastReport = now;
        }
        if (counts_.reportDrops != reported.reportDrops) {
            logMessage(LogLevel::Error, "Uplink queue full (the journal cannot be written fast enough): " +
                                            std::to_string(counts_.reportDrops) + " gateway reports dropped so far.");
            reported.reportDrops = counts_.reportDrops;
            lastReport = now;
        }
        if (counts_.undecoded != reported.undecoded) {
            logMessage(LogLevel::Error, "Decoding cannot keep up: " + std::to_string(counts_.undecoded) +
                                            " datagrams answered but not decoded so far.");
            reported.undecoded = counts_.undecoded;
            lastReport = now;
        }
        const std::uint32_t kernelDrops = receiver.kernelDrops();
        if (kernelDrops != kernelDropsReported) {
            logMessage(LogLevel::Error, "UDP receive buffer full: " + std::to_string(kernelDrops - kernelDropsReported) +
                                            " datagrams dropped by the kernel since the last report (" +
                                            std::to_string(kernelDrops) + " in all).");
            kernelDropsReported = kernelDrops;
            lastReport = now;
        }
    }
    // Datagrams already answered, or passed on to the network server, are
    // decoded before the stop goes on: their gateways count them as
    // delivered. The relay stops first, so that nothing is handed over after
    // its queue has been emptied.
    if (relay_ != nullptr) {
        relay_->stop();
        draining = true;
        do {
            takeRelayed(false);
            while (!pending.empty()) decodeNext({});
        } while (!relayed.empty());
    }
    while (!pending.empty()) decodeNext({});
}
