// The gateway table and the history end to end: the real program, a private
// MariaDB, gateways that send status reports in the forms forwarders use and
// traffic with entries that are not stored; a restart and a database outage
// in the middle change no figure.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/local_time.h"
#include "e2e_support.h"
#include "http_client.h"
#include "link/protocol.h"

namespace {

using namespace e2e;
using Rows = std::vector<std::vector<std::string>>;

constexpr Eui kGatewayA{0xB8, 0x27, 0xEB, 0xFF, 0xFE, 0x00, 0x00, 0xA1};
constexpr Eui kGatewayB{0xB8, 0x27, 0xEB, 0xFF, 0xFE, 0x00, 0x00, 0xB2};
constexpr const char* kReady = "UDP Listener initialized. Waiting for packets...";

// A data uplink of device `devAddr` with counter `fcnt` as an entry, with
// `stat` (1 CRC good, -1 failed) on 868.1 MHz at SF7BW125, 4/5, 16 bytes.
std::string dataEntry(std::uint32_t devAddr, std::uint16_t fcnt, int stat = 1) {
    DataFrame f;
    f.devAddr = devAddr;
    f.fcnt = fcnt;
    f.fport = 10;
    f.payload = {0xC1, 0xC2, 0xC3};
    RxpkEntry meta;
    meta.stat = stat;
    meta.rssi = "-57";
    meta.lsnr = "9.5";
    return rxpkJson(rxpk(dataFrame(f), meta));
}

std::string joinEntry() {
    return rxpkJson(rxpk(wire::joinRequest({0x70B3D57ED0000001ULL, 0x0004A30B001C0530ULL, 0x1234, {}})));
}

std::string proprietaryEntry() {
    return rxpkJson(rxpk(Bytes{0xE0, 0x01, 0x02, 0x03}));
}

class GatewayHistory : public testing::Test {
protected:
    void SetUp() override {
        // The forwarders' times are UTC; the table keeps local time.
        setenv("TZ", "UTC", 1);
        server.start();
        db.emplace(server.settings(), uniqueName("qm_hist"));
    }

    void start(const std::string& extra = "") {
        dir.writeConfig(configText(ConfigSettings::forDatabase(server.settings(), db->name(), 2)) + extra);
        program.emplace(dir.path());
        if (!program->waitForStdout(kReady)) throw std::runtime_error("the program did not start" + program->describe());
    }

    void stop() {
        program->stop();
        program.reset();
    }

    void push(const Eui& eui, const std::string& json) {
        const Bytes datagram = pushDataJson(eui, json, ++token);
        const auto answer = gateway.exchange(datagram);
        ASSERT_TRUE(answer.has_value()) << program->describe();
        ASSERT_EQ((*answer)[proto::kOffIdentifier], proto::kPushAck);
    }

    // The uplinks sent so far are stored: devicelog counts `frames`.
    void settled(const std::string& frames) {
        const std::string got =
            pollUntil([&] { return db->scalar("SELECT COALESCE(SUM(packet_counter), 0) FROM devicelog"); },
                      [&](const std::string& s) { return s == frames; }, 60s);
        ASSERT_EQ(got, frames) << program->describe();
    }

    Rows gatewayRows() const {
        return db->rows(
            "SELECT gateway_eui, last_address, protocol_version, last_stat_at, ROUND(latitude, 5), "
            "ROUND(longitude, 5), altitude, rx_received, rx_ok, rx_forwarded, downlinks_received, tx_emitted, "
            "ROUND(ack_ratio, 1), uplinks, crc_failed, join_requests, other_entries, extras, "
            "first_seen <= last_seen, last_seen >= '" + datetimeText(localNow() - 600) + "' FROM quellmere_gateway "
            "ORDER BY gateway_eui");
    }

