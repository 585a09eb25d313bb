#include "main.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <ctime>
#include <deque>
#include <exception>
#include <limits>
#include <iostream>
#include <stdexcept>
#include <string>
#include <tuple>

#include "src/bounded_queue.h"
#include "src/configfile_handler.h"
#include "src/console_output.h"
#include "src/datagram_receiver.h"
#include "src/device_log_batch.h"
#include "src/device_log_writer.h"
#include "src/journal.h"
#include "src/database_handler.h"
#include "src/functions.h"
#include "src/json.h"
#include "src/network.h"
#include "src/protocol.h"
#include "src/relay.h"
#include "src/relay_target.h"

const std::string configPath = "config.ini";
std::string db_server;
std::string db_user;
std::string db_password;
std::string db_name;
unsigned int db_port = 0;
MYSQL* conn = nullptr;

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHexByte(std::string& text, std::uint8_t byte) {
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0x0F];
}

std::uint8_t byteAt(const char* buffer, std::size_t index) {
    return static_cast<std::uint8_t>(buffer[index]);
}

// The elements of the "rxpk" member of a datagram's JSON object; nullopt when
// the object has none or its value is not a well-formed array.
std::optional<std::vector<std::string_view>> rxpkArray(std::string_view json) {
    std::optional<json::ArrayMember> rxpk = json::arrayMember(json, "rxpk");
    if (!rxpk) return std::nullopt;
    return std::move(rxpk->elements);
}

// The entry a datagram's values are read from: the first of its rxpk array,
// and nothing else of the datagram. Empty (an entry without members) when the
// array is.
std::string_view firstEntry(const std::vector<std::string_view>& entries) {
    return entries.empty() ? std::string_view() : entries.front();
}

// The members of one object (an rxpk entry, or one antenna's signal report),
// looked up by key. Text that is not a well-formed object has no members.
class JsonObject {
public:
    explicit JsonObject(std::string_view text)
        : members_(json::members(text).value_or(std::vector<json::Member>{})) {}

    std::optional<std::string_view> raw(std::string_view key) const { return json::find(members_, key); }
    bool has(std::string_view key) const { return raw(key).has_value(); }

    // As getJsonValue reads a value: a string's characters, any other value's
    // text; empty when absent.
    static std::string textOf(std::optional<std::string_view> value) {
        if (!value) return {};
        if (std::optional<std::string> characters = json::stringOf(*value)) return std::move(*characters);
        return std::string(*value);
    }
    std::string text(std::string_view key) const { return textOf(raw(key)); }
    // text(key) when the member is there.
    std::optional<std::string> textIfPresent(std::string_view key) const {
        const std::optional<std::string_view> value = raw(key);
        if (!value) return std::nullopt;
        return textOf(value);
    }

    // The characters of a string value; empty when absent or not a string.
    std::string string(std::string_view key) const {
        const std::optional<std::string_view> value = raw(key);
        if (!value) return {};
        return json::stringOf(*value).value_or(std::string());
    }

private:
    std::vector<json::Member> members_;
};

// The antenna whose report a multi-antenna entry ("rsig") is stored with: the
// one with the best finite "lsnr", of equals the one with the stronger
// "rssic", of full equals the first; reports without a finite lsnr rank
// below all with one. nullopt when "rsig" holds no object.
std::optional<JsonObject> bestAntenna(const JsonObject& entry) {
    const std::optional<std::string_view> rsig = entry.raw("rsig");
    if (!rsig) return std::nullopt;
    const std::optional<std::vector<std::string_view>> reports = json::elements(*rsig);
    if (!reports) return std::nullopt;

    std::optional<JsonObject> best;
    std::tuple<bool, float, bool, float> bestRank{};
    for (const std::string_view report : *reports) {
        if (!json::isObject(report)) continue;
        JsonObject antenna(report);
        const std::optional<float> lsnr = finiteFloat(antenna.text("lsnr"));
        const std::optional<float> rssic = finiteFloat(antenna.text("rssic"));
        const std::tuple<bool, float, bool, float> rank{lsnr.has_value(), lsnr.value_or(0.0F), rssic.has_value(),
                                                        rssic.value_or(0.0F)};
        if (best && rank <= bestRank) continue;
        best = std::move(antenna);
        bestRank = rank;
    }
    return best;
}

