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

#include "src/bounded_queue.h"
#include "src/configfile_handler.h"
#include "src/datagram_receiver.h"
#include "src/device_log_batch.h"
#include "src/device_log_writer.h"
#include "src/journal.h"
#include "src/database_handler.h"
#include "src/functions.h"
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

bool isJsonBlank(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isJsonBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isJsonBlank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string_view datagramJson(const char* buffer, std::size_t length) {
    if (length <= kDatagramHeaderSize) return {};
    const std::string_view json(buffer + kDatagramHeaderSize, length - kDatagramHeaderSize);
    return json.substr(0, json.find('\0'));
}

DecodedList gatewayRxData(const char* buffer, std::size_t length) {
    // The EUI is sent in header bytes 4 to 11 and is kept in that order.
    std::string gatewayEui;
    for (std::size_t i = proto::kOffGatewayEui; i < kDatagramHeaderSize && i < length; ++i) appendHexByte(gatewayEui, byteAt(buffer, i));

    const std::string_view json = datagramJson(buffer, length);
    if (getJsonValue(json, "rxpk").empty()) {
        return {false, gatewayEui, std::int32_t{0}, std::string(), std::string(), std::string(), 0.0F, 0.0F,
                std::string(), std::int32_t{0}, 0.0F, std::int32_t{0}, std::int32_t{0}, std::string(), std::string()};
    }
    // Every key is looked up on the whole text, in this order, so that the
    // conversions' messages come out in this order too.
    const std::int32_t chan = stringToInt(getJsonValue(json, "chan"));
    std::string codr = getJsonValue(json, "codr");
    std::string data = getJsonValue(json, "data");
    std::string datr = getJsonValue(json, "datr");
    const float freq = stringToFloat(getJsonValue(json, "freq"));
    const float lsnr = stringToFloat(getJsonValue(json, "lsnr"));
    std::string modu = getJsonValue(json, "modu");
    const std::int32_t rfch = stringToInt(getJsonValue(json, "rfch"));
    const float rssi = stringToFloat(getJsonValue(json, "rssi"));
    const std::int32_t size = stringToInt(getJsonValue(json, "size"));
    const std::int32_t stat = stringToInt(getJsonValue(json, "stat"));
    std::string time = getJsonValue(json, "time");
    std::string tmst = getJsonValue(json, "tmst");
    return {true, std::move(gatewayEui), chan, std::move(codr), std::move(data), std::move(datr), freq, lsnr,
            std::move(modu), rfch, rssi, size, stat, std::move(time), std::move(tmst)};
}

int lorawanMessageType(const char* buffer, std::size_t length) {
    const std::string_view json = datagramJson(buffer, length);
    if (getJsonValue(json, "rxpk").empty()) return 0;
    const std::vector<std::uint8_t> phyPayload = base64ToHexArray(getJsonValue(json, "data"));
    if (phyPayload.empty()) return 0;
    return proto::messageTypeOf(static_cast<std::uint8_t>(phyPayload[proto::kOffMhdr] >> proto::kMTypeShift));
}

DecodedList lorawanUplinkMessage(const char* buffer, std::size_t length) {
    bool returnValid = false;
    std::string upDevAddr;
    std::int32_t upFPort = 0;
    std::int32_t upFCnt = 0;
    std::string upPayload;
    std::string upMic;
    try {
        const std::string_view json = datagramJson(buffer, length);
        if (getJsonValue(json, "rxpk").empty()) {
            logMessage(LogLevel::Normal, "UDP Message: No rxpk field found in buffer.");
        } else {
            const std::string data = getJsonValue(json, "data");
            if (data.empty()) {
                logMessage(LogLevel::Error, "Uplink Message: Base64 data string is empty.");
            } else {
                const std::vector<std::uint8_t> frame = base64ToHexArray(data);
                const std::size_t n = frame.size();
                const std::size_t fOptsLen = n > proto::kOffFCtrl ? (frame[proto::kOffFCtrl] & proto::kFOptsLenMask) : 0;
                if (n <= proto::kOffFOpts) {
                    logMessage(LogLevel::Error, "Uplink Message: Payload size is too small.");
                } else if (n <= proto::kOffFOpts + fOptsLen) {
                    logMessage(LogLevel::Error, "Uplink Message: FOptsLen exceeds payload size.");
                } else {
                    // From here n >= 9 + fOptsLen, so every index below lies in the frame;
                    // a frame shorter than 13 + fOptsLen bytes has its MIC overlap the header.
                    const std::size_t fPortIndex = proto::kOffFOpts + fOptsLen;
                    // DevAddr and FCnt are sent least significant byte first.
                    upFCnt = static_cast<std::int32_t>(frame[proto::kOffFCnt] | (frame[proto::kOffFCnt + 1] << 8));
                    upFPort = frame[fPortIndex];
                    for (std::size_t i = proto::kDevAddrSize; i >= 1; --i) {
                        appendHexByte(upDevAddr, frame[proto::kOffDevAddr + i - 1]);
                    }
                    for (std::size_t i = fPortIndex + 1; i + proto::kMicSize < n; ++i) appendHexByte(upPayload, frame[i]);
                    for (std::size_t i = n - proto::kMicSize; i < n; ++i) appendHexByte(upMic, frame[i]);
                    logMessage(LogLevel::Verbose, "Uplink Message: Payload successfully processed.");
                    returnValid = true;
                }
            }
        }
    } catch (const std::exception& e) {
        logMessage(LogLevel::Error, std::string("Uplink Message: ") + e.what());
    } catch (...) {
        logMessage(LogLevel::Error, "Uplink Message: Unknown error in lorawanUplinkMessage.");
    }
    return {returnValid, std::move(upDevAddr), upFPort, upFCnt, std::move(upPayload), std::move(upMic)};
}

std::optional<RxpkEntries> splitRxpkEntries(std::string_view json) {
    // The array is found where the key lookup finds the "rxpk" value.
    const std::size_t keyPos = json.find("\"rxpk\"");
    if (keyPos == std::string_view::npos) return std::nullopt;
    const std::size_t colonPos = json.find(':', keyPos);
    if (colonPos == std::string_view::npos || colonPos + 1 >= json.size() || json[colonPos + 1] != '[') {
        return std::nullopt;
    }
    RxpkEntries result;
    result.arrayBegin = colonPos + 1;

    std::string open;  // brackets opened inside the array and not yet closed
    bool inString = false;
    bool escaped = false;
    std::size_t entryStart = result.arrayBegin + 1;
    // Objects opened at the entry's top level: an entry is one object, so
    // "{...} {...}" between two commas is rejected, not taken as one entry.
    int topLevelObjects = 0;
    const auto finishEntry = [&](std::size_t end) {
        const std::string_view entry = trimBlanks(json.substr(entryStart, end - entryStart));
        if (topLevelObjects != 1 || entry.size() < 2 || entry.front() != '{' || entry.back() != '}') return false;
        result.entries.push_back(entry);
        return true;
    };
    for (std::size_t i = result.arrayBegin + 1; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (c == '{' && open.empty()) ++topLevelObjects;
            open += c;
        } else if (c == '}' || c == ']') {
            if (!open.empty()) {
                if ((c == '}') != (open.back() == '{')) return std::nullopt;
                open.pop_back();
            } else if (c == ']') {
                // The end of the array: "[]" holds no entry, any other text must end one.
                const bool emptyArray = result.entries.empty() && trimBlanks(json.substr(entryStart, i - entryStart)).empty();
                if (!emptyArray && !finishEntry(i)) return std::nullopt;
                result.arrayEnd = i + 1;
                return result;
            } else {
                return std::nullopt;
            }
        } else if (c == ',' && open.empty()) {
            if (!finishEntry(i)) return std::nullopt;
            entryStart = i + 1;
            topLevelObjects = 0;
        }
    }
    return std::nullopt;
}

