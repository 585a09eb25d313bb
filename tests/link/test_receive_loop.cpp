// The receive loop in this process, on a loopback socket: every datagram is
// answered while the backlog of datagrams to decode stays within its bound in
// bytes, and a stop in relay mode decodes everything the relay passed on.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link/protocol.h"
#include "link/receive_loop.h"
#include "link/relay.h"
#include "link/relay_target.h"
#include "udp_endpoint.h"
#include "wire.h"

namespace {

using namespace std::chrono_literals;
using testudp::Bytes;
using testudp::UdpEndpoint;

constexpr std::uint64_t kEui = 0xB827EBFFFE510001ULL;

// A PUSH_DATA of `entries` data uplinks of one device, FCnt `first` on.
Bytes bundle(std::uint16_t token, std::size_t entries, std::uint16_t first) {
    std::vector<wire::RxpkEntry> rxpk;
    for (std::size_t i = 0; i < entries; ++i) {
        wire::DataFrame frame;
        frame.fcnt = static_cast<std::uint16_t>(first + i);
        frame.payload = Bytes(40, 0xAB);
        rxpk.push_back(wire::rxpk(wire::dataFrame(frame)));
    }
    return wire::pushData(token, kEui, rxpk);
}

// The loop on its own thread, fed by a listening socket of its own, handing
// uplinks to a journal that takes `appendDelay` per uplink (a slow disk).
class ReceiveLoopTest : public testing::Test {
protected:
    void start(GatewayRelay* relay, ReceiveLoop::Options options, std::chrono::microseconds appendDelay) {
        ReceiveLoop::Appender append;
        append.uplink = [this, appendDelay](Uplink& uplink) {
            std::this_thread::sleep_for(appendDelay);
            const std::lock_guard<std::mutex> lock(mutex);
            fcnts.push_back(std::stoi(uplink.fcnt));
            return true;
        };
        append.report = [](GatewayReport&) { return true; };
        loop.emplace(listening.fd(), relay, std::move(append), options);
        thread = std::thread([this] { loop->run(stop); });
    }

    void finish() {
        stop.store(true);
        if (thread.joinable()) thread.join();
    }

    ~ReceiveLoopTest() override { finish(); }

    std::size_t appended() {
        const std::lock_guard<std::mutex> lock(mutex);
        return fcnts.size();
    }

    UdpEndpoint listening;  // plays the program's UDP port
    std::optional<ReceiveLoop> loop;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::mutex mutex;
    std::vector<int> fcnts;  // of the uplinks appended, in order
};

// A flood of bundles that decoding cannot follow: every datagram is answered
// at once, the datagrams waiting to be decoded never take more than their
// bound, and what did not fit is counted, never half-decoded.
TEST_F(ReceiveLoopTest, FloodIsAnsweredWhileTheBacklogStaysWithinItsBound) {
    ReceiveLoop::Options options;
    options.pendingBytesMax = 64 * 1024;
    start(nullptr, options, 200us);

    constexpr std::size_t kDatagrams = 200;
    constexpr std::size_t kEntries = 20;
    UdpEndpoint gateway;
    for (std::size_t i = 0; i < kDatagrams; ++i) {
        gateway.sendTo(listening.port(), bundle(static_cast<std::uint16_t>(i), kEntries, 0));
    }
    std::set<std::uint16_t> answered;
    while (answered.size() < kDatagrams) {
        const auto answer = gateway.receive(5s);
        ASSERT_TRUE(answer.has_value()) << answered.size() << " of " << kDatagrams << " answered";
        ASSERT_EQ(answer->bytes.size(), proto::kAckSize);
        EXPECT_EQ(answer->bytes[proto::kOffIdentifier], proto::kPushAck);
        answered.insert(static_cast<std::uint16_t>(answer->bytes[1] << 8 | answer->bytes[2]));
    }
    finish();  // a stop decodes everything kept before it returns
    const ReceiveLoop::Counts& counts = loop->counts();
    EXPECT_LE(counts.pendingBytesPeak, options.pendingBytesMax);
    EXPECT_GT(counts.undecoded, 0U);
    EXPECT_EQ(appended(), (kDatagrams - counts.undecoded) * kEntries);
}

// A stop in relay mode: the relay has passed every datagram on (the network
// server acknowledged them), so each uplink of them is decoded before the
// loop returns, including those still in the relay's hand-over queue.
TEST_F(ReceiveLoopTest, StopInRelayModeDecodesEverythingThatWasPassedOn) {
    UdpEndpoint upstream;
    GatewayRelay relay(listening.fd(), resolveRelayTarget("127.0.0.1", upstream.port()));
    relay.start();
    start(&relay, ReceiveLoop::Options{}, 500us);

    constexpr int kDatagrams = 1000;
    UdpEndpoint gateway;
    for (int i = 0; i < kDatagrams; ++i) {
        gateway.sendTo(listening.port(), bundle(static_cast<std::uint16_t>(i), 1, static_cast<std::uint16_t>(i)));
    }
    for (int i = 0; i < kDatagrams; ++i) ASSERT_TRUE(upstream.receive(5s).has_value()) << i;
    ASSERT_LT(appended(), static_cast<std::size_t>(kDatagrams)) << "decoding was not behind: nothing to show";
    finish();

    std::vector<int> expected(kDatagrams);
    for (int i = 0; i < kDatagrams; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(fcnts, expected);
    EXPECT_EQ(relay.totals().up, static_cast<std::uint64_t>(kDatagrams));
}

}  // namespace