// The base64 text of an entry's "data" string; empty when it has none.
std::string frameDataOf(std::string_view entry) {
    return JsonObject(entry).string("data");
}

}  // namespace

std::string_view datagramJson(const char* buffer, std::size_t length) {
    if (length <= kDatagramHeaderSize) return {};
    const std::string_view json(buffer + kDatagramHeaderSize, length - kDatagramHeaderSize);
    return json.substr(0, json.find('\0'));
}

namespace {

// The gateway EUI of a datagram's header (bytes 4 to 11, kept in that order).
std::string gatewayEuiOf(const char* buffer, std::size_t length) {
    std::string gatewayEui;
    for (std::size_t i = proto::kOffGatewayEui; i < kDatagramHeaderSize && i < length; ++i) {
        appendHexByte(gatewayEui, byteAt(buffer, i));
    }
    return gatewayEui;
}

// The receive metadata of one rxpk entry, as gatewayRxData returns it.
// `data`: the entry's string("data") when the caller has it already.
DecodedList gatewayRxOf(std::string gatewayEui, const JsonObject& entry, std::optional<std::string> data = {}) {
    // What an entry carries depends on its format. A multi-antenna entry
    // (protocol version 2, "rsig") reports chan, rssi ("rssic") and lsnr per
    // antenna and has no rfch; an FSK entry has no lsnr. A value the format
    // does not carry is 0 without a message; a value it carries and that is
    // missing or not a number is 0 with the conversion's message.
    const bool multiAntenna = entry.has("rsig");
    const std::optional<std::string_view> moduValue = entry.raw("modu");
    std::string modu = JsonObject::textOf(moduValue);
    const bool fsk = moduValue && json::isString(*moduValue) && modu == "FSK";
    const std::optional<JsonObject> antenna = multiAntenna ? bestAntenna(entry) : std::nullopt;
    // The entry's own value of `key`, else the chosen antenna's `antennaKey`.
    const auto signalValue = [&](std::string_view key, std::string_view antennaKey) -> std::optional<std::string> {
        if (std::optional<std::string> own = entry.textIfPresent(key)) return own;
        if (antenna) return antenna->textIfPresent(antennaKey);
        return std::nullopt;
    };

    // Converted in this order, so that the conversions' messages come out in
    // this order too.
    const std::int32_t chan = stringToInt(signalValue("chan", "chan").value_or(""));
    std::string codr = entry.text("codr");
    if (!data) data = entry.string("data");
    std::string datr = entry.text("datr");
    const float freq = stringToFloat(entry.text("freq"));
    const std::optional<std::string> lsnrText = signalValue("lsnr", "lsnr");
    const float lsnr = !lsnrText && fsk ? 0.0F : stringToFloat(lsnrText.value_or(""));
    const std::optional<std::string> rfchText = entry.textIfPresent("rfch");
    const std::int32_t rfch = !rfchText && multiAntenna ? 0 : stringToInt(rfchText.value_or(""));
    const float rssi = stringToFloat(signalValue("rssi", "rssic").value_or(""));
    const std::int32_t size = stringToInt(entry.text("size"));
    const std::int32_t stat = stringToInt(entry.text("stat"));
    std::string time = entry.text("time");
    std::string tmst = entry.text("tmst");
    return {true, std::move(gatewayEui), chan, std::move(codr), std::move(*data), std::move(datr), freq, lsnr,
            std::move(modu), rfch, rssi, size, stat, std::move(time), std::move(tmst)};
}

// The message type of a frame's bytes: 0 for none, else its MType + 1.
int messageTypeOfFrame(const std::vector<std::uint8_t>& frame) {
    if (frame.empty()) return 0;
    return proto::messageTypeOf(static_cast<std::uint8_t>(frame[proto::kOffMhdr] >> proto::kMTypeShift));
}

}  // namespace

DecodedList gatewayRxData(const char* buffer, std::size_t length) {
    std::string gatewayEui = gatewayEuiOf(buffer, length);
    const std::optional<std::vector<std::string_view>> entries = rxpkArray(datagramJson(buffer, length));
    if (!entries) {
        return {false, gatewayEui, std::int32_t{0}, std::string(), std::string(), std::string(), 0.0F, 0.0F,
                std::string(), std::int32_t{0}, 0.0F, std::int32_t{0}, std::int32_t{0}, std::string(), std::string()};
    }
    return gatewayRxOf(std::move(gatewayEui), JsonObject(firstEntry(*entries)));
}

