// quellmere-gwsim: plays packet-forwarding gateways that hear simulated
// LoRaWAN devices, sends their datagrams to a server and checks every answer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "devices.h"
#include "server.h"
#include "udp_socket.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using wire::Bytes;

// The defaults and limits in this text are written by hand. The ones that take effect are the
// initialisers of Options and the bounds in parseOptions, so a change to an option has to be made
// in both places.
constexpr const char* kUsage = R"(Usage: quellmere-gwsim [options]

Plays N packet-forwarding gateways (each its own UDP socket and EUI) that hear
M LoRaWAN devices, sends their PUSH_DATA and PULL_DATA datagrams to the server
and checks every answer (4 bytes, same version and token, PUSH_ACK 0x01 for
PUSH_DATA, PULL_ACK 0x04 for PULL_DATA).

Target
  --host ADDR            IPv4 address or name of the server (default 127.0.0.1)
  --port P               UDP port of the server (default 1700)
Gateways and devices
  --gateways N           number of gateways (default 1); gateway g has EUI b827ebfffe510000 + K + g
  --gateway-offset K     first gateway number K (default 0), so that several runs
                         at once play distinct gateways
  --devices M            number of devices (default 10)
  --device-offset K      devices are numbered K..K+M-1 (default 0)
  --fcnt-start F         first FCnt of every device (default 0); +1 per new frame, 16-bit wrap
Amount and pace
  --count C              data uplinks (distinct frames) to send (default 100)
  --duration S           send for S seconds instead (fractions allowed)
  --rate R               rxpk entries per second over all gateways, open loop;
                         0 (default) = closed loop: each gateway waits for the
                         answer to its last datagram before it sends the next
  --timeout-ms T         an answer later than T ms counts as missing (default 2000)
  --pull-interval S      PULL_DATA at start and every S seconds per gateway (default 5)
  --pull-spread          gateway g of N sends its first PULL_DATA g/N of the interval after
                         the start, as forwarders started at different times do, instead of
                         all at once
  --stat-interval S      a status report (a PUSH_DATA with a "stat" object: position and
                         the counts of what the gateway sent since its previous report)
                         every S seconds per gateway, the first S seconds after the start,
                         and a last one when the run ends (default 30; 0: none)
  --place LAT,LON        the gateways stand around this place (default 52.0907,5.1214)
  --spread-km K          within K km of it (default 5)
What the gateways hear
  --bundle B             up to B entries in one PUSH_DATA rxpk array (default 1, at most 8192;
                         a datagram longer than 65507 bytes cannot be sent and counts as missing)
  --minimal-entries      every rxpk entry is {"data":"..."} alone, and every data frame
                         is 13 bytes (no FOpts, FPort 1, no FRMPayload): 31 bytes per entry,
                         so that about 2,000 fit in one 64 KiB datagram; not with --crc-fail-every
  --dup D                every frame is heard by D distinct gateways (default 1)
  --crc-fail-every X     every X-th entry has stat -1 and a corrupted FCnt (default 0 = never)
  --confirmed-every X    every X-th entry is a confirmed data up, MHDR 0x80 (default 0)
  --join-every X         every X-th entry is a join request, MHDR 0x00 (default 0)
  --seed N               seed for payloads, MICs, signal values and tokens (default: random)
Playing the network server instead (to try Quellmere's relay mode on one machine)
  --serve P              listen on UDP port P of --host (default 127.0.0.1; "::" or
                         "0.0.0.0" for every address), answer every PUSH_DATA and PULL_DATA,
                         send a PULL_RESP (a downlink) to the address of each gateway's latest
                         PULL_DATA every --downlink-every seconds, count TX_ACKs; for
                         --duration seconds or until Ctrl-C, then print the counts
  --downlink-every S     seconds between two PULL_RESPs to one gateway (default 10; 0: none)
Gateways answer a PULL_RESP with a TX_ACK of its token, as a packet forwarder does.
Output
  --kv                   also print every figure as key=value
  --latency-log FILE     write one line per datagram sent: the time it was sent (microseconds
                         since the Unix epoch), its answer latency in microseconds (-1: no
                         answer within the timeout), push or pull, and its rxpk entries
  --expect FILE          write per device "device_addr packet_counter fcnt network"
                         (tab-separated; '-' for standard output): what the server
                         should store for the data uplinks sent
  --help                 this text

Device n gets a DevAddr in the range of operator n % 6: 0 The Things Network
(0x26000000/7), 1 Actility (0x04000000/7), 2 Orange (0x1E000000/7), 3 KPN
(0x14000000/7), 4 Digita (type-3 NwkID 0x01, 0xE0020000/15), 5 Netmore
(type-6 NwkID 0x12, 0xFC004800/22). Distinct device numbers get distinct
DevAddrs. CRC-failed entries and join requests do not advance a device's FCnt
and are not data uplinks. Exit status 0 when every datagram got exactly one
correct answer, 1 when answers were missing or wrong, 2 for a usage error.
)";

// Each initialiser is the value used when the option is absent; the std::optional members can tell
// "not given" from a value. Generator and Simulator keep references to one Options object, so it
// must outlive them and stay unchanged during a run.
struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 1700;
    std::uint32_t gateways = 1;
    std::uint32_t gatewayOffset = 0;
    std::uint64_t devices = 10;
    std::uint64_t deviceOffset = 0;
    std::uint16_t fcntStart = 0;
    std::uint64_t count = 100;
    // When set, `count` no longer matters: Generator::nextGroup skips its count test and the loop
    // in Simulator::run ends by the clock.
    std::optional<double> duration;
    // Counts entries, not datagrams: at rate 50 with bundles of 10, five datagrams leave per
    // second.
    double rate = 0.0;
    std::uint32_t bundle = 1;
    bool minimalEntries = false;
    std::uint32_t dup = 1;
    // This and the next two are tested against the same running entry number, and a join request
    // wins over a CRC failure, which wins over a confirmed uplink. With joinEvery 4 and
    // crcFailEvery 6, entry 12 is a join request.
    std::uint64_t crcFailEvery = 0;
    std::uint64_t confirmedEvery = 0;
    std::uint64_t joinEvery = 0;
    double pullInterval = 5.0;
    bool pullSpread = false;
    double statInterval = 30.0;
    double latitude = 52.0907;
    double longitude = 5.1214;
    double spreadKm = 5.0;
    std::int64_t timeoutMs = 2000;
    std::optional<std::uint64_t> seed;
    bool kv = false;
    std::optional<std::string> expectFile;
    std::optional<std::string> latencyLog;
    std::optional<std::uint16_t> serve;
    double downlinkEvery = 10.0;
};

// Marks a mistake in the command line, which main turns into exit status 2; other exceptions end
// with status 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Both bounds are inclusive. std::from_chars skips no blanks, takes no plus sign and reports a
// number that does not fit T; together with the test that all the text was used, this refuses "",
// "10x" and, for a 16-bit port, "70000".
template <typename T>
T parseInteger(std::string_view name, std::string_view text, T min, T max) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        throw UsageError(std::string(name) + " needs a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", not '" + std::string(text) + "'");
    }
    return value;
}

