// The health verdict: each condition that makes Quellmere unhealthy, at its
// threshold, and the JSON that says so.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/health.h"

namespace {

using std::chrono::seconds;

// The baseline from which each case departs by a few fields. Its figures reappear in the expected
// texts: the 60 s limit, the 7 waiting uplinks, and the 1000-byte journal limit that makes 500
// bytes exactly half. Changing one here means changing those expectations.
HealthInputs healthy() {
    HealthInputs in;
    in.loop = LoopState::Running;
    in.databaseUp = true;
    in.databaseDownLimit = seconds(60);
    in.journalLimitBytes = 1000;
    in.journalBytes = 100;
    in.backlogUplinks = 7;
    in.gatewaysSeen = 3;
    in.uptime = seconds(42);
    return in;
}

// Applies each case's change to a fresh healthy() and compares the verdict, the reasons and the
// JSON. Limits are tested from both sides, for instance 500 bytes against 501; the latter is 50.1%
// and still reads 50% in the text.
TEST(Health, EachConditionAtItsThreshold) {
    struct Case {
        const char* what;
        // A plain function pointer suffices because the lambdas capture nothing.
        void (*change)(HealthInputs&);
        std::vector<std::string> reasons;  // each a part of one reason, in order
    };
    const std::vector<Case> cases{
        {"all well", [](HealthInputs&) {}, {}},
        {"starting", [](HealthInputs& in) { in.loop = LoopState::Starting; }, {"the receive loop is starting"}},
        {"stopping", [](HealthInputs& in) { in.loop = LoopState::Stopping; }, {"the receive loop is stopping"}},
        {"database down for the limit",
         [](HealthInputs& in) {
             in.databaseUp = false;
             in.databaseDownFor = seconds(60);
         },
         {}},
        {"database down past the limit",
         [](HealthInputs& in) {
             in.databaseUp = false;
             in.databaseDownFor = seconds(61);
         },
         {"the database has been unreachable for 61 s (limit 60 s)"}},
        {"journal at half its limit", [](HealthInputs& in) { in.journalBytes = 500; }, {}},
        {"journal past half its limit",
         [](HealthInputs& in) { in.journalBytes = 501; },
         {"the journal holds 50% of its size limit (7 uplinks wait for the database)"}},
        {"journal full and dropping",
         [](HealthInputs& in) {
             // A full journal gives two reasons, since it is also past half its limit; the fill
             // level comes before the drops.
             in.journalBytes = 1000;
             in.journalDropped = 12;
         },
         {"the journal holds 100% of its size limit", "the journal is full: 12 uplinks dropped so far"}},
        {"uplinks dropped for a full queue within the minute",
         [](HealthInputs& in) {
             // Here 60 s still counts as recent and 61 s does not, whereas a database down for
             // exactly its 60 s limit is still healthy.
             in.queueDropped = 5;
             in.sinceQueueDrop = seconds(60);
         },
         {"uplinks were dropped 60 s ago: the journal cannot be written fast enough"}},
        {"uplinks dropped for a full queue long ago",
         [](HealthInputs& in) {
             // The count of drops stays at 5; only the time since the last one clears the verdict,
             // so old drops do not keep the program unhealthy.
             in.queueDropped = 5;
             in.sinceQueueDrop = seconds(61);
         },
         {}},
        {"a write set aside within the minute",
         [](HealthInputs& in) {
             in.setAside = 3;
             in.sinceSetAside = seconds(60);
             in.setAsideTable = "quellmere_gateway";
             in.setAsideMessage = "Data too long";
         },
         {"the database refused a write to quellmere_gateway 60 s ago (Data too long); devicelog is stored "
          "without it (writes set aside so far: 3)"}},
        {"a write set aside long ago",
         [](HealthInputs& in) {
             in.setAside = 3;
             in.sinceSetAside = seconds(61);
         },
         {}},
        {"everything at once",
         [](HealthInputs& in) {
             // Three conditions hold together, and each must give its own reason, in the order
             // loop, database, journal.
             in.loop = LoopState::Stopping;
             in.databaseUp = false;
             in.databaseDownFor = seconds(3600);
             in.journalBytes = 900;
         },
         {"stopping", "unreachable for 3600 s", "90%"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HealthInputs in = healthy();
        c.change(in);
        const HealthReport report = evaluateHealth(in);
        EXPECT_EQ(report.healthy, c.reasons.empty());
        // Stops the test on a mismatch, because the loop below indexes both lists by the same
        // position.
        ASSERT_EQ(report.reasons.size(), c.reasons.size());
        for (std::size_t i = 0; i < c.reasons.size(); ++i) {
            EXPECT_NE(report.reasons[i].find(c.reasons[i]), std::string::npos) << report.reasons[i];
        }
        EXPECT_EQ(report.body.at("status"), c.reasons.empty() ? "ok" : "unhealthy");
        EXPECT_EQ(report.body.at("reasons").size(), c.reasons.size());
    }
}

TEST(Health, TheJsonCarriesTheFigures) {
    HealthInputs in = healthy();
    in.databaseUp = false;
    // Five seconds are within the limit of 60, yet the outage must show in the figures: they are
    // reported whatever the verdict.
    in.databaseDownFor = seconds(5);
    in.journalDropped = 2;
    const nlohmann::ordered_json body = evaluateHealth(in).body;
    EXPECT_EQ(body.at("receive_loop"), "running");
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. ordered_json compares objects in insertion order, so the order of the keys is
    // checked too.
    EXPECT_EQ(body.at("database"), (nlohmann::ordered_json{{"reachable", false}, {"unreachable_seconds", 5}}));
    EXPECT_EQ(body.at("journal"), (nlohmann::ordered_json{{"backlog_uplinks", 7},
                                                  {"bytes", 100},
                                                  {"limit_bytes", 1000},
                                                  {"dropped_uplinks", 2}}));
    EXPECT_EQ(body.at("gateways_seen"), 3);
    EXPECT_EQ(body.at("uptime_seconds"), 42);
    EXPECT_EQ(body.at("version"), QUELLMERE_VERSION);
}

}  // namespace