int lorawanMessageType(const char* buffer, std::size_t length) {
    const std::optional<std::vector<std::string_view>> entries = rxpkArray(datagramJson(buffer, length));
    if (!entries) return 0;
    return messageTypeOfFrame(base64ToHexArray(frameDataOf(firstEntry(*entries))));
}

namespace {

// The fields of a data frame, the value of each position of the list that
// lorawanUplinkMessage returns.
struct DataFrameFields {
    std::string devAddr;
    std::int32_t fPort = 0;
    std::int32_t fCnt = 0;
    std::string payload;
    std::string mic;
};

// Reads a data frame into `out`. False, after its Error line, for a frame too
// short for its own header (kMinDataFrameSize + FOptsLen bytes): such bytes
// name no device.
bool readDataFrame(const std::vector<std::uint8_t>& frame, DataFrameFields& out) {
    const std::size_t n = frame.size();
    if (n < proto::kMinDataFrameSize) {
        logMessage(LogLevel::Error, "Uplink Message: Payload size is too small.");
        return false;
    }
    const std::size_t fOptsLen = frame[proto::kOffFCtrl] & proto::kFOptsLenMask;
    if (n < proto::kMinDataFrameSize + fOptsLen) {
        logMessage(LogLevel::Error, "Uplink Message: FOptsLen exceeds payload size.");
        return false;
    }
    // From here n >= 12 + fOptsLen: the header, FOpts and MIC lie in the frame
    // and do not overlap. FPort and FRMPayload are the bytes between FOpts and
    // the MIC; a frame without them has no FPort (-1).
    const std::size_t fPortIndex = proto::kOffFOpts + fOptsLen;
    const std::size_t micIndex = n - proto::kMicSize;
    // DevAddr and FCnt are sent least significant byte first.
    for (std::size_t i = proto::kDevAddrSize; i >= 1; --i) appendHexByte(out.devAddr, frame[proto::kOffDevAddr + i - 1]);
    out.fCnt = static_cast<std::int32_t>(frame[proto::kOffFCnt] | (frame[proto::kOffFCnt + 1] << 8));
    out.fPort = fPortIndex < micIndex ? frame[fPortIndex] : -1;
    for (std::size_t i = fPortIndex + 1; i < micIndex; ++i) appendHexByte(out.payload, frame[i]);
    for (std::size_t i = micIndex; i < n; ++i) appendHexByte(out.mic, frame[i]);
    return true;
}

}  // namespace

DecodedList lorawanUplinkMessage(const char* buffer, std::size_t length) {
    bool returnValid = false;
    DataFrameFields fields;
    try {
        const std::optional<std::vector<std::string_view>> entries = rxpkArray(datagramJson(buffer, length));
        const std::string data = entries ? frameDataOf(firstEntry(*entries)) : std::string();
        if (!entries) {
            logMessage(LogLevel::Normal, "UDP Message: No rxpk field found in buffer.");
        } else if (data.empty()) {
            logMessage(LogLevel::Error, "Uplink Message: Base64 data string is empty.");
        } else if (readDataFrame(base64ToHexArray(data), fields)) {
            logMessage(LogLevel::Verbose, "Uplink Message: Payload successfully processed.");
            returnValid = true;
        }
    } catch (const std::exception& e) {
        logMessage(LogLevel::Error, std::string("Uplink Message: ") + e.what());
    } catch (...) {
        logMessage(LogLevel::Error, "Uplink Message: Unknown error in lorawanUplinkMessage.");
    }
    return {returnValid, std::move(fields.devAddr), fields.fPort, fields.fCnt, std::move(fields.payload),
            std::move(fields.mic)};
}

std::optional<RxpkEntries> splitRxpkEntries(std::string_view json) {
    std::optional<json::ArrayMember> rxpk = json::arrayMember(json, "rxpk");
    if (!rxpk) return std::nullopt;
    for (const std::string_view entry : rxpk->elements) {
        if (!json::isObject(entry)) return std::nullopt;
    }
    RxpkEntries result;
    result.arrayBegin = static_cast<std::size_t>(rxpk->array.data() - json.data());
    result.arrayEnd = result.arrayBegin + rxpk->array.size();
    result.entries = std::move(rxpk->elements);
    return result;
}