double parseDecimal(std::string_view name, std::string_view text, double min) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also reads "nan", for which every ordering comparison is false, so the lower
    // bound is tested as a negation. The upper bound refuses "inf" and keeps the later conversion
    // to clock ticks in range: 1e9 seconds are 1e18 nanoseconds, below the 9.2e18 that 64 signed
    // bits hold.
    if (ec != std::errc() || end != text.data() + text.size() || !(value >= min) || value > 1e9) {
        throw UsageError(std::string(name) + " needs a number of at least " + std::to_string(min) + ", not '" +
                         std::string(text) + "'");
    }
    return value;
}

// Options without a value are matched first and go on to the next argument; all others take the
// argument that follows them. When an option is repeated, the last one wins. Rules that involve
// two options are checked after the loop, so their order on the command line does not matter.
Options parseOptions(int argc, char** argv) {
    Options o;
    // Needed because the default count of 100 looks the same as a --count 100 that was typed, and
    // only the typed one conflicts with --duration.
    bool countGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == "--help" || name == "-h") {
            std::cout << kUsage;
            std::exit(0);
        }
        if (name == "--kv") {
            o.kv = true;
            continue;
        }
        if (name == "--minimal-entries") {
            o.minimalEntries = true;
            continue;
        }
        if (name == "--pull-spread") {
            o.pullSpread = true;
            continue;
        }
        // The name has not been checked yet, so the message covers both cases. An unknown option
        // with something after it gets past here and is refused at the end of the chain below.
        if (i + 1 >= argc) throw UsageError("unknown option or missing value: " + std::string(name));
        const std::string_view value = argv[++i];
        constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
        if (name == "--host") o.host = value;
        else if (name == "--port") o.port = parseInteger<std::uint16_t>(name, value, 1, 65535);
        else if (name == "--gateways") o.gateways = parseInteger<std::uint32_t>(name, value, 1, 100000);
        else if (name == "--gateway-offset") o.gatewayOffset = parseInteger<std::uint32_t>(name, value, 0, 1000000);
        else if (name == "--devices") o.devices = parseInteger<std::uint64_t>(name, value, 1, 100000000);
        else if (name == "--device-offset") o.deviceOffset = parseInteger<std::uint64_t>(name, value, 0, 1ULL << 40);
        else if (name == "--fcnt-start") o.fcntStart = parseInteger<std::uint16_t>(name, value, 0, 65535);
        else if (name == "--count") {
            o.count = parseInteger<std::uint64_t>(name, value, 0, u64max);
            countGiven = true;
        } else if (name == "--duration") o.duration = parseDecimal(name, value, 0.0);
        else if (name == "--rate") o.rate = parseDecimal(name, value, 0.0);
        else if (name == "--bundle") o.bundle = parseInteger<std::uint32_t>(name, value, 1, 8192);
        else if (name == "--dup") o.dup = parseInteger<std::uint32_t>(name, value, 1, 100000);
        else if (name == "--crc-fail-every") o.crcFailEvery = parseInteger<std::uint64_t>(name, value, 0, u64max);
        else if (name == "--confirmed-every") o.confirmedEvery = parseInteger<std::uint64_t>(name, value, 0, u64max);
        else if (name == "--join-every") o.joinEvery = parseInteger<std::uint64_t>(name, value, 0, u64max);
        else if (name == "--pull-interval") o.pullInterval = parseDecimal(name, value, 0.001);
        else if (name == "--stat-interval") o.statInterval = parseDecimal(name, value, 0.0);
        else if (name == "--spread-km") o.spreadKm = parseDecimal(name, value, 0.0);
        else if (name == "--place") {
            // Splits at the first comma, and each half must then be one complete number:
            // "52.1,5.2,3" fails on the longitude and "52.1, 5.2" on the blank.
            const std::size_t comma = value.find(',');
            const auto bad = [&value] {
                return UsageError("--place needs LAT,LON in degrees (latitude -90 to 90, longitude -180 to 180), not '" +
                                  std::string(value) + "'");
            };
            if (comma == std::string_view::npos) throw bad();
            double lat = 0, lon = 0;
            const std::string_view latText = value.substr(0, comma), lonText = value.substr(comma + 1);
            const auto r1 = std::from_chars(latText.data(), latText.data() + latText.size(), lat);
            const auto r2 = std::from_chars(lonText.data(), lonText.data() + lonText.size(), lon);
            // The range tests are negated so that "nan" fails them. Nothing is stored until both
            // halves have passed.
            if (r1.ec != std::errc() || r1.ptr != latText.data() + latText.size() || r2.ec != std::errc() ||
                r2.ptr != lonText.data() + lonText.size() || !(lat >= -90 && lat <= 90) || !(lon >= -180 && lon <= 180)) {
                throw bad();
            }
            o.latitude = lat;
            o.longitude = lon;
        }
        else if (name == "--timeout-ms") o.timeoutMs = parseInteger<std::int64_t>(name, value, 1, 3600000);
        else if (name == "--seed") o.seed = parseInteger<std::uint64_t>(name, value, 0, u64max);
        else if (name == "--expect") o.expectFile = std::string(value);
        else if (name == "--latency-log") o.latencyLog = std::string(value);
        else if (name == "--serve") o.serve = parseInteger<std::uint16_t>(name, value, 1, 65535);
        else if (name == "--downlink-every") o.downlinkEvery = parseDecimal(name, value, 0.0);
        else throw UsageError("unknown option: " + std::string(name));
    }
    if (o.duration && countGiven) throw UsageError("give --count or --duration, not both");
    // The copies of a group go to consecutive gateways, counted round. With more copies than
    // gateways, one gateway would get the same frame twice.
    if (o.dup > o.gateways) throw UsageError("--dup cannot exceed --gateways");
    // With 1, every entry would be a join request or a CRC failure. Neither raises the number of
    // data frames, so a run limited by --count would never reach its end.
    if (o.joinEvery == 1 || o.crcFailEvery == 1) throw UsageError("--join-every and --crc-fail-every need 2 or more");
    if (o.minimalEntries && o.crcFailEvery != 0) {
        throw UsageError("--minimal-entries writes no stat key, so it cannot mark CRC failures (--crc-fail-every)");
    }
    return o;
}

// The socket of one simulated gateway, connected to the server. A loopback
// target is answered from loopback: the gateway's own ephemeral port is
// bound there and nowhere else.
udp::Socket gatewaySocket(const udp::Address& target) {
    const bool loopback = (ntohl(reinterpret_cast<const sockaddr_in&>(target.storage).sin_addr.s_addr) >> 24) == 127;
    udp::Socket socket(loopback ? udp::Address::loopback(AF_INET, 0) : *udp::Address::parse("0.0.0.0", 0));
    // Connecting a UDP socket makes the kernel pass on only datagrams from the server's address
    // and port. It also lets send and recv work without an address and brings back "connection
    // refused" as an error on a later call.
    socket.connect(target);
    return socket;
}

