// The health verdict and its JSON.
#include "web/health.h"

namespace {

// Judges health from the figures in HealthInputs alone, without reading a clock or keeping state
// between calls. Each check that fails adds a reason and the next ones still run, so one report
// can carry several. The verdict is simply that no reason was found, and the JSON body gives the
// figures either way.
const char* loopText(LoopState state) {
    switch (state) {
    case LoopState::Starting: return "starting";
    case LoopState::Running: return "running";
    case LoopState::Stopping: return "stopping";
    }
    return "unknown";
}

}  // namespace

HealthReport evaluateHealth(const HealthInputs& in) {
    HealthReport report;
    if (in.loop != LoopState::Running) {
        report.reasons.push_back(std::string("the receive loop is ") + loopText(in.loop));
    }
    // Strictly more than the limit: with 60 s, an outage of 60 s still passes and one of 61 s does
    // not.
    if (!in.databaseUp && in.databaseDownFor > in.databaseDownLimit) {
        report.reasons.push_back("the database has been unreachable for " + std::to_string(in.databaseDownFor.count()) +
                                 " s (limit " + std::to_string(in.databaseDownLimit.count()) + " s)");
    }
    // Without a limit the share is 0, which avoids a division by zero and keeps both journal
    // reasons below silent.
    const double share = in.journalLimitBytes > 0
                             ? static_cast<double>(in.journalBytes) / static_cast<double>(in.journalLimitBytes)
                             : 0.0;
    if (share > kHealthyJournalShare) {
        // The cast drops the fraction: 509 of 1000 bytes reads as 50%, although it is over the
        // half.
        report.reasons.push_back("the journal holds " + std::to_string(static_cast<int>(share * 100)) +
                                 "% of its size limit (" + std::to_string(in.backlogUplinks) +
                                 " uplinks wait for the database)");
    }
    // The count alone would keep the report unhealthy long after the journal had drained, so the
    // share must still be high too.
    if (in.journalDropped > 0 && share > kHealthyJournalShare) {
        report.reasons.push_back("the journal is full: " + std::to_string(in.journalDropped) +
                                 " uplinks dropped so far");
    }
    // The first test is needed because -1, for never, would otherwise pass as recent. Drops from 0
    // to 60 s ago count.
    if (in.sinceQueueDrop.count() >= 0 && in.sinceQueueDrop <= kQueueDropMemory) {
        report.reasons.push_back("uplinks were dropped " + std::to_string(in.sinceQueueDrop.count()) +
                                 " s ago: the journal cannot be written fast enough");
    }
    if (in.sinceSetAside.count() >= 0 && in.sinceSetAside <= kSetAsideMemory) {
        report.reasons.push_back("the database refused a write to " + in.setAsideTable + " " +
                                 std::to_string(in.sinceSetAside.count()) + " s ago (" + in.setAsideMessage +
                                 "); devicelog is stored without it (writes set aside so far: " +
                                 std::to_string(in.setAside) + ")");
    }
    // Has to follow the last check and precede the body, which reads it for "status".
    report.healthy = report.reasons.empty();
    report.body = {
        {"status", report.healthy ? "ok" : "unhealthy"},
        {"reasons", report.reasons},
        {"receive_loop", loopText(in.loop)},
        {"database", {{"reachable", in.databaseUp}, {"unreachable_seconds", in.databaseUp ? 0 : in.databaseDownFor.count()}}},
        {"journal",
         {{"backlog_uplinks", in.backlogUplinks},
          {"bytes", in.journalBytes},
          {"limit_bytes", in.journalLimitBytes},
          {"dropped_uplinks", in.journalDropped}}},
        {"uplinks_dropped_queue_full", in.queueDropped},
        {"writes_set_aside", in.setAside},
        {"gateways_seen", in.gatewaysSeen},
        {"uptime_seconds", in.uptime.count()},
        {"version", QUELLMERE_VERSION},
    };
    return report;
}