namespace {

// Decodes one rxpk entry of a datagram whose header is `buffer`: filter,
// decode, log the summary line, hand on. The entry is read alone, parsed once
// and its frame decoded once; the steps, their messages and their order are
// those of lorawanMessageType, gatewayRxData and lorawanUplinkMessage on the
// datagram that holds the entry alone (buildEntryDatagram).
void handleEntry(const char* buffer, std::string_view entryText, const std::string& receivedAt,
                 const UplinkSink& sink) {
    try {
        const JsonObject entry(entryText);
        std::string data = entry.string("data");
        const std::vector<std::uint8_t> frame = base64ToHexArray(data);
        const int mType = messageTypeOfFrame(frame);
        if (mType != proto::kMessageTypeUnconfirmedUp && mType != proto::kMessageTypeConfirmedUp) return;

        const DecodedList extracted_gateway_rx =
            gatewayRxOf(gatewayEuiOf(buffer, kDatagramHeaderSize), entry, std::move(data));
        // The gateway's CRC check failed: the frame's bytes are corrupt and
        // would store a wrong device, counter or payload.
        if (std::get<std::int32_t>(extracted_gateway_rx[RxStat]) == proto::kStatCrcFailed) {
            logMessage(LogLevel::Verbose, "Uplink Message with CRC error skipped.");
            return;
        }
        DataFrameFields fields;
        if (!readDataFrame(frame, fields)) {
            logMessage(LogLevel::Normal, "Uplink Message processing error, Message skipped!");
            return;
        }
        logMessage(LogLevel::Verbose, "Uplink Message: Payload successfully processed.");

        Uplink uplink;
        uplink.device_addr = std::move(fields.devAddr);
        uplink.payload = std::move(fields.payload);
        uplink.network = getNetId(uplink.device_addr);
        uplink.fcnt = std::to_string(fields.fCnt);
        uplink.rssi = std::get<float>(extracted_gateway_rx[RxRssi]);
        uplink.snr = std::get<float>(extracted_gateway_rx[RxLsnr]);
        uplink.gateway_eui = std::get<std::string>(extracted_gateway_rx[RxGatewayEui]);
        uplink.datetime = receivedAt;

        if (logEnabled(LogLevel::Normal)) {
            logMessage(LogLevel::Normal, uplink.datetime + " -> Uplink Message from Device '" + uplink.device_addr +
                                             "' via Gateway '" + uplink.gateway_eui + "' received.");
        }
        sink(std::move(uplink));
    } catch (const std::exception& e) {
        logMessage(LogLevel::Error, std::string("Error in handling received Message: ") + e.what());
    }
}

}  // namespace

void buildEntryDatagram(std::string& out, const char* buffer, std::string_view entry) {
    out.assign(buffer, kDatagramHeaderSize);
    out += R"({"rxpk":[)";
    out.append(entry);
    out += "]}";
}

void decodeDatagram(const char* buffer, std::size_t length, const std::string& receivedAt, const UplinkSink& sink,
                    const std::function<void()>& between) {
    if (length <= kDatagramHeaderSize) return;
    // Only PUSH_DATA carries uplinks; the other datagrams are answered (or
    // not) and decoded no further.
    if (byteAt(buffer, proto::kOffIdentifier) != proto::kPushData) return;
    try {
        const std::optional<RxpkEntries> split = splitRxpkEntries(datagramJson(buffer, length));
        if (!split) return;
        for (std::size_t i = 0; i < split->entries.size(); ++i) {
            if (between && i > 0 && i % kEntriesBetweenCalls == 0) between();
            handleEntry(buffer, split->entries[i], receivedAt, sink);
        }
    } catch (const std::exception& e) {
        logMessage(LogLevel::Error, std::string("Error in handling received Message: ") + e.what());
    }
}

void storeUplinkNow(const Uplink& u) {
    if (!check_db_connection(db_server, db_user, db_password, db_name, db_port, conn)) return;
    if (!db_insert_or_update_packet(conn, u.datetime, u.device_addr, u.network, u.fcnt, kUplinkDir, u.rssi, u.snr,
                                    u.gateway_eui, u.payload)) {
        logMessage(LogLevel::Error, "Failed to insert Packet!");
    }
}