// A name that cannot be resolved is a mistake in the command line, so the error is rethrown as
// UsageError and the program ends with status 2 instead of 1.
udp::Address resolveTarget(const std::string& host, std::uint16_t port) {
    try {
        return udp::Address::resolve(host, port, AF_INET);
    } catch (const std::runtime_error& e) {
        throw UsageError(e.what());
    }
}

// A datagram waiting for its answer, stored in Gateway::pending under its token. The identifier is
// kept because it decides which kind of acknowledgement is correct.
struct Pending {
    std::uint8_t identifier;
    Clock::time_point sentAt;
    std::size_t record;  // index in the latency log; unused without one
};

// One line of the latency log.
struct SentRecord {
    // The wall-clock time of the start plus a steady-clock offset, so the lines stay in order even
    // if the system clock is set during the run.
    std::int64_t sentUnixUs;
    std::int64_t latencyUs;  // -1 until answered in time
    std::uint8_t identifier;
    std::uint32_t entries;
};

// Gateways are referred to by their index in Simulator::gateways_, both in the epoll events and in
// Outgoing::gateway, so that vector must keep its order and size once the constructor is done.
struct Gateway {
    explicit Gateway(udp::Socket s) : socket(std::move(s)) {}
    udp::Socket socket;
    std::uint64_t eui = 0;
    std::uint32_t tmstBase = 0;
    // The earliest time for the next PULL_DATA. In closed loop it goes out later if the gateway
    // still waits for an answer.
    Clock::time_point nextPull{};
    // Where it stands, and what it counted since its latest status report.
    double latitude = 0;
    double longitude = 0;
    int altitude = 0;
    Clock::time_point nextStat{};
    // Zeroed by each status report, unlike Stats, which covers the whole run. `received` and
    // `crcGood` count rxpk entries, while `pushSent` and `pushAcked` count datagrams.
    std::uint32_t received = 0, crcGood = 0, pushSent = 0, pushAcked = 0, downlinks = 0, emitted = 0;
    // Keyed by token. Each gateway has its own map, so two gateways may use the same token at
    // once. A token is never in both `pending` and `expired`: expire moves it over, and freshToken
    // removes it from `expired` before it is used again.
    std::unordered_map<std::uint16_t, Pending> pending;
    std::unordered_map<std::uint16_t, Clock::time_point> expired;  // tokens whose answer came too late or never
};

// One datagram ready to go; its token is chosen when it is sent.
struct Outgoing {
    std::uint32_t gateway;
    Bytes datagram;
    std::uint32_t entries;
    std::uint32_t crcFailed;  // of the entries
};

// The uplink, CRC-failed and join counts are raised by Generator when a datagram is made, once per
// copy: a frame heard by three gateways adds 3. Simulator raises the others. `missing` includes
// datagrams that could not be sent. `wrong` counts answers, not datagrams, so a second
// acknowledgement raises it although the datagram itself was answered.
struct Stats {
    std::uint64_t sentDatagrams = 0, sentPush = 0, sentPull = 0, sentUplinks = 0, sentCrcFailed = 0, sentJoin = 0;
    std::uint64_t sentEntries = 0, answered = 0, missing = 0, wrong = 0, late = 0, sendErrors = 0;
    std::uint64_t pullRespReceived = 0, txAckSent = 0;  // downlinks from the server and their reports
    std::size_t largestDatagram = 0;
    Clock::duration sendElapsed{};  // from the start to the last datagram sent
    std::vector<std::int64_t> latenciesUs;
};

// `frames` counts distinct data frames, not their copies. `lastFcnt` means something only once
// `frames` is above 0.
struct DeviceRecord {
    std::uint16_t nextFcnt = 0;
    std::uint64_t frames = 0;
    std::uint16_t lastFcnt = 0;
};

// Makes the datagrams in send order. All copies of a frame (one per hearing
// gateway) come before any later frame of the same device, so a server that
// handles datagrams in arrival order sees every device's FCnts in sequence.
class Generator {
public:
    // `start` is the zero point of the gateways' tmst counters. The options, random generator and
    // gateways are held by reference and must outlive this object.
    Generator(const Options& options, std::mt19937_64& rng, const std::vector<Gateway>& gateways, Clock::time_point start)
        : o_(options), rng_(rng), gateways_(gateways), start_(start), devices_(options.devices) {
        for (auto& d : devices_) d.nextFcnt = options.fcntStart;
    }