    PrivateMariaDb server;
    std::optional<TestDatabase> db;
    UdpPortLock lock;
    WorkDir dir;
    GatewaySocket gateway;
    std::optional<ChildProcess> program;
    std::uint16_t token = 0x100;
};

TEST_F(GatewayHistory, StatusReportsAndTrafficGiveExactRowsThroughARestartAndAnOutage) {
    start();
    // Gateway A: a status report with a position, the Semtech time form and
    // extensions, and entries of every kind: two data uplinks (one device
    // twice, counted twice), a CRC-failed one, a join request, a proprietary
    // frame.
    push(kGatewayA,
         R"({"stat":{"time":"2024-05-01 10:00:00 GMT","lati":52.12345,"long":5.54321,"alti":17,"rxnb":7,"rxok":5,)"
         R"("rxfw":5,"ackr":100.0,"dwnb":1,"txnb":1,"temp":41.5,"pfrm":"IMST"},"rxpk":[)" +
             dataEntry(0x26000001, 1) + "," + dataEntry(0x26000001, 2) + "," + dataEntry(0x26000002, 1, -1) + "," +
             joinEntry() + "," + proprietaryEntry() + "]}");
    // Gateway B: the ISO time form, no GPS (0,0), odd values left out; then a
    // PULL_DATA and a TX_ACK, which only tell that it spoke.
    push(kGatewayB, R"({"stat":{"time":"2024-05-01T12:00:00.5+02:00","lati":0,"long":0,"rxnb":"3","rxok":2,)"
                    R"("ackr":99.5},"rxpk":[)" + dataEntry(0x26000001, 2) + "]}");
    ASSERT_TRUE(gateway.exchange(pullData(kGatewayB)).has_value());
    gateway.send(wire::txAck(0x7777, euiValue(kGatewayB), R"({"txpk_ack":{"error":"NONE"}})"));
    settled("2");

    // A restart: the figures go on from where they were.
    stop();
    start();
    // Gateway A again: a report without a position keeps the known one; its
    // counters add up.
    push(kGatewayA, R"({"stat":{"time":"2024-05-01 10:00:30 GMT","rxnb":3,"rxok":3,"rxfw":3,"ackr":50},"rxpk":[)" +
                        dataEntry(0x26000002, 5) + "]}");
    settled("3");

    // The database stops while traffic comes; it is stored when it is back.
    server.stop();
    push(kGatewayA, R"({"rxpk":[)" + dataEntry(0x26000003, 1) + "," + dataEntry(0x26000003, 1, -1) + "]}");
    push(kGatewayB, R"({"stat":{"rxnb":1,"lati":48.5,"long":-2.25},"rxpk":[)" + dataEntry(0x26000003, 1) + "]}");
    server.start();
    settled("4");

    const std::string port = std::to_string(gateway.localPort());
    const Rows want{
        {"b827ebfffe0000a1", "127.0.0.1:" + port, "2", "2024-05-01 10:00:30", "52.12345", "5.54321", "17", "10", "8",
         "8", "1", "1", "50.0", "4", "2", "1", "1", R"({"temp":41.5,"pfrm":"IMST"})", "1", "1"},
        {"b827ebfffe0000b2", "127.0.0.1:" + port, "2", "2024-05-01 10:00:00", "48.50000", "-2.25000",
         DbConnection::kNull, "1", "2", "0", "0", "0", "99.5", "2", "0", "0", "0", DbConnection::kNull, "1", "1"},
    };
    const Rows got = pollUntil([&] { return gatewayRows(); }, [&](const Rows& r) { return r == want; }, 30s);
    EXPECT_EQ(got, want) << program->describe();

    // Traffic: per gateway every reception, per operator every counted frame
    // (a frame heard through A and B is one); the new devices all came
    // through A. Each uplink is 51.456 ms on air (16 bytes at SF7BW125).
    EXPECT_EQ(db->rows("SELECT kind, name, SUM(uplinks), SUM(new_devices), ROUND(SUM(airtime), 6), "
                       "SUM(rssi_count), MIN(rssi_min), MAX(snr_max) FROM quellmere_traffic_hour "
                       "GROUP BY kind, name ORDER BY kind, name"),
              (Rows{{"gateway", "b827ebfffe0000a1", "4", "3", "0.205824", "4", "-57", "9.5"},
                    {"gateway", "b827ebfffe0000b2", "2", "0", "0.102912", "2", "-57", "9.5"},
                    {"network", "The Things Network", "4", "3", "0.205824", "4", "-57", "9.5"}}));
    EXPECT_EQ(db->rows("SELECT datarate, frequency_hz FROM quellmere_datarate_hour r JOIN quellmere_frequency_hour f "
                       "USING (hour, kind, name) WHERE kind = 'network' GROUP BY datarate, frequency_hz"),
              (Rows{{"SF7BW125", "868100000"}}));
    EXPECT_EQ(db->rows("SELECT device_addr, SUM(uplinks) FROM quellmere_device_day GROUP BY device_addr "
                       "ORDER BY device_addr"),
              (Rows{{"26000001", "2"}, {"26000002", "1"}, {"26000003", "1"}}));
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM quellmere_device WHERE first_seen IS NOT NULL"), "3");
}

// A status report with values no column holds (a time in the year 10000,
// bytes that are no UTF-8 in an extension) gives the gateway's row what it
// can hold, and storing goes on.
TEST_F(GatewayHistory, AStatusReportBeyondTheColumnsKeepsWhatFitsAndStoringGoesOn) {
    start();
    push(kGatewayA, "{\"stat\":{\"time\":\"9999-12-31T23:59:59-14:00\",\"rxnb\":4,\"temp\":41.5,"
                    "\"name\":\"\xFF\xFE\"}}");
    std::string entries;
    for (std::uint32_t device = 1; device <= 20; ++device) {
        entries += (entries.empty() ? "" : ",") + dataEntry(0x26100000 + device, 1);
    }
    push(kGatewayA, R"({"rxpk":[)" + entries + "]}");
    settled("20");
    const Rows want{{DbConnection::kNull, "4", R"({"temp":41.5})"}};
    const auto row = [&] { return db->rows("SELECT last_stat_at, rx_received, extras FROM quellmere_gateway"); };
    const Rows got = pollUntil(row, [&](const Rows& r) { return r == want; }, 30s);
    EXPECT_EQ(got, want) << program->describe();
}

// Without the payload: an empty text in the table, nothing of it in the
// journal's files.
TEST_F(GatewayHistory, PayloadIsKeptOutWhenAskedTo) {
    start("[Database]\nstore_payload=no\n");
    push(kGatewayA, R"({"rxpk":[)" + dataEntry(0x26000001, 1) + "]}");
    settled("1");
    EXPECT_EQ(db->rows("SELECT payload FROM devicelog"), (Rows{{""}}));
    for (const auto& file : std::filesystem::directory_iterator(dir.path() / "journal")) {
        EXPECT_EQ(readFile(file.path()).find("c1c2c3"), std::string::npos) << file.path();
    }
}

// What the server refuses in Quellmere's own tables never holds back
// devicelog: a value a history column cannot hold (an operator name longer
// than it was made for, a status time past the year 9999, bytes that are no
// UTF-8; the name in tables made when their name column held 64 characters,
// which the start widens), and a table that refuses every write (a trigger
// stands in for an account or a schema that no longer fits). After each, 50
// new devices are
// stored and the journal's positions pass them; a refused write is set aside,
// counted and named by /health, anything else is in the history.
struct OddInput {
    const char* name;
    std::string datagram;  // a PUSH_DATA's JSON from gateway A
    const char* refusing;  // a table that refuses every insert, or nullptr
    const char* history;   // a query whose count is 1 once the odd input is in the history
    bool oldTables = false;  // the history's tables as an earlier version made them
};
void PrintTo(const OddInput& odd, std::ostream* out) { *out << odd.name; }

class OwnTablesNeverHoldBackStoring : public GatewayHistory, public testing::WithParamInterface<OddInput> {};

TEST_P(OwnTablesNeverHoldBackStoring, FiftyNewDevicesAreStoredAfterTheOddInput) {
    const OddInput& odd = GetParam();
    if (odd.refusing != nullptr || odd.oldTables) {
        // The tables exist once the program has started.
        start();
        stop();
    }
    if (odd.refusing != nullptr) {
        db->exec(std::string("CREATE TRIGGER refuse_all BEFORE INSERT ON ") + odd.refusing +
                 " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'");
    }
    const char* const aggregates[] = {"quellmere_traffic_hour",   "quellmere_traffic_day",
                                      "quellmere_datarate_hour",  "quellmere_datarate_day",
                                      "quellmere_frequency_hour", "quellmere_frequency_day"};
    if (odd.oldTables) {
        for (const char* table : aggregates) {
            db->exec(std::string("ALTER TABLE ") + table +
                     " MODIFY name VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL");
        }
    }
    const std::string http = "127.0.0.1:" + std::to_string(freeTcpPort());
    start("[HTTP]\nlisten=" + http + "\n");
    if (odd.oldTables) {
        for (const char* table : aggregates) {
            EXPECT_NE(program->stdoutText().find(std::string("Upgraded table '") + table + "'"), std::string::npos)
                << program->describe();
        }
    }
    push(kGatewayA, odd.datagram);
    // The history is written 2 s after a batch at the latest: by then the
    // odd input has met the server.
    std::this_thread::sleep_for(3s);
    for (std::uint32_t d = 0; d < 50; ++d) push(kGatewayB, R"({"rxpk":[)" + dataEntry(0x26100000 + d, 1) + "]}");
    const std::string stored = pollUntil(
        [&] { return db->scalar("SELECT COUNT(*) FROM devicelog WHERE device_addr LIKE '261%'"); },
        [](const std::string& s) { return s == "50"; }, 30s);
    ASSERT_EQ(stored, "50") << program->describe();
    // The history follows: its position reaches the journal's.
    EXPECT_EQ(pollUntil([&] { return db->scalar("SELECT history_position = position FROM quellmere_journal"); },
                        [](const std::string& s) { return s == "1"; }, 30s),
              "1");
    EXPECT_EQ(db->scalar("SELECT COUNT(*) FROM quellmere_gateway WHERE gateway_eui = 'b827ebfffe0000b2' AND "
                         "uplinks = 50"),
              "1");

    const std::string metrics = testhttp::get(testhttp::baseUrl(http) + "/metrics").body;
    const testhttp::Reply health = testhttp::get(testhttp::baseUrl(http) + "/health");
    if (odd.refusing != nullptr) {
        const std::string counted =
            std::string("quellmere_database_writes_set_aside_total{table=\"") + odd.refusing + "\"} ";
        const std::size_t at = metrics.find(counted);
        ASSERT_NE(at, std::string::npos) << metrics;
        EXPECT_NE(metrics.compare(at + counted.size(), 2, "0\n"), 0) << metrics.substr(at, 80);
        EXPECT_EQ(health.status, 503);
        EXPECT_NE(health.body.find(std::string("refused a write to ") + odd.refusing + " "), std::string::npos)
            << health.body;
        // Said once, however often it is refused.
        EXPECT_TRUE(program->waitForStdout("The database refused a write to " + std::string(odd.refusing)));
        EXPECT_EQ(countOccurrences(program->stdoutText(), "The database refused a write to"), 1U)
            << program->describe();
    } else {
        EXPECT_EQ(health.status, 200) << health.body;
        EXPECT_EQ(countOccurrences(program->stdoutText(), "The database refused a write to"), 0U)
            << program->describe();
        EXPECT_EQ(db->scalar(odd.history), "1");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Odd, OwnTablesNeverHoldBackStoring,
    testing::Values(
        OddInput{"a long operator name", R"({"rxpk":[)" + dataEntry(0xFC01B001, 1) + "]}", nullptr,
                 "SELECT COUNT(*) FROM quellmere_traffic_hour WHERE name = "
                 "'Institute Digital Engineering at Technical University Wurzburg-Schweinfurt'", true},
        OddInput{"a history table that refuses", R"({"rxpk":[)" + dataEntry(0x26000001, 1) + "]}",
                 "quellmere_traffic_hour", nullptr},
        OddInput{"the device table refuses", R"({"rxpk":[)" + dataEntry(0x26000001, 1) + "]}", "quellmere_device",
                 nullptr}),
    [](const testing::TestParamInfo<OddInput>& param) {
        std::string name;
        for (const char c : std::string(param.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

}  // namespace