void processReceivedMessage(const char* buffer, int length) {
    if (length <= static_cast<int>(kDatagramHeaderSize)) return;
    decodeDatagram(buffer, static_cast<std::size_t>(length), getLocalTimestamp(),
                   [](Uplink&& uplink) { storeUplinkNow(uplink); });
}

void sendAckMessage(int udpSocket, const UdpPeer& gateway, const char* receivedBuffer, std::uint8_t ackMessage) {
    const char ackPacket[proto::kAckSize] = {receivedBuffer[proto::kOffVersion], receivedBuffer[proto::kOffToken],
                                             receivedBuffer[proto::kOffToken + 1], static_cast<char>(ackMessage)};
    const ssize_t sentBytes = sendToPeer(udpSocket, ackPacket, sizeof ackPacket, gateway);
    if (sentBytes != static_cast<ssize_t>(sizeof ackPacket)) {
        logMessage(LogLevel::Error, "Error sending ACK to Gateway!");
    } else {
        logMessage(LogLevel::Verbose, "<- ACK sent to Gateway");
    }
}

#ifndef QUELLMERE_NO_MAIN

namespace {

// Keeps a console window readable after a failed start-up; returns at once
// when standard input is at its end.
void waitForEnter() {
    std::cin.get();
}

// Uplinks decoded and not yet written to the journal, at most; about 300
// bytes each. The journal on disk holds what waits for the database.
constexpr std::size_t kQueueCapacity = 100000;
// After a stop is asked for, the writer stores what the journal holds for up
// to this long; the rest waits in the journal for the next start.
constexpr auto kStopGrace = std::chrono::seconds(3);
// Defaults of the optional settings of the section "Journal".
constexpr const char* kJournalFolderDefault = "journal";
constexpr int kJournalMaxMiBDefault = 1024;

Journal::Options journalOptions;
// The network server of relay mode; none without the section [Relay].
std::optional<RelayTarget> relayTarget;

// Set by SIGTERM and SIGINT: the receive loop ends, the program stops cleanly.
volatile std::sig_atomic_t stopRequested = 0;

extern "C" void onStopSignal(int) {
    stopRequested = 1;
}

// Installed whatever the process inherited: a program started in the
// background by a shell inherits an ignored SIGINT. Without SA_RESTART, a
// signal ends the receive loop's wait at once.
void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}
// Bytes of received datagrams waiting to be decoded, at most; beyond this the
// socket's own buffer holds what arrives.
constexpr std::size_t kPendingBytesMax = 16 * 1024 * 1024;
// Overload lines are written at most this often.
constexpr auto kReportInterval = std::chrono::seconds(1);
// In relay mode: datagrams taken from the relay at once, and how long the
// receive thread waits for them, so that it notices a stop request soon.
constexpr std::size_t kRelayedPerTake = 256;
constexpr auto kRelayedWait = std::chrono::milliseconds(200);

// Time stamps of reception: taken as the second when a datagram is read,
// formatted when it is decoded, once per second of the clock.
class ReceptionClock {
public:
    static std::time_t now() { return std::time(nullptr); }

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
    std::time_t receivedAt;
};