    // Appends the datagrams of the next group of entries; false when the
    // count is reached.
    bool nextGroup(std::deque<Outgoing>& out, Stats& stats) {
        struct Entry {
            Bytes phy;
            int stat;
            enum Kind { Data, CrcFailed, Join } kind;
        };
        std::vector<Entry> entries;
        // The count is tested before each entry, so the last group may be smaller than the bundle:
        // 100 frames in bundles of 30 go out as 30, 30, 30 and 10. Join requests and CRC failures
        // take a place in the bundle but do not count toward the 100.
        for (std::uint32_t b = 0; b < o_.bundle; ++b) {
            if (!o_.duration && dataFrames_ >= o_.count) break;
            ++entryIndex_;
            if (o_.joinEvery != 0 && entryIndex_ % o_.joinEvery == 0) {
                wire::JoinRequest join;
                join.joinEui = 0x70B3D57ED0000000ULL;
                // `cursor_` is not advanced here, so the join request carries the number of the
                // device whose frame comes next, and no device loses its turn.
                join.devEui = 0x0004A30B00000000ULL + o_.deviceOffset + cursor_;
                join.devNonce = static_cast<std::uint16_t>(rng_());
                join.mic = randomMic();
                entries.push_back({wire::joinRequest(join), 1, Entry::Join});
                continue;
            }
            const std::uint64_t device = cursor_;
            // Devices take turns: with three of them the order is 0, 1, 2, 0. A CRC-failed entry
            // uses up the turn too, although it leaves the device's counter alone.
            cursor_ = (cursor_ + 1) % o_.devices;
            DeviceRecord& record = devices_[device];
            wire::DataFrame frame;
            frame.devAddr = gwsim::deviceIdentity(o_.deviceOffset + device).devAddr;
            if (o_.minimalEntries) {
                frame.fport = 1;  // with no FOpts and no FRMPayload: 13 bytes
            } else {
                frame.fctrl = (rng_() % 4 == 0) ? 0x00 : 0x80;  // most devices use ADR
                if (rng_() % 8 == 0) frame.fopts = {0x02};      // LinkCheckReq now and then
                // Gives ports 1 to 223; the payload below gets 4 to 24 bytes.
                frame.fport = static_cast<std::uint8_t>(1 + rng_() % 223);
                frame.payload.resize(4 + rng_() % 21);
                for (auto& byte : frame.payload) byte = static_cast<std::uint8_t>(rng_());
            }
            frame.mic = randomMic();
            if (o_.crcFailEvery != 0 && entryIndex_ % o_.crcFailEvery == 0) {
                // Corrupted in the air: the FCnt is not the device's and the
                // device's counter does not move.
                frame.fcnt = static_cast<std::uint16_t>(record.nextFcnt ^ 0x8000);
                entries.push_back({wire::dataFrame(frame), proto::kStatCrcFailed, Entry::CrcFailed});
                continue;
            }
            const bool confirmed = o_.confirmedEvery != 0 && entryIndex_ % o_.confirmedEvery == 0;
            frame.mhdr = confirmed ? proto::kMhdrConfirmedUp : proto::kMhdrUnconfirmedUp;
            // The 16-bit counter goes from 65535 to 0 by itself. `lastFcnt` keeps the value that
            // was sent, which writeExpectation prints.
            frame.fcnt = record.nextFcnt++;
            record.lastFcnt = frame.fcnt;
            ++record.frames;
            ++dataFrames_;
            entries.push_back({wire::dataFrame(frame), 1, Entry::Data});
        }
        // Happens when the count was reached before the first entry of this group. The caller
        // takes false as the end of the stream, and the code below can rely on at least one entry.
        if (entries.empty()) return false;

        // Every entry of the group was sent once on a channel at a data rate;
        // each hearing gateway measures its own signal values.
        std::vector<int> chans;
        std::vector<int> sfs;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            chans.push_back(static_cast<int>(rng_() % 8));
            sfs.push_back(7 + static_cast<int>(rng_() % 6));
        }
        const auto crcFailed = static_cast<std::uint32_t>(
            std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.kind == Entry::CrcFailed; }));
        static constexpr const char* kFreqs[8] = {"868.1", "868.3", "868.5", "867.1", "867.3", "867.5", "867.7", "867.9"};
        for (std::uint32_t c = 0; c < o_.dup; ++c) {
            // Since `dup` is at most the number of gateways, the copies of a group reach distinct
            // ones. With 5 gateways and 2 copies, the groups go to gateways 0 and 1, then 2 and 3,
            // then 4 and 0.
            const std::uint32_t g = (gatewayStart_ + c) % o_.gateways;
            const auto now = Clock::now();
            const std::string time = wire::isoTime(std::chrono::system_clock::now());
            std::vector<wire::RxpkEntry> rxpk;
            std::string minimal;  // the JSON text of minimal entries
            for (std::size_t i = 0; i < entries.size(); ++i) {
                wire::RxpkEntry meta;
                // The counter starts at a random value per gateway and wraps at 32 bits, which is
                // after about 71.6 minutes of microseconds. Both the cast and the unsigned sum
                // wrap without error.
                meta.tmst = gateways_[g].tmstBase +
                            static_cast<std::uint32_t>(
                                std::chrono::duration_cast<std::chrono::microseconds>(now - start_).count());
                meta.time = time;
                meta.chan = chans[i];
                // The three 868 MHz channels are reported on radio 1 and the five 867 MHz ones on
                // radio 0.
                meta.rfch = chans[i] < 3 ? 1 : 0;
                meta.freq = kFreqs[chans[i]];
                meta.stat = entries[i].stat;
                meta.datr = "SF" + std::to_string(sfs[i]) + "BW125";
                // Between -40 and -119.
                meta.rssi = std::to_string(-40 - static_cast<int>(rng_() % 80));
                // Draws 0 to 250, shifts it to -200 to 50 and takes tenths, so the value lies
                // between -20.0 and 5.0.
                meta.lsnr = wire::decimalText(static_cast<double>(static_cast<int>(rng_() % 251) - 200) / 10.0, 1);
                if (o_.minimalEntries) {
                    // The first entry opens the array and later ones add a comma. The closing "]}"
                    // is added when the datagram is built, which gives valid JSON because the
                    // group is not empty.
                    minimal += minimal.empty() ? "{\"rxpk\":[" : ",";
                    minimal += "{\"data\":\"" + wire::base64Encode(entries[i].phy) + "\"}";
                } else {
                    rxpk.push_back(wire::rxpk(entries[i].phy, meta));
                }
                switch (entries[i].kind) {
                    case Entry::Data: ++stats.sentUplinks; break;
                    case Entry::CrcFailed: ++stats.sentCrcFailed; break;
                    case Entry::Join: ++stats.sentJoin; break;
                }
            }
            // The token is 0 for now; Simulator::send writes the real one when the datagram
            // leaves.
            Bytes datagram = o_.minimalEntries ? wire::pushDataJson(0, gateways_[g].eui, minimal + "]}")
                                               : wire::pushData(0, gateways_[g].eui, rxpk);
            out.push_back({g, std::move(datagram), static_cast<std::uint32_t>(entries.size()), crcFailed});
        }
        gatewayStart_ = (gatewayStart_ + o_.dup) % o_.gateways;
        return true;
    }

    // Lists only devices that sent at least one data frame, with distinct frames as the packet
    // counter. The frames were counted when they were made, so the list matches the traffic only
    // after the queue has been sent.
    void writeExpectation(std::ostream& out) const {
        out << "# device_addr\tpacket_counter\tfcnt\tnetwork\n";
        for (std::uint64_t d = 0; d < devices_.size(); ++d) {
            const DeviceRecord& r = devices_[d];
            if (r.frames == 0) continue;
            const gwsim::DeviceIdentity id = gwsim::deviceIdentity(o_.deviceOffset + d);
            out << wire::devAddrText(id.devAddr) << '\t' << r.frames << '\t' << r.lastFcnt << '\t' << id.network
                << '\n';
        }
    }

private:
    std::array<std::uint8_t, 4> randomMic() {
        // One draw supplies all four bytes. The MIC is random and not computed from a key, so it
        // will not verify against one.
        const auto v = rng_();
        return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
                static_cast<std::uint8_t>(v >> 24)};
    }

    const Options& o_;
    std::mt19937_64& rng_;
    const std::vector<Gateway>& gateways_;
    Clock::time_point start_;
    std::vector<DeviceRecord> devices_;
    std::uint64_t cursor_ = 0;
    std::uint64_t entryIndex_ = 0;
    std::uint64_t dataFrames_ = 0;
    std::uint32_t gatewayStart_ = 0;
};

// A signal handler may portably write only a few kinds of object, and this is one. The handler
// just sets the flag; the loops look at it and end in the normal way, so logs and figures are
// still written after Ctrl-C.
volatile std::sig_atomic_t interrupted = 0;
extern "C" void onInterrupt(int) { interrupted = 1; }

