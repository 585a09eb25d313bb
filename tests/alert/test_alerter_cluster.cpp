// Alerters on the Galera cluster: three instances, each on a node of its
// own, see a gateway fall quiet and come back. Their inserts of the same
// event land on different nodes, where a conflict shows only at commit;
// still each event is one row, delivered by one instance.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "alert/alerter.h"
#include "base/local_time.h"
#include "e2e_support.h"
#include "store/schema.h"

namespace {

using namespace std::chrono_literals;
using namespace e2e;

TEST(AlertersOnGalera, EachEventIsOneRowAndOneDeliveryAcrossThreeNodes) {
    const GaleraCluster cluster;
    const TestDatabase db(cluster.node(1), uniqueName("qm_alert_cluster"));
    ASSERT_TRUE(ensureOwnTables(db.connect().get()));
    const auto heard = [&db] {
        const std::string now = datetimeText(localNow());
        db.exec("INSERT INTO quellmere_gateway (gateway_eui, first_seen, last_seen) VALUES ('0016c001ff10a235', '" +
                now + "', '" + now + "') ON DUPLICATE KEY UPDATE last_seen = VALUES(last_seen)");
    };
    heard();
    WorkDir dir;
    std::mutex mutex;
    std::vector<std::string> delivered;
    std::vector<std::unique_ptr<alert::Alerter>> alerters;
    for (std::size_t n = 1; n <= cluster.size(); ++n) {
        const DbSettings node = cluster.node(n);
        Settings::Database target;
        target.host = node.host;
        target.port = node.port;
        target.user = node.user;
        target.password = node.password;
        target.dbname = db.name();
        alert::Alerter::Options o;
        o.rules.gatewayQuietSeconds = 3;
        o.rules.gatewayBackSeconds = 2;
        o.rules.checkSeconds = 1;
        o.instance = "node-" + std::to_string(n);
        o.outboxFile = dir.path() / (o.instance + ".outbox");
        o.onEvent = [&mutex, &delivered, instance = o.instance](const std::string& json) {
            const std::lock_guard<std::mutex> lock(mutex);
            delivered.push_back(instance + " " + json);
        };
        alerters.push_back(std::make_unique<alert::Alerter>(target, o));
    }
    for (auto& a : alerters) a->start();
    const auto rows = [&db](const std::string& state) {
        return db.scalar("SELECT COUNT(*) FROM quellmere_event WHERE state = '" + state + "'");
    };
    EXPECT_EQ(pollUntil([&] { return rows("quiet"); }, [](const std::string& n) { return n != "0"; }, 30s), "1");
    const auto start = std::chrono::steady_clock::now();
    while (rows("back") == "0" && std::chrono::steady_clock::now() - start < 30s) {
        heard();
        std::this_thread::sleep_for(250ms);
    }
    // Every alerter has looked at least three times more, the gateway heard.
    std::vector<std::uint64_t> rounds;
    for (auto& a : alerters) rounds.push_back(a->rounds());
    for (std::size_t i = 0; i < alerters.size(); ++i) {
        while (alerters[i]->rounds() < rounds[i] + 3) {
            heard();
            std::this_thread::sleep_for(100ms);
        }
    }
    for (auto& a : alerters) a->stop();
    EXPECT_EQ(rows("quiet"), "1");
    EXPECT_EQ(rows("back"), "1");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM quellmere_event"), "2");
    EXPECT_EQ(delivered.size(), 2u) << testing::PrintToString(delivered);
}

}  // namespace
