#pragma once
// The alert rules: plain state machines fed observations and an explicit
// `now` (Quellmere's clock, LocalSeconds), each handing out the events it
// raises. No clock, thread or database in here: the alerter (alerter.h)
// polls and feeds them, the tests drive time by hand.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "alert/event.h"
#include "base/local_time.h"

namespace alert {

using Events = std::vector<Event>;

// A gateway is quiet once its last_seen (the database's, which the writers
// of every instance raise) is `quiet` seconds old. It is back only after it
// has been heard for `back` seconds in a row, no observation finding it
// unheard for more than `gap` seconds: a flapping link gives one quiet/back
// pair. Episode: its last_seen when it went quiet.
class GatewayRule {
public:
    struct Options {
        std::int64_t quiet = 600;
        std::int64_t back = 120;
        std::int64_t gap = 60;
    };
    explicit GatewayRule(Options options) : options_(options) {}

    // A gateway whose latest event is a quiet of `episode` (read from the
    // event table at start): its back carries that episode.
    void seedQuiet(const std::string& eui, const std::string& episode);
    // One observation of a gateway's last_seen.
    void observe(const std::string& eui, LocalSeconds lastSeen, LocalSeconds now, Events& out);
    bool isQuiet(const std::string& eui) const;

private:
    enum class State { Up, Quiet, Returning };
    struct Gateway {
        State state = State::Up;
        std::string episode;
        LocalSeconds quietSeen = 0;   // the last_seen that was last found too old
        LocalSeconds returnFrom = 0;  // the first last_seen of the return
    };
    Options options_;
    std::map<std::string, Gateway> gateways_;
};

// A watched device is silent once its last uplink is older than its limit:
// `factor` x its usual interval + `margin` (the interval learned from its
// uplinks per day and refined as polls see packet_counter grow), or the
// fixed limit when one is set and comes first. A device without either
// raises nothing. Back at its next uplink. A silence longer than the limit
// plus a day when first observed raises nothing: a device dead for days is
// no news at start-up. Episode: its last uplink's time.
class DeviceRule {
public:
    struct Options {
        std::int64_t fixedLimit = 0;  // 0: none
        double factor = 2.0;
        std::int64_t margin = 1800;
    };
    explicit DeviceRule(Options options) : options_(options) {}

    void seedSilent(const std::string& addr, const std::string& episode);
    // The usual interval from `uplinks` over `days` days that had any.
    void learnDays(const std::string& addr, std::uint64_t uplinks, std::uint64_t days);
    // One observation of devicelog's row: datetime and packet_counter.
    void observe(const std::string& addr, LocalSeconds lastHeard, std::uint64_t packets, LocalSeconds now,
                 Events& out);
    // The device's limit in seconds, or nullopt when it has none yet.
    std::optional<std::int64_t> limit(const std::string& addr) const;
    std::optional<double> interval(const std::string& addr) const;

private:
    struct Device {
        bool silent = false;
        bool seen = false;
        std::string episode;
        LocalSeconds lastHeard = 0;
        std::uint64_t packets = 0;
        std::optional<double> interval;
    };
    std::optional<std::int64_t> limitOf(const Device& device) const;
    static Event backEvent(const std::string& addr, const Device& device, LocalSeconds lastHeard, LocalSeconds now);
    Options options_;
    std::map<std::string, Device> devices_;
};

// The database unreachable from this instance for `limit` seconds: down;
// up at the first connection after. Episode: the first failure's time.
class DatabaseRule {
public:
    DatabaseRule(std::string instance, std::int64_t limit) : instance_(std::move(instance)), limit_(limit) {}
    // Down before a restart, with `episode`: up at the next reachable look.
    void seedDown(const std::string& episode) {
        down_ = true;
        episode_ = episode;
    }
    void observe(bool reachable, LocalSeconds now, Events& out);

private:
    std::string instance_;
    std::int64_t limit_;
    std::optional<LocalSeconds> failingSince_;
    bool down_ = false;
    std::string episode_;
};

// The journal's share of its size limit at or above `percent`: high; normal
// once below 90 % of that. Episode: the time it went high.
class JournalRule {
public:
    JournalRule(std::string instance, int percent) : instance_(std::move(instance)), percent_(percent) {}
    // High before a restart, with `episode`.
    void seedHigh(const std::string& episode) {
        high_ = true;
        episode_ = episode;
    }
    void observe(std::uint64_t bytes, std::uint64_t limitBytes, LocalSeconds now, Events& out);

private:
    std::string instance_;
    int percent_;
    bool high_ = false;
    std::string episode_;
};

// Uplinks dropped by this instance (a running total): high when the total
// grows, normal after `calm` seconds without a drop. Episode: the time of
// the first drop.
class DropRule {
public:
    DropRule(std::string instance, std::int64_t calm) : instance_(std::move(instance)), calm_(calm) {}
    // High before a restart, with `episode`: normal after `calm` from `now`.
    void seedHigh(const std::string& episode, LocalSeconds now) {
        high_ = true;
        episode_ = episode;
        lastDrop_ = now;
    }
    void observe(std::uint64_t total, LocalSeconds now, Events& out);

private:
    std::string instance_;
    std::int64_t calm_;
    std::optional<std::uint64_t> last_;
    bool high_ = false;
    std::uint64_t dropped_ = 0;
    LocalSeconds lastDrop_ = 0;
    std::string episode_;
};

// A gateway's share of CRC-failed entries between two observations above
// `ratio`: high; normal at the next interval at or below it. Intervals with
// fewer than `minEntries` entries decide nothing. Episode: the time it went
// high.
class CrcRule {
public:
    explicit CrcRule(double ratio, std::uint64_t minEntries = 10) : ratio_(ratio), minEntries_(minEntries) {}
    void seedHigh(const std::string& eui, const std::string& episode) {
        gateways_[eui].high = true;
        gateways_[eui].episode = episode;
    }
    // The gateway's running totals of CRC-failed entries and of all entries.
    void observe(const std::string& eui, std::uint64_t crcFailed, std::uint64_t entries, LocalSeconds now,
                 Events& out);

private:
    struct Gateway {
        std::uint64_t crcFailed = 0;
        std::uint64_t entries = 0;
        bool counted = false;  // the totals above are the gateway's
        bool high = false;
        std::string episode;
    };
    static Event normalEvent(const std::string& eui, const Gateway& gateway, double ratio,
                             const nlohmann::json& details, LocalSeconds now);
    double ratio_;
    std::uint64_t minEntries_;
    std::map<std::string, Gateway> gateways_;
};

// Operators (NetID names) not known before: new. The first observation
// only learns the names. Each operator's event is one for good (its episode
// is empty).
class OperatorRule {
public:
    void observe(const std::set<std::string>& names, LocalSeconds now, Events& out);

private:
    bool started_ = false;
    std::set<std::string> known_;
};

}  // namespace alert