class Simulator {
public:
    // Resolves the target once, before any socket is opened, and connects every gateway to that
    // address. The epoll set comes last because it needs the finished sockets and their indexes.
    Simulator(const Options& options, std::mt19937_64& rng) : o_(options), rng_(rng), timeout_(options.timeoutMs * 1000) {
        const udp::Address target = resolveTarget(options.host, options.port);
        gateways_.reserve(options.gateways);
        for (std::uint32_t g = 0; g < options.gateways; ++g) {
            gateways_.emplace_back(gatewaySocket(target));
            gateways_.back().eui = gwsim::gatewayEui(options.gatewayOffset + g);
            gateways_.back().tmstBase = static_cast<std::uint32_t>(rng_());
            place(gateways_.back(), g);
        }
        // One epoll set over every gateway socket: a wake-up costs the
        // sockets that have answers, not all of them (thousands of gateways).
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
        for (std::uint32_t g = 0; g < gateways_.size(); ++g) {
            epoll_event event{};
            // Without EPOLLET the set is level-triggered: a socket with unread data is reported
            // again by the next wait. receive relies on this when more than 256 sockets are ready
            // at once.
            event.events = EPOLLIN;
            event.data.u32 = g;
            if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, gateways_[g].socket.fd(), &event) != 0) {
                throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
            }
        }
    }
    ~Simulator() { ::close(epoll_); }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    void run() {
        // The steady clock serves all pacing and latencies. The system time read right after it is
        // used only to turn offsets into Unix times for the latency log.
        start_ = Clock::now();
        startUnixUs_ = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        Generator generator(o_, rng_, gateways_, start_);
        const auto pullEvery = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.pullInterval));
        for (std::size_t g = 0; g < gateways_.size(); ++g) {
            gateways_[g].nextPull = start_;
            // With an interval of 5 seconds and 4 gateways, the first PULL_DATA go out at 0, 1.25,
            // 2.5 and 3.75 seconds.
            if (o_.pullSpread) gateways_[g].nextPull += pullEvery * static_cast<long>(g) / static_cast<long>(gateways_.size());
        }
        const auto statEvery = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.statInterval));
        for (auto& gw : gateways_) gw.nextStat = start_ + statEvery;
        const bool openLoop = o_.rate > 0;
        const bool timed = o_.duration.has_value();
        const Clock::time_point endAt =
            timed ? start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*o_.duration))
                  : Clock::time_point::max();
        // Holds at most one group, since it is refilled only when empty.
        std::deque<Outgoing> stream;
        bool finished = false;
        std::uint64_t scheduledEntries = 0;
        // Each pass expires old datagrams, refills the queue if it is empty, sends the keepalives
        // and status reports that are due, and then either sends the head of the queue and starts
        // over or sleeps until something can happen. Expiry comes first because it frees gateways
        // for the closed loop and feeds silentServer.
        for (;;) {
            auto now = Clock::now();
            expire(now);
            // Stops new groups only. What is already queued is still sent, so every copy of a
            // frame goes out and the expectation file, which counts frames when they are made,
            // stays in step.
            if (interrupted || silentServer()) finished = true;
            if (stream.empty() && !finished) {
                // The end time is tested first, so no group is made after it. With --count 0 the
                // loop ends here in its first pass, before any PULL_DATA.
                if ((timed && now >= endAt) || !generator.nextGroup(stream, stats_)) finished = true;
            }
            if (finished && stream.empty()) break;
            // PULL_DATA keepalives; in closed loop only from a gateway that waits for nothing.
            for (std::uint32_t g = 0; g < gateways_.size(); ++g) {
                Gateway& gw = gateways_[g];
                if (now >= gw.nextPull && (openLoop || gw.pending.empty())) {
                    send(g, wire::pullData(0, gw.eui), proto::kPullData, 0);
                    // Adding to the due time, not to `now`, keeps small delays from adding up. The
                    // lower limit `now` means that a gateway several intervals behind sends one
                    // extra PULL_DATA and not a burst for all it missed.
                    gw.nextPull = std::max(gw.nextPull + pullEvery, now);
                }
                // In closed loop a PULL_DATA sent just above is now pending, so the report waits
                // for a later pass and the gateway still has one datagram under way.
                if (o_.statInterval > 0 && now >= gw.nextStat && (openLoop || gw.pending.empty())) {
                    sendStat(g);
                    gw.nextStat = std::max(gw.nextStat + statEvery, now);
                }
            }
            std::optional<Clock::time_point> wakeAt;
            if (!stream.empty()) {
                const Outgoing& head = stream.front();
                bool ready = false;
                if (openLoop) {
                    // The due time follows from the entries sent so far and not from the previous
                    // send, so a late datagram does not slow the average: after 100 entries at
                    // rate 50 the next one is due 2 seconds after the start. Copies for several
                    // gateways count separately.
                    const auto due = start_ + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(static_cast<double>(scheduledEntries) / o_.rate));
                    ready = now >= due;
                    wakeAt = due;
                } else {
                    // Only the head of the queue is considered, even if a gateway further back is
                    // idle. Sending out of order would break the sequence of each device's FCnts.
                    ready = gateways_[head.gateway].pending.empty();
                }
                if (ready) {
                    scheduledEntries += head.entries;
                    stats_.sentEntries += head.entries;
                    Gateway& sender = gateways_[head.gateway];
                    sender.received += head.entries;
                    sender.crcGood += head.entries - head.crcFailed;
                    // Passes a copy of the datagram, because send writes the token into it. `head`
                    // refers into the queue, so it must not be used after pop_front.
                    send(head.gateway, head.datagram, proto::kPushData, head.entries);
                    stream.pop_front();
                    // Picks up answers between sends without waiting. When the loop runs behind
                    // its pace it does not sleep, and answers would otherwise stay in the socket
                    // buffers and show too long a latency.
                    receive(0);
                    continue;
                }
            }
            // A busy gateway's keepalive waits for its answer, which wakes the loop anyway.
            for (const auto& gw : gateways_) {
                // In closed loop a busy gateway must be left out: its due time may already have
                // passed while nothing can be sent, and the loop would spin without sleeping.
                if (!openLoop && !gw.pending.empty()) continue;
                if (!wakeAt || gw.nextPull < *wakeAt) wakeAt = gw.nextPull;
                // The line above has made sure that `wakeAt` holds a value.
                if (o_.statInterval > 0 && gw.nextStat < *wakeAt) wakeAt = gw.nextStat;
            }
            if (timed && (!wakeAt || endAt < *wakeAt)) wakeAt = endAt;
            waitAndReceive(now, wakeAt);
        }
        // A last status report per gateway, so that the server's counts of
        // each gateway add up to exactly what was sent.
        if (o_.statInterval > 0 && !interrupted && !silentServer()) {
            for (std::uint32_t g = 0; g < gateways_.size(); ++g) sendStat(g);
        }
        // Every datagram is out: wait for the answers still due.
        while (!interrupted && !silentServer()) {
            const auto now = Clock::now();
            expire(now);
            if (std::all_of(gateways_.begin(), gateways_.end(), [](const Gateway& g) { return g.pending.empty(); })) break;
            // No wake-up time is needed, as waitAndReceive works out the nearest answer deadline
            // itself.
            waitAndReceive(now, std::nullopt);
        }
        if (silentServer()) {
            std::cerr << "quellmere-gwsim: no answer at all from " << o_.host << ':' << o_.port
                      << " within " << o_.timeoutMs << " ms; is the server running? Stopped sending.\n";
        }
        receive(0);  // answers sent twice arrive right behind the first
        // Includes the wait for the last answers, unlike Stats::sendElapsed, which stops at the
        // last datagram sent.
        elapsed_ = Clock::now() - start_;
        // Datagrams are left over here only after an interruption or a silent server; otherwise
        // the loop above ended with every map empty. Their lines in the latency log keep -1.
        for (auto& gw : gateways_) {
            stats_.missing += gw.pending.size();
            gw.pending.clear();
        }
        if (o_.latencyLog) writeLatencyLog(*o_.latencyLog);
        if (o_.expectFile) {
            if (*o_.expectFile == "-") {
                generator.writeExpectation(std::cout);
            } else {
                std::ofstream file(*o_.expectFile);
                generator.writeExpectation(file);
                // One check covers both failures, since a file that could not be opened leaves the
                // stream in a failed state and the writes do nothing.
                if (!file) throw std::runtime_error("cannot write " + *o_.expectFile);
            }
        }
    }

    // Prints the figures that run has gathered and returns the verdict main uses for the exit
    // status, so it has to be called after run.
    bool report() {
        const Stats& s = stats_;
        std::vector<std::int64_t> lat = s.latenciesUs;
        std::sort(lat.begin(), lat.end());
        const auto percentile = [&](double p) -> std::int64_t {
            if (lat.empty()) return 0;
            // Takes the nearest rank, rounded up: for 10 values p50 gives 5.999999, hence rank 5,
            // and p99 gives 10.899999, hence rank 10. Adding a little less than 1 keeps a whole
            // product from moving up a rank. The clamp keeps the index valid after rounding.
            auto rank = static_cast<std::size_t>(p * static_cast<double>(lat.size()) + 0.999999);
            rank = std::clamp<std::size_t>(rank, 1, lat.size());
            return lat[rank - 1];
        };
        const double seconds = std::chrono::duration<double>(elapsed_).count();
        const double rate = seconds > 0 ? static_cast<double>(s.sentEntries) / seconds : 0.0;
        char line[256];
        std::printf("quellmere-gwsim: %zu gateway(s), %llu device(s) -> %s:%u, %s\n", gateways_.size(),
                    static_cast<unsigned long long>(o_.devices), o_.host.c_str(), static_cast<unsigned>(o_.port),
                    o_.rate > 0 ? ("open loop at " + std::to_string(o_.rate) + " entries/s").c_str() : "closed loop");
        std::printf("sent:     %llu datagrams (%llu PUSH_DATA, %llu PULL_DATA); %llu data uplinks, %llu CRC-failed, %llu join requests\n",
                    u(s.sentDatagrams), u(s.sentPush), u(s.sentPull), u(s.sentUplinks), u(s.sentCrcFailed), u(s.sentJoin));
        std::printf("answered: %llu of %llu; missing %llu, wrong %llu", u(s.answered), u(s.sentDatagrams), u(s.missing),
                    u(s.wrong));
        if (s.late > 0) std::printf(" (%llu answers came after the timeout)", u(s.late));
        if (s.sendErrors > 0) std::printf(" (%llu datagrams could not be sent)", u(s.sendErrors));
        std::printf("\n");
        if (s.pullRespReceived > 0) {
            std::printf("downlinks: %llu PULL_RESP received, %llu TX_ACK sent\n", u(s.pullRespReceived),
                        u(s.txAckSent));
        }
        std::printf("latency:  p50 %lld us, p99 %lld us, max %lld us\n", static_cast<long long>(percentile(0.50)),
                    static_cast<long long>(percentile(0.99)), static_cast<long long>(lat.empty() ? 0 : lat.back()));
        std::snprintf(line, sizeof line, "elapsed:  %.3f s; %.1f rxpk entries/s\n", seconds, rate);
        std::fputs(line, stdout);
        if (o_.kv) {
            std::printf("sent_datagrams=%llu\nsent_push=%llu\nsent_pull=%llu\nsent_uplinks=%llu\nsent_crc_failed=%llu\n"
                        "sent_join=%llu\nanswered=%llu\nmissing=%llu\nwrong=%llu\n",
                        u(s.sentDatagrams), u(s.sentPush), u(s.sentPull), u(s.sentUplinks), u(s.sentCrcFailed),
                        u(s.sentJoin), u(s.answered), u(s.missing), u(s.wrong));
            std::printf("latency_p50_us=%lld\nlatency_p99_us=%lld\nlatency_max_us=%lld\n",
                        static_cast<long long>(percentile(0.50)), static_cast<long long>(percentile(0.99)),
                        static_cast<long long>(lat.empty() ? 0 : lat.back()));
            std::printf("elapsed_s=%.6f\nachieved_rate=%.3f\n", seconds, rate);
            // Measures up to the last datagram sent, so send_rate shows the pace that was reached
            // without the wait for the final answers, which achieved_rate includes.
            const double sendSeconds = std::chrono::duration<double>(s.sendElapsed).count();
            std::printf("pull_resp_received=%llu\ntx_ack_sent=%llu\n", u(s.pullRespReceived), u(s.txAckSent));
            std::printf("send_elapsed_s=%.6f\nsend_rate=%.3f\nlargest_datagram_bytes=%zu\n", sendSeconds,
                        sendSeconds > 0 ? static_cast<double>(s.sentEntries) / sendSeconds : 0.0, s.largestDatagram);
        }
        std::fflush(stdout);
        // An answer of the wrong kind raises `wrong` and leaves its datagram neither answered nor
        // missing. A repeated answer raises `wrong` too, so it also makes the run fail.
        return s.missing == 0 && s.wrong == 0 && s.answered == s.sentDatagrams;
    }

