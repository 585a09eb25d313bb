#pragma once
// /health: whether Quellmere does its work, for systemd, load balancers and
// container probes. Healthy while the receive loop runs, the database is
// reachable (or has been unreachable for less than the limit) and the
// journal's backlog stays bounded; otherwise unhealthy with the reasons.
//
// "Bounded" is concrete: the journal's files take at most half of its size
// limit (beyond that an outage is on its way to dropping uplinks), and no
// decoded uplink was dropped for a full queue in the last minute (the
// journal cannot be written). A statement of Quellmere's own tables that the
// server refused in the last minute (set aside: devicelog is stored without
// it) is a reason too: the history or the bookkeeping has a gap, and what
// the server said names the cause.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

enum class LoopState { Starting, Running, Stopping };

struct HealthInputs {
    LoopState loop = LoopState::Starting;
    bool databaseUp = false;
    std::chrono::seconds databaseDownFor{0};
    std::chrono::seconds databaseDownLimit{60};
    std::uint64_t backlogUplinks = 0;
    std::uint64_t journalBytes = 0;
    std::uint64_t journalLimitBytes = 0;
    std::uint64_t journalDropped = 0;
    std::uint64_t queueDropped = 0;
    // Since an uplink was last dropped for a full queue; negative: never.
    std::chrono::seconds sinceQueueDrop{-1};
    std::uint64_t setAside = 0;
    // Since the latest statement was set aside; negative: never.
    std::chrono::seconds sinceSetAside{-1};
    std::string setAsideTable;
    std::string setAsideMessage;
    std::uint64_t gatewaysSeen = 0;
    std::chrono::seconds uptime{0};
};

// The journal may fill up to this share of its limit before /health says so.
inline constexpr double kHealthyJournalShare = 0.5;
// A dropped uplink keeps /health unhealthy this long.
inline constexpr std::chrono::seconds kQueueDropMemory{60};
// So does a statement set aside.
inline constexpr std::chrono::seconds kSetAsideMemory{60};

struct HealthReport {
    bool healthy = false;
    std::vector<std::string> reasons;  // empty when healthy
    nlohmann::ordered_json body;       // the answer's JSON, keys in the order written
};

HealthReport evaluateHealth(const HealthInputs& inputs);
