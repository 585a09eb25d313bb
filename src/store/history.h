#pragma once
// What the uplinks and gateway reports add to the history: the gateway table,
// the uplinks of each device per day, and the traffic per hour and per day by
// gateway and by operator (uplinks, time on air, RSSI and SNR, data rates,
// frequencies, new devices).
//
// What counts: for a gateway, every uplink it heard (what the journal holds,
// whatever devicelog made of it); for an operator and a device day, every
// frame that devicelog counts (a new frame counter), so that the same frame
// heard by several gateways is one uplink of its operator; a device is new
// with the uplink that inserts its devicelog row.
//
// The history is summed in memory over many batches (PendingHistory) and
// written now and then under a journal position of its own, so that a row
// costs one write per interval rather than one per batch. What it needs of
// each batch beyond the journal, the effect of each uplink on devicelog, is
// written with the batch (effects.h), so that after a crash the writer sums
// again what the journal holds past the history's position.

#include <mysql.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "link/gateway_report.h"
#include "link/uplink.h"
#include "store/database_handler.h"
#include "store/frame_counting.h"
#include "store/statement.h"

namespace history {

// Min, max, count and sum of one signal value; a value that is no finite
// number (a forwarder's odd text) is left out, as no column holds it.
struct Stat {
    std::uint32_t count = 0;
    double sum = 0;
    float min = 0;
    float max = 0;

    void add(float v) {
        if (!std::isfinite(v)) return;
        min = count == 0 ? v : std::min(min, v);
        max = count == 0 ? v : std::max(max, v);
        sum += v;
        ++count;
    }
};

struct Traffic {
    std::uint32_t uplinks = 0;
    double airtime = 0;
    Stat rssi;
    Stat snr;
    std::uint32_t newDevices = 0;
};

struct Count {
    std::uint32_t uplinks = 0;
    double airtime = 0;
};

// A gateway's row as summed so far: counts add up, the latest values win.
struct Gateway {
    std::string firstSeen;
    std::string lastSeen;
    std::uint64_t uplinks = 0;
    std::uint64_t crcFailed = 0;
    std::uint64_t joinRequests = 0;
    std::uint64_t otherEntries = 0;
    std::uint64_t counters[5] = {};  // rxnb, rxok, rxfw, dwnb, txnb, summed
    // From the latest report that has them.
    std::optional<std::string> address;
    std::optional<std::uint8_t> protocolVersion;
    std::optional<std::string> statAt;
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<std::int32_t> altitude;
    std::optional<float> ackRatio;
    std::optional<std::string> extras;

    void seen(const std::string& at) {
        if (firstSeen.empty() || at < firstSeen) firstSeen = at;
        if (lastSeen.empty() || at > lastSeen) lastSeen = at;
    }
};

// What the aggregates take of one uplink, worked out once for all of them.
struct Reception {
    explicit Reception(const Uplink& u);
    const Uplink& uplink;
    std::string hour;   // "YYYY-MM-DD HH:00:00"
    std::string day;    // "YYYY-MM-DD"
    std::string label;  // the data rate's, or "other"
    double onAir = 0;   // seconds
    bool fsk = false;
    std::uint32_t hz = 0;  // to the kHz; 0: none
};

// Orders tuples of strings (keys) and of string views (looked-up keys)
// alike, element by element, so that a key is copied only for a new row.
struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return views(a) < views(b);
    }

private:
    static std::string_view view(const std::string& s) { return s; }
    static std::string_view view(std::string_view s) { return s; }
    static std::uint32_t view(std::uint32_t n) { return n; }
    template <class... E>
    static auto views(const std::tuple<E...>& t) {
        return std::apply([](const auto&... e) { return std::tuple(view(e)...); }, t);
    }
};

// The aggregate rows of one kind ('gateway' or 'network'), keyed by hour or
// day and the gateway's EUI or the operator's name.
struct Sums {
    using Key = std::tuple<std::string, std::string>;                          // time, name
    using RateKey = std::tuple<std::string, std::string, std::string>;         // time, name, data rate
    using FrequencyKey = std::tuple<std::string, std::string, std::uint32_t>;  // time, name, Hz
    std::map<Key, Traffic, KeyLess> hourly, daily;
    std::map<std::string, Count, std::less<>> hourlyAll;  // time: every name together
    std::map<RateKey, Count, KeyLess> rateHourly, rateDaily;
    std::map<FrequencyKey, std::uint32_t, KeyLess> frequencyHourly, frequencyDaily;

    // One uplink under `name`; `isNew` when it inserted its device's row.
    void add(std::string_view name, const Reception& r, bool isNew);
    std::size_t rows() const;
    // The upserts of every table, rows in key order (writers that meet on
    // the same rows lock them in the same order).
    void appendStatements(Statements& statements, MYSQL* conn, std::string_view kind, unsigned int writer) const;
};

}  // namespace history

// The history summed in memory over any number of batches until it is
// written. Beside the sums it keeps the frames each device had counted
// (frame_counting.h), in quellmere_frames.
class PendingHistory {
public:
    // An uplink with what it did to devicelog (Refused: nothing).
    void add(const Uplink& uplink, RowEffect effect);
    void add(const GatewayReport& report);
    bool empty() const { return gateways_.empty() && deviceDays_.empty() && frames_.empty(); }
    // Rows the statements would write: what holding the sums costs.
    std::size_t rows() const {
        return gatewaySums_.rows() + networkSums_.rows() + gateways_.size() + deviceDays_.size() + frames_.size();
    }
    // The frames counted for `deviceAddr` that are not written yet, added to
    // `into` as the newest.
    void addCountedFrames(std::string_view deviceAddr, CountedFrames& into) const;
    void clear() { *this = PendingHistory{}; }
    // The upserts of every history table, as rows of writer `writer`
    // (schema.h, writerKey), each without a ';'; nothing when empty.
    void appendStatements(Statements& statements, MYSQL* conn, unsigned int writer) const;

private:
    history::Sums gatewaySums_;
    history::Sums networkSums_;
    std::map<std::string, history::Gateway> gateways_;
    std::map<std::tuple<std::string, std::string>, std::uint32_t, history::KeyLess> deviceDays_;  // (device, day)
    // Looked up for every uplink counted, by any text of the address;
    // written in key order.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, CountedFrames, TextHash, std::equal_to<>> frames_;
};

// The history of `uplinks`, with the effect of each on devicelog in the same
// order, and `reports`, as PendingHistory writes it.
void appendHistoryStatements(Statements& statements, MYSQL* conn, std::span<const Uplink> uplinks,
                             std::span<const RowEffect> effects, std::span<const GatewayReport> reports,
                             unsigned int writer);