// The receive thread: answers every datagram as soon as it is read, then
// decodes the waiting ones and hands their uplinks to the journal. It never
// waits for the disk or the database; while a large bundle is decoded it keeps
// reading and answering. In relay mode the relay thread reads the socket and
// passes every datagram on; this thread answers nothing and decodes the copies
// the relay hands over. Returns once a stop is asked for.
void runReceiveLoop(int udpSocket, Journal& journal, GatewayRelay* relay) {
    DatagramReceiver receiver(udpSocket);
    ReceptionClock clock;
    std::deque<PendingDatagram> pending;
    std::size_t pendingBytes = 0;

    std::uint64_t queueDrops = 0;
    std::uint64_t queueDropsReported = 0;
    std::uint32_t kernelDropsReported = 0;
    auto lastReport = std::chrono::steady_clock::now() - kReportInterval;

    const DatagramReceiver::Handler onDatagram = [&](std::string_view datagram, const UdpPeer& from) {
        logMessage(LogLevel::Verbose, "-> Received Data from Gateway");
        if (datagram.size() >= proto::kAckSize) {
            const auto identifier = static_cast<std::uint8_t>(datagram[proto::kOffIdentifier]);
            if (identifier == proto::kPushData) sendAckMessage(udpSocket, from, datagram.data(), proto::kPushAck);
            else if (identifier == proto::kPullData) sendAckMessage(udpSocket, from, datagram.data(), proto::kPullAck);
        }
        if (datagram.size() <= kDatagramHeaderSize) return;
        pendingBytes += datagram.size();
        pending.push_back({std::string(datagram), clock.now()});
    };
    // In relay mode the relay thread reads the socket and passes every
    // datagram on; it hands them here for decoding only.
    std::vector<std::string> relayed;
    const auto takeRelayed = [&](bool wait) {
        relay->takeReceived(relayed, kRelayedPerTake, wait ? kRelayedWait : std::chrono::milliseconds(0));
        for (std::string& datagram : relayed) {
            if (datagram.size() <= kDatagramHeaderSize) continue;
            pendingBytes += datagram.size();
            pending.push_back({std::move(datagram), clock.now()});
        }
    };
    // Reads and answers what is waiting, as far as the pending bound allows.
    const auto take = [&](bool wait) {
        if (pendingBytes >= kPendingBytesMax) return;
        if (relay != nullptr) takeRelayed(wait);
        else receiver.receive(wait, std::numeric_limits<std::size_t>::max(), onDatagram);
    };
    const UplinkSink toQueue = [&](Uplink&& uplink) {
        if (!journal.append(uplink)) ++queueDrops;
    };
    const std::function<void()> between = [&] { take(false); };
    // Decodes the oldest waiting datagram; `meanwhile` runs between the steps
    // of a bundle.
    const auto decodeNext = [&](const std::function<void()>& meanwhile) {
        const PendingDatagram datagram = std::move(pending.front());
        pending.pop_front();
        pendingBytes -= datagram.bytes.size();
        decodeDatagram(datagram.bytes.data(), datagram.bytes.size(), clock.text(datagram.receivedAt), toQueue,
                       meanwhile);
    };

    while (stopRequested == 0) {
        take(pending.empty());
        if (!pending.empty()) decodeNext(between);

        const auto now = std::chrono::steady_clock::now();
        if (now - lastReport < kReportInterval) continue;
        if (queueDrops != queueDropsReported) {
            logMessage(LogLevel::Error, "Uplink queue full (the journal cannot be written fast enough): " +
                                            std::to_string(queueDrops) + " uplinks dropped so far.");
            queueDropsReported = queueDrops;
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
    // Datagrams already answered are decoded before the stop goes on: their
    // gateways count them as delivered.
    while (!pending.empty()) decodeNext({});
}

}  // namespace

int main() {
    installStopHandlers();
    if (!ConfigFileHandler::fileExists(configPath)) {
        std::cerr << "Config file does not exist: " << configPath << std::endl;
        waitForEnter();
        return 1;
    }
    if (!ConfigFileHandler::loadConfig(configPath)) {
        std::cerr << "Failed to load config.ini file: " << configPath << std::endl;
        waitForEnter();
        return 1;
    }
    try {
        db_server = ConfigFileHandler::getParam("Database", "host");
        db_port = static_cast<unsigned int>(ConfigFileHandler::getPortParam("Database", "port"));
        db_user = ConfigFileHandler::getParam("Database", "user");
        db_password = ConfigFileHandler::getParam("Database", "password");
        db_name = ConfigFileHandler::getParam("Database", "dbname");
        const int logLevelValue = ConfigFileHandler::getIntParam("Application", "loglevel");
        initializeLogger(logLevelValue);
        // Optional, with defaults: where the journal lives and how large it may grow.
        if (ConfigFileHandler::hasParam("Journal", "folder")) {
            journalOptions.folder = ConfigFileHandler::getParam("Journal", "folder");
        } else {
            journalOptions.folder = kJournalFolderDefault;
        }
        int maxMiB = kJournalMaxMiBDefault;
        if (ConfigFileHandler::hasParam("Journal", "max_size_mib")) {
            maxMiB = ConfigFileHandler::getIntParam("Journal", "max_size_mib");
            if (maxMiB < 1) throw std::runtime_error("max_size_mib must be at least 1");
        }
        journalOptions.maxBytes = static_cast<std::uint64_t>(maxMiB) * 1024 * 1024;
        journalOptions.queueCapacity = kQueueCapacity;
        relayTarget = readRelayTarget();
    } catch (const std::exception& e) {
        std::cerr << "Initialization error: " << e.what() << std::endl;
        waitForEnter();
        return 1;
    }

    logMessage(LogLevel::Silent, "Quellmere V 1.0");
    if (relayTarget) {
        logMessage(LogLevel::Normal, "Relay mode: every datagram is passed on to the network server " +
                                         socketAddressText(relayTarget->address) + " ([Relay] host " +
                                         relayTarget->host + "), which answers the gateways.");
    }

    if (!check_db_connection(db_server, db_user, db_password, db_name, db_port, conn)) {
        logMessage(LogLevel::Error, "Failed to connect to the database!");
        std::cout << "Press Enter to exit..." << std::endl;
        waitForEnter();
        return 1;
    }
    const bool tableReady = check_table_exists(conn, db_name);
    if (!tableReady) logMessage(LogLevel::Error, "Failed to check if the table exists!");
    else ensure_device_addr_index(conn, db_name);
    // The journal's position in the device log: what of it is stored.
    std::optional<std::uint64_t> storedPosition;
    std::string journalInstance;
    if (tableReady) {
        try {
            journalInstance = Journal::instanceOf(journalOptions.folder);
            if (mysql_real_query(conn, createPositionTableQuery.data(),
                                 static_cast<unsigned long>(createPositionTableQuery.size())) != 0) {
                logMessage(LogLevel::Error, "Error creating table 'quellmere_journal': " + std::string(mysql_error(conn)));
            } else {
                storedPosition = readJournalPosition(conn, journalInstance);
            }
        } catch (const std::exception& e) {
            logMessage(LogLevel::Error, e.what());
        }
        if (!storedPosition) logMessage(LogLevel::Error, "Failed to prepare the journal!");
    }
    mysql_close(conn);
    if (!tableReady || !storedPosition) {
        std::cout << "Press Enter to exit..." << std::endl;
        waitForEnter();
        return 1;
    }
    std::unique_ptr<Journal> journal;
    try {
        journal = std::make_unique<Journal>(journalOptions, *storedPosition);
    } catch (const std::exception& e) {
        logMessage(LogLevel::Error, e.what());
        logMessage(LogLevel::Error, "Failed to prepare the journal!");
        std::cout << "Press Enter to exit..." << std::endl;
        waitForEnter();
        return 1;
    }

    initializeNetwork();
    logMessage(LogLevel::Normal, "Network access successful. Retrieving IPs:");
    printIPAddresses();

    int udpSocket = -1;
    if (initializeUDPListener(udpSocket) < 0) {
        logMessage(LogLevel::Error, "Failed to initialize UDP Listener!");
        return 1;
    }
    raiseReceiveBuffer(udpSocket);

    // Uplinks left in the journal by an earlier run are stored first: the
    // writer takes the journal in order, new uplinks after them.
    if (const std::uint64_t left = journal->unstoredRecords(); left > 0) {
        logMessage(LogLevel::Normal, "Journal: " + std::to_string(left) +
                                         " uplinks of an earlier run are stored before the new ones.");
    }
    journal->start();
    DeviceLogWriter writer(DbTarget{db_server, db_user, db_password, db_name, db_port}, *journal);
    writer.start();
    std::unique_ptr<GatewayRelay> relay;
    if (relayTarget) {
        // A socket per gateway: thousands of gateways need more than the
        // usual 1,024 open files.
        raiseOpenFileLimit();
        try {
            relay = std::make_unique<GatewayRelay>(udpSocket, *relayTarget);
        } catch (const std::exception& e) {
            logMessage(LogLevel::Error, e.what());
            return 1;
        }
        relay->start();
    }
    logMessage(LogLevel::Normal, "UDP Listener initialized. Waiting for packets...");

    {
        // While gateways are served, console lines go out a few at a time.
        const ConsoleGathering gathering;
        runReceiveLoop(udpSocket, *journal, relay.get());
    }
    if (relay) relay->stop();

    // Stop: nothing more is received; what is queued goes to the journal, the
    // writer stores what it can within the grace time, the rest stays on disk.
    journal->stopWriting();
    writer.stop(kStopGrace);
    logMessage(LogLevel::Normal, "Stopped: " + std::to_string(writer.stored()) + " uplinks stored, " +
                                     std::to_string(journal->unstoredRecords() + journal->unwrittenRecords()) +
                                     " left in the journal.");
    return 0;
}

#endif