private:
    static unsigned long long u(std::uint64_t v) { return static_cast<unsigned long long>(v); }

    // Every gateway has had a datagram time out and nothing was ever answered:
    // nobody serves the target, and waiting out every datagram proves nothing more.
    bool silentServer() const { return stats_.answered == 0 && stats_.wrong == 0 && stats_.missing >= gateways_.size(); }

    // Gateway g of N stands on a sunflower spiral around --place, within
    // --spread-km: spread evenly, the same place on every run.
    void place(Gateway& gw, std::uint32_t g) const {
        const double n = static_cast<double>(o_.gateways);
        // The square root gives each gateway an equal share of the area; without it they would
        // crowd at the centre. With 4 gateways and 5 km, gateway 0 stands at 1.77 km and gateway 3
        // at 4.68 km.
        const double radiusKm = o_.spreadKm * std::sqrt((static_cast<double>(g) + 0.5) / n);
        const double angle = static_cast<double>(g) * 2.399963229728653;  // the golden angle
        constexpr double kPi = 3.141592653589793;
        gw.latitude = o_.latitude + radiusKm * std::sin(angle) / 111.32;
        // A degree of latitude is about 111.32 km, and a degree of longitude shrinks with the
        // cosine of the latitude: at 60 degrees it is half as long, so the same distance takes
        // twice the degrees.
        gw.longitude = o_.longitude + radiusKm * std::cos(angle) / (111.32 * std::cos(o_.latitude * kPi / 180.0));
        gw.latitude = std::clamp(gw.latitude, -90.0, 90.0);
        // Repeats every 40 gateways and lies between 5 and 44.
        gw.altitude = 5 + static_cast<int>(g % 40);
    }

    // A status report of what gateway g sent since its previous one: every
    // entry was received by its radio and forwarded, the CRC-failed ones
    // too (a forwarder set to forward them does so).
    void sendStat(std::uint32_t g) {
        Gateway& gw = gateways_[g];
        wire::StatReport report;
        report.time = std::chrono::system_clock::now();
        report.latitude = gw.latitude;
        report.longitude = gw.longitude;
        report.altitude = gw.altitude;
        report.rxnb = gw.received;
        report.rxok = gw.crcGood;
        report.rxfw = gw.received;
        // Of the PUSH_DATA answered so far in this interval; the ones still
        // waiting count as acknowledged, as they most likely will be.
        const std::uint32_t waiting = static_cast<std::uint32_t>(gw.pending.size());
        // With 10 sent, 7 acknowledged and 2 waiting the result is 90 percent. The cap at 1 is
        // needed because `waiting` may include a PULL_DATA, and acknowledgements may belong to
        // datagrams of the previous interval. With nothing sent, 100 avoids a division by zero.
        report.ackr = gw.pushSent == 0 ? 100.0
                                       : 100.0 * std::min<double>(1.0, static_cast<double>(gw.pushAcked + waiting) /
                                                                           static_cast<double>(gw.pushSent));
        report.dwnb = gw.downlinks;
        report.txnb = gw.emitted;
        // Must come before the send: the report is itself a PUSH_DATA and counts as the first one
        // of the new interval.
        gw.received = gw.crcGood = gw.pushSent = gw.pushAcked = gw.downlinks = gw.emitted = 0;
        // Carries no rxpk entries, so the latency log shows it as a push with 0 entries.
        send(g, wire::pushDataJson(0, gw.eui, wire::statJson(report)), proto::kPushData, 0);
    }

    // Draws until it finds a token this gateway can use. One that is still pending is refused,
    // since an answer could not be matched to one of two datagrams.
    std::uint16_t freshToken(Gateway& gw, Clock::time_point now) {
        for (;;) {
            const auto token = static_cast<std::uint16_t>(rng_());
            if (gw.pending.count(token) != 0) continue;
            const auto it = gw.expired.find(token);
            if (it != gw.expired.end()) {
                // A timed-out token rests for four timeouts, 8 seconds by default, so that a very
                // late answer to the old datagram is not taken for an answer to a new one. After
                // that its entry is removed and the token is free again.
                if (now - it->second < 4 * timeout_) continue;
                gw.expired.erase(it);
            }
            return token;
        }
    }

    // Takes the datagram by value because it is built with token 0 and the real token is written
    // into this copy. All PUSH_DATA and PULL_DATA leave through here; the TX_ACKs of
    // handleDownlink do not, as they get no answer.
    void send(std::uint32_t g, Bytes datagram, std::uint8_t identifier, std::uint32_t entries) {
        Gateway& gw = gateways_[g];
        const auto now = Clock::now();
        const std::uint16_t token = freshToken(gw, now);
        datagram[proto::kOffToken] = static_cast<std::uint8_t>(token >> 8);
        datagram[proto::kOffToken + 1] = static_cast<std::uint8_t>(token & 0xFF);
        ++stats_.sentDatagrams;
        ++(identifier == proto::kPullData ? stats_.sentPull : stats_.sentPush);
        if (identifier == proto::kPushData) ++gw.pushSent;
        std::size_t record = 0;
        if (o_.latencyLog) {
            // Remembers the index and not an address, because the vector moves its elements as it
            // grows. The record is made before the send, so a datagram that fails to leave still
            // has its line with latency -1.
            record = sent_.size();
            sent_.push_back({startUnixUs_ + std::chrono::duration_cast<std::chrono::microseconds>(now - start_).count(),
                             -1, identifier, entries});
        }
        const ssize_t n = ::send(gw.socket.fd(), datagram.data(), datagram.size(), 0);
        // A failed datagram never enters `pending`, so the closed loop does not wait for it and
        // expire cannot count it a second time.
        if (n != static_cast<ssize_t>(datagram.size())) {
            // Counted as missing: it cannot be answered.
            ++stats_.sendErrors;
            ++stats_.missing;
            return;
        }
        // Read again after the call, so the latency does not include the time spent in send. The
        // answer cannot be handled before the entry below exists, because receiving happens on
        // this same thread.
        const auto sentAt = Clock::now();
        stats_.sendElapsed = sentAt - start_;
        stats_.largestDatagram = std::max(stats_.largestDatagram, datagram.size());
        gw.pending.emplace(token, Pending{identifier, sentAt, record});
    }

    // Moves overdue datagrams from `pending` to `expired`. They count as missing from then on,
    // even if an answer still comes; handleAnswer uses `expired` to call that answer late instead
    // of wrong.
    void expire(Clock::time_point now) {
        for (auto& gw : gateways_) {
            for (auto it = gw.pending.begin(); it != gw.pending.end();) {
                if (now - it->second.sentAt > timeout_) {
                    ++stats_.missing;
                    gw.expired[it->first] = now;
                    // erase returns the next element, which keeps the iterator valid while the map
                    // shrinks.
                    it = gw.pending.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    // A PULL_RESP is a downlink the server asks the gateway to transmit: it is
    // not an answer, and the forwarder reports it with a TX_ACK of its token.
    void handleDownlink(Gateway& gw, std::string_view pullResp) {
        ++stats_.pullRespReceived;
        ++gw.downlinks;
        const wire::Bytes report = wire::txAck(wire::ackToken(pullResp), gw.eui, R"({"txpk_ack":{"error":"NONE"}})");
        // The downlink is counted as emitted only if its report has left. A failure here is not
        // added to `sendErrors` or `missing`.
        if (::send(gw.socket.fd(), report.data(), report.size(), 0) == static_cast<ssize_t>(report.size())) {
            ++stats_.txAckSent;
            ++gw.emitted;
        }
    }

    void handleAnswer(Gateway& gw, std::string_view answer, Clock::time_point at) {
        // Tested before the token lookup because the server chooses the token of a PULL_RESP, and
        // it may happen to equal one that is pending here.
        if (answer.size() >= proto::kPullRespHeaderSize &&
            static_cast<std::uint8_t>(answer[proto::kOffIdentifier]) == proto::kPullResp) {
            handleDownlink(gw, answer);
            return;
        }
        const auto it = gw.pending.find(wire::ackToken(answer));
        // The length is tested first, since in a shorter answer the token cannot be relied on.
        // Such an answer counts as wrong and leaves the pending datagrams untouched.
        if (answer.size() < proto::kOffIdentifier || it == gw.pending.end()) {
            if (answer.size() >= proto::kOffIdentifier && gw.expired.count(wire::ackToken(answer)) != 0) {
                ++stats_.late;
                // Removing the token means that a second late answer to the same datagram counts
                // as wrong.
                gw.expired.erase(wire::ackToken(answer));
            } else {
                ++stats_.wrong;  // no datagram of this gateway waits for it (or it is a second answer)
            }
            return;
        }
        if (wire::checkAck(answer, it->second.identifier) == wire::AckStatus::Ok) {
            ++stats_.answered;
            if (it->second.identifier == proto::kPushData) ++gw.pushAcked;
            const std::int64_t latency = std::chrono::duration_cast<std::chrono::microseconds>(at - it->second.sentAt).count();
            stats_.latenciesUs.push_back(latency);
            if (o_.latencyLog) sent_[it->second.record].latencyUs = latency;
        } else {
            ++stats_.wrong;
        }
        // Erased after a faulty acknowledgement too: the datagram has had its answer, so it is not
        // counted as missing later, and in closed loop the gateway may go on.
        gw.pending.erase(it);
    }

    // Reads every answer that is already there (waiting up to `waitMs`).
    void receive(int waitMs) {
        epoll_event ready[256];
        const int count = ::epoll_wait(epoll_, ready, 256, waitMs);
        // A negative result, such as a wait cut short by a signal, is treated like "nothing
        // there". The loops in run check `interrupted` themselves.
        if (count <= 0) return;
        char buffer[2048];
        for (int i = 0; i < count; ++i) {
            const std::uint32_t g = ready[i].data.u32;
            // Empties the socket before going to the next, as several datagrams may lie behind one
            // event. MSG_DONTWAIT ends the loop with EAGAIN instead of blocking.
            for (;;) {
                // MSG_TRUNC makes recv return the real length of the datagram even when the buffer
                // was too small. For UDP, 0 is an empty datagram and not a closed connection;
                // handleAnswer counts it as wrong.
                const ssize_t n = ::recv(gateways_[g].socket.fd(), buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                    continue;  // e.g. ECONNREFUSED: nobody listens; the datagram times out
                }
                const auto at = Clock::now();
                // The length is capped because `n` may exceed what was stored. An oversized answer
                // is still handled by its first 2048 bytes and then counted as wrong in addition.
                handleAnswer(gateways_[g], std::string_view(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer)),
                             at);
                if (static_cast<std::size_t>(n) > sizeof buffer) ++stats_.wrong;
            }
        }
    }

    // Waits until an answer arrives, `wakeAt` passes or the next answer deadline passes.
    void waitAndReceive(Clock::time_point now, std::optional<Clock::time_point> wakeAt) {
        for (const auto& gw : gateways_) {
            for (const auto& [token, p] : gw.pending) {
                // expire asks for more than the timeout, not exactly the timeout. The extra
                // microsecond makes sure that a wake-up at this moment finds the datagram overdue
                // instead of going round once more.
                const auto deadline = p.sentAt + timeout_ + std::chrono::microseconds(1);
                if (!wakeAt || deadline < *wakeAt) wakeAt = deadline;
            }
        }
        timespec wait{0, 200 * 1000 * 1000};  // bounded, so that Ctrl-C is noticed
        if (wakeAt) {
            // A time already past gives 0, so ppoll returns at once. A time further off than 200
            // ms leaves the default wait in place, and the caller's loop simply comes back for
            // another round.
            const auto ns = std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(*wakeAt - now).count());
            if (ns < 200'000'000) wait = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        }
        // The epoll set is itself pollable: ppoll waits with nanoseconds, as
        // the open loop's pace needs.
        pollfd set{epoll_, POLLIN, 0};
        // A timeout gives 0 and a signal gives -1. In both cases the function returns without
        // reading, and the caller decides what to do next.
        if (::ppoll(&set, 1, &wait, nullptr) > 0) receive(0);
    }

    void writeLatencyLog(const std::string& path) const {
        std::ofstream file(path);
        file << "# sent_unix_us\tlatency_us\tkind\tentries\n";
        // The records are in send order. -1 stays for a datagram that timed out, could not be sent
        // or got a faulty answer.
        for (const SentRecord& r : sent_) {
            file << r.sentUnixUs << '\t' << r.latencyUs << '\t' << (r.identifier == proto::kPullData ? "pull" : "push")
                 << '\t' << r.entries << '\n';
        }
        if (!file) throw std::runtime_error("cannot write " + path);
    }

    const Options& o_;
    // Shared with Generator. Payloads and tokens draw from one sequence in the order things
    // happen, so even with a fixed seed a change in timing can shift which number goes where.
    std::mt19937_64& rng_;
    std::chrono::microseconds timeout_;
    std::vector<Gateway> gateways_;
    int epoll_ = -1;
    Stats stats_;
    // Set by run; send needs it for the log times and the send duration, so nothing may be sent
    // before run has set it.
    Clock::time_point start_;
    std::int64_t startUnixUs_ = 0;
    Clock::duration elapsed_{};
    std::vector<SentRecord> sent_;  // filled only for --latency-log
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parseOptions(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "quellmere-gwsim: " << e.what() << "\n(see quellmere-gwsim --help)\n";
        return 2;
    }
    // Installed before either mode starts, so that Ctrl-C ends a simulation or a serving run
    // through the same flag.
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    // Serving uses none of the gateway or device options, and the exit status is whatever
    // runNetworkServer returns.
    if (options.serve) {
        gwsim::ServerOptions server;
        server.host = options.host;
        server.port = *options.serve;
        server.duration = options.duration;
        server.downlinkEvery = options.downlinkEvery;
        server.kv = options.kv;
        return gwsim::runNetworkServer(server, interrupted);
    }
    try {
        // Declared before the simulator, which keeps a reference to it, so it is destroyed after
        // the simulator.
        std::mt19937_64 rng(options.seed ? *options.seed : std::random_device{}());
        Simulator simulator(options, rng);
        simulator.run();
        return simulator.report() ? 0 : 1;
    } catch (const UsageError& e) {
        std::cerr << "quellmere-gwsim: " << e.what() << '\n';
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "quellmere-gwsim: " << e.what() << '\n';
        return 1;
    }
}
