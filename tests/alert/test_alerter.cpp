// Alerters against the database: two instances on one database see a
// gateway fall quiet and come back, and each event is one row delivered by
// one of them; the retention deletes old events and nothing else.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "alert/alerter.h"
#include "alert/event.h"
#include "base/local_time.h"
#include "e2e_support.h"
#include "store/database_handler.h"
#include "store/schema.h"

namespace {

using namespace std::chrono_literals;
using e2e::pollUntil;
using e2e::TestDatabase;

class Alerters : public testing::Test {
protected:
    void SetUp() override {
        db.emplace("qm_alert");
        target.host = db->settings().host;
        target.port = db->settings().port;
        target.user = db->settings().user;
        target.password = db->settings().password;
        target.dbname = db->name();
        auto conn = db->connect();
        ASSERT_TRUE(ensureOwnTables(conn.get()));
    }

    std::unique_ptr<alert::Alerter> alerter(const std::string& instance) {
        alert::Alerter::Options o;
        o.rules.gatewayQuietSeconds = 3;
        o.rules.gatewayBackSeconds = 2;
        o.rules.checkSeconds = 1;
        o.instance = instance;
        o.outboxFile = dir.path() / (instance + ".outbox");
        o.onEvent = [this, instance](const std::string& json) {
            const std::lock_guard<std::mutex> lock(mutex);
            delivered.push_back(instance + " " + json);
        };
        return std::make_unique<alert::Alerter>(target, o);
    }

    // The gateway is heard now.
    void heard() const {
        db->exec("INSERT INTO quellmere_gateway (gateway_eui, first_seen, last_seen) VALUES ('0016c001ff10a235', '" +
                 datetimeText(localNow()) + "', '" + datetimeText(localNow()) +
                 "') ON DUPLICATE KEY UPDATE last_seen = VALUES(last_seen)");
    }

    std::string rowsOf(const std::string& state) const {
        return db->scalar("SELECT COUNT(*) FROM quellmere_event WHERE kind = 'gateway' AND state = '" + state + "'");
    }

    std::size_t deliveries() {
        const std::lock_guard<std::mutex> lock(mutex);
        return delivered.size();
    }

    std::optional<TestDatabase> db;
    Settings::Database target;
    e2e::WorkDir dir;
    std::mutex mutex;
    std::vector<std::string> delivered;
};

TEST_F(Alerters, TwoInstancesOnOneDatabaseGiveEachEventOnceAndDeliverItOnce) {
    heard();
    auto a = alerter("instance-a");
    auto b = alerter("instance-b");
    a->start();
    b->start();
    // Heard for a while: nothing.
    for (int i = 0; i < 8; ++i) {
        heard();
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM quellmere_event"), "0");
    // Silent: quiet after 3 s, once.
    EXPECT_EQ(pollUntil([&] { return rowsOf("quiet"); }, [](const std::string& n) { return n != "0"; }, 20s), "1");
    // Both have evaluated it by now (the other's insert found the row).
    while (a->rounds() < 3 || b->rounds() < 3) std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    // Heard again, every 250 ms: back after 2 s, with the quiet's episode.
    while (rowsOf("back") == "0" && std::chrono::steady_clock::now() - start < 20s) {
        heard();
        std::this_thread::sleep_for(250ms);
    }
    const std::uint64_t rounds = a->rounds() + b->rounds();
    while (a->rounds() + b->rounds() < rounds + 4) {
        heard();
        std::this_thread::sleep_for(100ms);
    }
    a->stop();
    b->stop();
    EXPECT_EQ(rowsOf("quiet"), "1");
    EXPECT_EQ(rowsOf("back"), "1");
    EXPECT_EQ(db->scalar("SELECT COUNT(DISTINCT episode) FROM quellmere_event"), "1");
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM quellmere_event"), "2");
    ASSERT_EQ(deliveries(), 2u) << testing::PrintToString(delivered);
    EXPECT_EQ(a->eventsRaised() + b->eventsRaised(), 2u);
    // The event delivered is the row: same id.
    const std::string quietId = db->scalar("SELECT id FROM quellmere_event WHERE state = 'quiet'");
    EXPECT_NE(delivered[0].find("\"id\":\"" + quietId + "\""), std::string::npos) << delivered[0];
}

TEST_F(Alerters, RetentionDeletesOnlyEventsOlderThanKeepDaysInSteps) {
    const LocalSeconds now = localNow();
    for (int i = 0; i < 5; ++i) {
        db->exec("INSERT INTO quellmere_event (id, at, kind, subject, state, episode, text, details, instance) VALUES "
                 "('old" + std::to_string(i) + "', '" + datetimeText(now - 91 * 86400 - i) +
                 "', 'gateway', 'x', 'quiet', '" + std::to_string(i) + "', '', '{}', 'i')");
    }
    db->exec("INSERT INTO quellmere_event (id, at, kind, subject, state, episode, text, details, instance) VALUES "
             "('kept', '" + datetimeText(now - 89 * 86400) + "', 'gateway', 'x', 'back', '0', '', '{}', 'i')");
    alert::Alerter::Options o;
    o.instance = "instance-r";
    o.outboxFile = dir.path() / "r.outbox";
    o.stepRows = 2;
    alert::Alerter r(target, o);
    r.start();
    while (r.rounds() < 1) std::this_thread::sleep_for(50ms);
    r.stop();
    EXPECT_EQ(r.rowsDeleted(), 5u);
    EXPECT_EQ(db->scalar("SELECT GROUP_CONCAT(id) FROM quellmere_event"), "kept");
}

}  // namespace