namespace {

// Decodes one datagram whose rxpk array holds at most one entry, or whose rxpk
// value cannot be split: filter, decode, log the summary line, hand on.
void handleDatagram(const char* buffer, std::size_t length, const std::string& receivedAt, const UplinkSink& sink) {
    try {
        const int mType = lorawanMessageType(buffer, length);
        if (mType != proto::kMessageTypeUnconfirmedUp && mType != proto::kMessageTypeConfirmedUp) return;

        const DecodedList extracted_gateway_rx = gatewayRxData(buffer, length);
        // The gateway's CRC check failed: the frame's bytes are corrupt and
        // would store a wrong device, counter or payload.
        if (std::get<bool>(extracted_gateway_rx[RxReturnValid]) &&
            std::get<std::int32_t>(extracted_gateway_rx[RxStat]) == proto::kStatCrcFailed) {
            logMessage(LogLevel::Verbose, "Uplink Message with CRC error skipped.");
            return;
        }
        const DecodedList extracted_uplink_msg = lorawanUplinkMessage(buffer, length);
        if (!std::get<bool>(extracted_gateway_rx[RxReturnValid]) ||
            !std::get<bool>(extracted_uplink_msg[UpReturnValid])) {
            logMessage(LogLevel::Normal, "Uplink Message processing error, Message skipped!");
            return;
        }

        Uplink uplink;
        uplink.device_addr = std::get<std::string>(extracted_uplink_msg[UpDevAddr]);
        uplink.payload = std::get<std::string>(extracted_uplink_msg[UpEncHexPayload]);
        uplink.network = getNetId(uplink.device_addr);
        uplink.fcnt = std::to_string(std::get<std::int32_t>(extracted_uplink_msg[UpFCnt]));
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

void buildEntryDatagram(std::string& out, const char* buffer, std::string_view json, const RxpkEntries& split,
                        std::size_t index) {
    out.assign(buffer, kDatagramHeaderSize);
    out.append(json.substr(0, split.arrayBegin));
    out += '[';
    out.append(split.entries.at(index));
    out += ']';
    out.append(json.substr(split.arrayEnd));
}

void decodeDatagram(const char* buffer, std::size_t length, const std::string& receivedAt, const UplinkSink& sink,
                    const std::function<void()>& between) {
    if (length <= kDatagramHeaderSize) return;
    try {
        const std::string_view json = datagramJson(buffer, length);
        const std::optional<RxpkEntries> split = splitRxpkEntries(json);
        if (!split || split->entries.size() <= 1) {
            handleDatagram(buffer, length, receivedAt, sink);
            return;
        }
        std::string single;
        for (std::size_t i = 0; i < split->entries.size(); ++i) {
            if (between && i > 0 && i % kEntriesBetweenCalls == 0) between();
            buildEntryDatagram(single, buffer, json, *split, i);
            handleDatagram(single.data(), single.size(), receivedAt, sink);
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

void sendAckMessage(int udpSocket, const sockaddr_in& clientAddr, const char* receivedBuffer,
                    std::uint8_t ackMessage) {
    const char ackPacket[proto::kAckSize] = {receivedBuffer[proto::kOffVersion], receivedBuffer[proto::kOffToken],
                                             receivedBuffer[proto::kOffToken + 1], static_cast<char>(ackMessage)};
    const ssize_t sentBytes = sendto(udpSocket, ackPacket, sizeof ackPacket, 0,
                                     reinterpret_cast<const sockaddr*>(&clientAddr), sizeof clientAddr);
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

// Time stamps of reception, formatted once per second of the clock.
class ReceptionClock {
public:
    const std::string& now() {
        const std::time_t second = std::time(nullptr);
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
    std::string receivedAt;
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

    const DatagramReceiver::Handler onDatagram = [&](std::string_view datagram, const sockaddr_in& from) {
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

    while (stopRequested == 0) {
        take(pending.empty());
        if (!pending.empty()) {
            const PendingDatagram datagram = std::move(pending.front());
            pending.pop_front();
            pendingBytes -= datagram.bytes.size();
            decodeDatagram(datagram.bytes.data(), datagram.bytes.size(), datagram.receivedAt, toQueue, between);
        }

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
        db_port = static_cast<unsigned int>(ConfigFileHandler::getIntParam("Database", "port"));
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
    sockaddr_in serverAddr{};
    if (initializeUDPListener(udpSocket, serverAddr) < 0) {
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

    runReceiveLoop(udpSocket, *journal, relay.get());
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
