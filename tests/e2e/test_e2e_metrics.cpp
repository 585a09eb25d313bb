// Metrics and health end to end: the real program with [HTTP], scraped by a
// real Prometheus server; its figures against the traffic sent and the rows
// stored, through a database outage, in relay mode, and under hostile HTTP
// clients; its start-up errors, its arguments and its stop.

#include <gtest/gtest.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/command_line.h"
#include "e2e_support.h"
#include "http_client.h"
#include "link/protocol.h"
#include "prometheus_support.h"
#include "slow_clients.h"
#include "udp_endpoint.h"

namespace {

using namespace e2e;
using testhttp::RawConnection;
using testudp::UdpEndpoint;
using Samples = std::map<std::string, double>;

constexpr const char* kReady = "UDP Listener initialized. Waiting for packets...";
constexpr Eui kGatewayA{0xB8, 0x27, 0xEB, 0xFF, 0xFE, 0x00, 0x00, 0x0A};
constexpr Eui kGatewayB{0x00, 0x80, 0x00, 0x00, 0xA0, 0x00, 0x0B, 0x0B};
constexpr const char* kGatewayAText = "b827ebfffe00000a";
constexpr const char* kGatewayBText = "00800000a0000b0b";

std::string httpSection(std::uint16_t port, const std::string& extra = "") {
    return "\n[HTTP]\nlisten=127.0.0.1:" + std::to_string(port) + "\n" + extra;
}

// TCP ports the process listens on: its socket descriptors matched with the
// listening sockets of /proc/net/tcp and tcp6.
std::set<std::uint16_t> listeningPorts(pid_t pid) {
    std::set<std::string> inodes;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(fdDir.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            char target[256] = {};
            const std::string link = fdDir + "/" + entry->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            const std::string text(target, n > 0 ? static_cast<std::size_t>(n) : 0);
            if (text.starts_with("socket:[")) inodes.insert(text.substr(8, text.size() - 9));
        }
        closedir(dir);
    }
    std::set<std::uint16_t> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && inodes.count(inode) > 0) {
                ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
            }
        }
    }
    return ports;
}

// One data uplink of `devAddr`; `stat` 1 or CRC failed.
RxpkEntry dataEntry(std::uint32_t devAddr, std::uint16_t fcnt = 1, int stat = 1) {
    DataFrame frame;
    frame.devAddr = devAddr;
    frame.fcnt = fcnt;
    frame.payload = {0x01, 0x02};
    RxpkEntry entry = rxpk(dataFrame(frame));
    entry.stat = stat;
    return entry;
}

RxpkEntry joinEntry(std::uint64_t devEui) {
    wire::JoinRequest join;
    join.devEui = devEui;
    return rxpk(wire::joinRequest(join));
}

class MetricsE2e : public testing::Test {
protected:
    // Starts the program with `configuration` (config.ini's whole text);
    // returns once it listens.
    void start(const std::string& configuration) {
        dir.writeConfig(configuration);
        program.emplace(dir.path());
        if (!program->waitForStdout(kReady)) throw std::runtime_error("the program did not start" + program->describe());
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(httpPort) + path; }
    std::string scrape() const {
        const testhttp::Reply reply = testhttp::get(url("/metrics"));
        if (reply.status != 200) throw std::runtime_error("/metrics answered " + std::to_string(reply.status) + reply.error);
        EXPECT_EQ(reply.headers.at("content-type"), "text/plain; version=0.0.4; charset=utf-8");
        return reply.body;
    }
    Samples samples() const { return exposedSamples(scrape()); }
    // Polls /metrics until `done` holds for its samples (a scrape that fails
    // meanwhile counts as not done).
    template <typename Done>
    Samples waitForSamples(Done done, Duration timeout = kAnswerTimeout) const {
        return pollUntil(
            [&] {
                const testhttp::Reply reply = testhttp::get(url("/metrics"));
                return reply.status == 200 ? exposedSamples(reply.body) : Samples{};
            },
            [&](const Samples& s) { return !s.empty() && done(s); }, timeout);
    }
    std::pair<long, nlohmann::json> health() const {
        const testhttp::Reply reply = testhttp::get(url("/health"));
        return {reply.status, reply.body.empty() ? nlohmann::json() : nlohmann::json::parse(reply.body)};
    }

    // Sends and expects the answer at once.
    void exchange(const GatewaySocket& gateway, const Bytes& datagram, std::uint8_t answer) {
        const auto reply = gateway.exchange(datagram, 2s);
        ASSERT_TRUE(reply.has_value()) << "unanswered" << program->describe();
        ASSERT_EQ((*reply)[proto::kOffIdentifier], answer);
    }

    UdpPortLock lock;
    WorkDir dir;
    std::optional<ChildProcess> program;
    const std::uint16_t httpPort = freeListeningPort();
};

TEST_F(MetricsE2e, PrometheusSeesExactlyTheTrafficSentAndEveryDashboardQueryAnswers) {
    TestDatabase db("qm_metrics");
    start(configText(ConfigSettings::forDatabase(db.settings(), db.name())) + httpSection(httpPort));
    EXPECT_TRUE(program->waitForStdout("HTTP: /metrics and /health on 127.0.0.1:" + std::to_string(httpPort) + ".", 0ms));
    PrivatePrometheus prometheus({"127.0.0.1:" + std::to_string(httpPort)});

    GatewaySocket a;
    GatewaySocket b;
    DataFrame downlink;
    downlink.mhdr = proto::mhdrOf(proto::kMTypeUnconfirmedDown);
    RxpkEntry undecodable = dataEntry(0x26000001);
    undecodable.data = "!!!!";
    // 11 uplinks of 11 devices: 6 of The Things Network, 2 of Orange, one
    // each of Actility, KPN and an unassigned range; besides them 2 CRC
    // failed, 3 join requests, 1 downlink frame, 1 undecodable entry.
    exchange(a, pushData(kGatewayA, {dataEntry(0x26000010), dataEntry(0x26000011), dataEntry(0x26000012),
                                     dataEntry(0x26000013, 1, proto::kStatCrcFailed),
                                     dataEntry(0x26000014, 1, proto::kStatCrcFailed), joinEntry(1)},
                         0x0101),
             proto::kPushAck);
    exchange(a, pushData(kGatewayA, {dataEntry(0x26000020), dataEntry(0x26000021), dataEntry(0x1E000001),
                                     dataEntry(0x1E000002), joinEntry(2), joinEntry(3), rxpk(dataFrame(downlink))},
                         0x0102),
             proto::kPushAck);
    exchange(a, pushData(kGatewayA, {dataEntry(0x04000001), dataEntry(0x0A000001), dataEntry(0x14000001), undecodable},
                         0x0103),
             proto::kPushAck);
    exchange(b, pushDataJson(kGatewayB, R"({"stat":{"time":"2024-05-01 10:00:00 GMT","rxnb":4,"rxok":3}})", 0x0201),
             proto::kPushAck);
    exchange(b, pushData(kGatewayB, {dataEntry(0x26000030)}, 0x0202), proto::kPushAck);
    exchange(b, pushDataJson(kGatewayB, R"({"rxpk":[{"data":)", 0x0203), proto::kPushAck);  // malformed
    exchange(a, pullData(kGatewayA, 0x0301), proto::kPullAck);
    exchange(a, pullData(kGatewayA, 0x0302), proto::kPullAck);
    exchange(b, pullData(kGatewayB, 0x0303), proto::kPullAck);
    b.send(header(2, 0x0401, proto::kTxAck, kGatewayB));
    a.send(Bytes{2, 0x05, 0x01});                              // too short: other, malformed
    a.send(header(2, 0x0402, 0x7F, kGatewayA));                // unknown identifier: other, malformed
    exchange(a, pullData(kGatewayA, 0x0304), proto::kPullAck);  // handled after all of them

    const auto stored = pollUntil([&] { return db.scalar("SELECT COALESCE(SUM(packet_counter), 0) FROM devicelog"); },
                                  [](const std::string& s) { return s == "11"; });
    ASSERT_EQ(stored, "11");

    const std::map<std::string, double> expected{
        {R"(quellmere_datagrams_received_total{type="push_data"})", 6},
        {R"(quellmere_datagrams_received_total{type="pull_data"})", 4},
        {R"(quellmere_datagrams_received_total{type="tx_ack"})", 1},
        {R"(quellmere_datagrams_received_total{type="other"})", 2},
        {R"(quellmere_acks_sent_total{type="push_ack"})", 6},
        {R"(quellmere_acks_sent_total{type="pull_ack"})", 4},
        {R"(quellmere_datagrams_dropped_total{reason="malformed"})", 3},
        {R"(quellmere_datagrams_dropped_total{reason="kernel"})", 0},
        {R"(quellmere_datagrams_dropped_total{reason="not_decoded"})", 0},
        {R"(quellmere_datagrams_dropped_total{reason="not_from_upstream"})", 0},
        {"quellmere_uplinks_decoded_total", 11},
        {R"(quellmere_entries_skipped_total{reason="crc_failed"})", 2},
        {R"(quellmere_entries_skipped_total{reason="join_request"})", 3},
        {R"(quellmere_entries_skipped_total{reason="not_data_uplink"})", 1},
        {R"(quellmere_entries_skipped_total{reason="undecodable"})", 1},
        {R"(quellmere_uplinks_by_network_total{network="The Things Network"})", 6},
        {R"(quellmere_uplinks_by_network_total{network="Orange"})", 2},
        {R"(quellmere_uplinks_by_network_total{network="Actility"})", 1},
        {R"(quellmere_uplinks_by_network_total{network="KPN"})", 1},
        {R"(quellmere_uplinks_by_network_total{network="unassigned"})", 1},
        {"count(quellmere_uplinks_by_network_total)", 5},
        {"quellmere_uplinks_stored_total", 11},
        {R"(quellmere_uplinks_dropped_total{reason="journal_full"})", 0},
        {R"(quellmere_uplinks_dropped_total{reason="queue_full"})", 0},
        {"quellmere_journal_backlog_uplinks", 0},
        {"quellmere_database_up", 1},
        {"quellmere_database_errors_total", 0},
        {"quellmere_gateways_seen", 2},
        {"count(quellmere_gateway_last_seen_timestamp_seconds)", 2},
        {R"(count(quellmere_gateway_last_seen_timestamp_seconds{gateway=")" + std::string(kGatewayAText) + R"("}))", 1},
        {R"(count(quellmere_gateway_last_seen_timestamp_seconds{gateway=")" + std::string(kGatewayBText) + R"("}))", 1},
        {R"(quellmere_relay_datagrams_total{direction="up"})", 0},
        {"quellmere_relay_gateways", 0},
        {R"(quellmere_build_info{version=")" QUELLMERE_VERSION R"("})", 1},
    };
    for (const auto& [query, value] : expected) {
        const std::optional<double> seen = prometheus.waitForValue(query, value, 20s);
        EXPECT_EQ(seen, std::optional<double>(value)) << query;
    }
    // Batches and their times: at least one, at most one per uplink.
    const std::optional<double> batches = prometheus.value("quellmere_database_batch_seconds_count");
    ASSERT_TRUE(batches.has_value());
    EXPECT_GE(*batches, 1);
    EXPECT_LE(*batches, 11);
    EXPECT_EQ(prometheus.value(R"(quellmere_database_batch_seconds_bucket{le="+Inf"})"), batches);
    // Every stored uplink's time from reception to commit, well within a minute.
    EXPECT_EQ(prometheus.value("quellmere_store_delay_seconds_count"), std::optional<double>(11));
    EXPECT_EQ(prometheus.value(R"(quellmere_store_delay_seconds_bucket{le="60"})"), std::optional<double>(11));
    const std::optional<double> lastSeenA = prometheus.value(
        R"(quellmere_gateway_last_seen_timestamp_seconds{gateway=")" + std::string(kGatewayAText) + R"("})");
    ASSERT_TRUE(lastSeenA.has_value());
    EXPECT_NEAR(*lastSeenA, static_cast<double>(std::time(nullptr)), 60);
    const std::optional<double> started = prometheus.value("process_start_time_seconds");
    ASSERT_TRUE(started.has_value());
    EXPECT_NEAR(*started, static_cast<double>(std::time(nullptr)), 120);
    for (const char* positive : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                                 "process_max_fds", "process_virtual_memory_bytes"}) {
        const std::optional<double> v = prometheus.value(positive);
        EXPECT_TRUE(v && *v > 0) << positive;
    }

    // The exposition passes promtool's checks, lint included.
    const std::string exposition = scrape();
    const PromtoolResult check = promtoolCheckMetrics(exposition);
    EXPECT_EQ(check.status, 0) << check.output << "\n" << exposition;
    EXPECT_EQ(check.output, "");

    // Every query of the Grafana dashboard, its variables set to "all",
    // answers with data; so do the variables' own queries.
    std::ifstream file(QUELLMERE_SOURCE_DIR "/contrib/grafana/quellmere.json");
    ASSERT_TRUE(file) << "contrib/grafana/quellmere.json";
    const nlohmann::json dashboard = nlohmann::json::parse(file);
    const auto substituted = [](std::string expr) {
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {"$__rate_interval", "1m"}, {"$job", ".*"}, {"$instance", ".*"}}) {
            for (std::size_t at = expr.find(from); at != std::string::npos; at = expr.find(from, at + to.size())) {
                expr.replace(at, from.size(), to);
            }
        }
        return expr;
    };
    std::size_t queries = 0;
    for (const nlohmann::json& panel : dashboard.at("panels")) {
        for (const nlohmann::json& target : panel.at("targets")) {
            const std::string expr = substituted(target.at("expr").get<std::string>());
            const nlohmann::json data = prometheus.query(expr);
            EXPECT_FALSE(data.at("result").empty()) << panel.at("title") << ": " << expr;
            ++queries;
        }
    }
    EXPECT_GE(queries, 10U);
    for (const nlohmann::json& variable : dashboard.at("templating").at("list")) {
        // label_values(SELECTOR, LABEL): the series of SELECTOR, by LABEL.
        const std::string definition = substituted(variable.at("definition").get<std::string>());
        const std::size_t open = definition.find('(');
        const std::size_t comma = definition.rfind(',');
        ASSERT_TRUE(definition.starts_with("label_values(") && comma != std::string::npos) << definition;
        const std::string selector = definition.substr(open + 1, comma - open - 1);
        const std::string label = definition.substr(comma + 2, definition.size() - comma - 3);
        EXPECT_FALSE(prometheus.query("count by (" + label + ") (" + selector + ")").at("result").empty())
            << definition;
    }

    const auto [status, body] = health();
    EXPECT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body.at("status"), "ok");
    EXPECT_EQ(body.at("receive_loop"), "running");
    EXPECT_EQ(body.at("database").at("reachable"), true);
    EXPECT_EQ(body.at("journal").at("backlog_uplinks"), 0);
    EXPECT_EQ(body.at("gateways_seen"), 2);
    EXPECT_GE(body.at("uptime_seconds").get<int>(), 0);
}

// Through an outage of the database: database_up falls to 0, the backlog
// holds every uplink answered meanwhile, /health says why it is unhealthy;
// once the database is back everything is stored and the counters agree
// with the table.
TEST_F(MetricsE2e, FollowTheDatabaseThroughAnOutage) {
    PrivateMariaDb server;
    server.start();
    TestDatabase db(server.settings(), uniqueName("qm_outage"));
    start(configText(ConfigSettings::forDatabase(server.settings(), db.name())) +
          "\n[Journal]\nmax_size_mib=1\n" + httpSection(httpPort, "health_db_down_seconds=2\n"));
    auto [status, body] = health();
    EXPECT_EQ(status, 200) << body.dump();

    server.stop();
    constexpr std::uint32_t kUplinks = 5000;
    constexpr std::uint32_t kDevices = 100;
    GatewaySocket gateway;
    for (std::uint32_t n = 0; n < kUplinks;) {
        std::vector<RxpkEntry> entries;
        for (; entries.size() < 10; ++n) entries.push_back(dataEntry(0x26100000 + n % kDevices, static_cast<std::uint16_t>(n / kDevices + 1)));
        exchange(gateway, pushData(kGatewayA, entries, static_cast<std::uint16_t>(n)), proto::kPushAck);
    }
    const Samples down = waitForSamples([](const Samples& s) {
        return s.at("quellmere_database_up") == 0 && s.at("quellmere_journal_backlog_uplinks") == kUplinks;
    });
    EXPECT_EQ(down.at("quellmere_database_up"), 0);
    EXPECT_EQ(down.at("quellmere_journal_backlog_uplinks"), kUplinks);
    EXPECT_GE(down.at("quellmere_database_errors_total"), 1);
    EXPECT_EQ(down.at("quellmere_uplinks_stored_total"), 0);
    // The backlog has passed half of the 1 MiB limit: unbounded growth.
    EXPECT_GT(down.at("quellmere_journal_bytes"), down.at("quellmere_journal_limit_bytes") / 2);
    EXPECT_EQ(down.at("quellmere_journal_limit_bytes"), 1024 * 1024);

    const auto unhealthy = pollUntil([&] { return health(); }, [](const auto& h) {
        return h.first == 503 && h.second.at("reasons").size() == 2;
    });
    ASSERT_EQ(unhealthy.first, 503) << unhealthy.second.dump();
    EXPECT_EQ(unhealthy.second.at("status"), "unhealthy");
    EXPECT_EQ(unhealthy.second.at("database").at("reachable"), false);
    EXPECT_GT(unhealthy.second.at("database").at("unreachable_seconds").get<int>(), 2);
    EXPECT_EQ(unhealthy.second.at("journal").at("backlog_uplinks"), kUplinks);
    const std::string reasons = unhealthy.second.at("reasons").dump();
    EXPECT_NE(reasons.find("the database has been unreachable for "), std::string::npos) << reasons;
    EXPECT_NE(reasons.find("(limit 2 s)"), std::string::npos) << reasons;
    EXPECT_NE(reasons.find("% of its size limit (5000 uplinks wait for the database)"), std::string::npos) << reasons;

    server.start();
    const Samples back = waitForSamples(
        [](const Samples& s) {
            return s.at("quellmere_database_up") == 1 && s.at("quellmere_journal_backlog_uplinks") == 0 &&
                   s.at("quellmere_uplinks_stored_total") == kUplinks;
        },
        60s);
    EXPECT_EQ(back.at("quellmere_uplinks_stored_total"), kUplinks);
    EXPECT_EQ(back.at("quellmere_uplinks_decoded_total"), kUplinks);
    EXPECT_EQ(back.at("quellmere_journal_backlog_uplinks"), 0);
    EXPECT_EQ(db.scalar("SELECT SUM(packet_counter) FROM devicelog"), std::to_string(kUplinks));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM devicelog"), std::to_string(kDevices));
    // The journal lets go of the backlog once its history is written too,
    // a moment after the rows.
    std::tie(status, body) = pollUntil([&] { return health(); }, [](const auto& h) { return h.first == 200; });
    EXPECT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body.at("database").at("reachable"), true);
}

// Unknown paths, wrong methods, oversized and slow requests and a crowd of
// connections get their HTTP errors (or are closed past the limit) while
// every datagram is answered at once and every uplink is stored; the server
// answers normally afterwards.
TEST_F(MetricsE2e, HostileHttpClientsGetTheirErrorsAndNeverDisturbTheGatewayLink) {
    TestDatabase db("qm_hostile");
    start(configText(ConfigSettings::forDatabase(db.settings(), db.name())) + httpSection(httpPort));

    struct Case {
        const char* method;
        const char* path;
        std::vector<std::string> headers;
        long status;
    };
    const std::vector<Case> cases{
        {"GET", "/no-such-file", {}, 404},
        {"POST", "/", {}, 405},
        {"GET", "/metrics/x", {}, 404},
        {"POST", "/metrics", {}, 405},
        {"DELETE", "/health", {}, 405},
        {"GET", "/metrics", {"X-Big: " + std::string(64 * 1024, 'x')}, 431},
        {"HEAD", "/metrics", {}, 200},
    };
    for (const Case& c : cases) {
        const testhttp::Reply reply = testhttp::request(c.method, url(c.path), 10s, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << reply.error;
    }

    std::atomic<bool> done{false};
    std::vector<std::thread> hostile;
    // Slow clients that send half a request and wait.
    hostile.emplace_back([&] {
        std::vector<std::unique_ptr<RawConnection>> slow;
        for (int i = 0; i < 16; ++i) {
            slow.push_back(std::make_unique<RawConnection>("127.0.0.1", httpPort));
            slow.back()->send("GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: ");
        }
        while (!done.load()) std::this_thread::sleep_for(50ms);
    });
    // Crowds of connections at once, opened and dropped again and again.
    hostile.emplace_back([&] {
        while (!done.load()) {
            std::vector<std::unique_ptr<RawConnection>> crowd;
            for (int i = 0; i < 200; ++i) crowd.push_back(std::make_unique<RawConnection>("127.0.0.1", httpPort));
            std::this_thread::sleep_for(100ms);
        }
    });
    // Unknown paths and oversized requests, back to back.
    hostile.emplace_back([&] {
        while (!done.load()) {
            testhttp::request("GET", url("/nothing-here"), 2s);
            testhttp::request("GET", url("/metrics"), 2s, {"X-Big: " + std::string(64 * 1024, 'y')});
        }
    });

    GatewaySocket gateway;
    constexpr std::uint16_t kUplinks = 300;
    Duration slowest{0};
    for (std::uint16_t n = 0; n < kUplinks; ++n) {
        const auto sent = std::chrono::steady_clock::now();
        exchange(gateway, pushData(kGatewayA, {dataEntry(0x26200000U + n)}, n), proto::kPushAck);
        slowest = std::max(slowest, std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - sent));
        std::this_thread::sleep_for(5ms);
    }
    done.store(true);
    for (std::thread& t : hostile) t.join();
    EXPECT_LT(slowest, 100ms);
    EXPECT_EQ(pollUntil([&] { return db.scalar("SELECT COUNT(*) FROM devicelog"); },
                        [](const std::string& s) { return s == "300"; }),
              "300");
    // The slow clients are gone, and the server serves again.
    const Samples after = waitForSamples([](const Samples& s) { return s.at("quellmere_uplinks_stored_total") == kUplinks; });
    EXPECT_EQ(after.at(R"(quellmere_acks_sent_total{type="push_ack"})"), kUplinks);
    EXPECT_TRUE(program->running());
}

// A hundred clients from two addresses that send their requests a byte a
// second (so that no idle timeout ends them) and connect again whenever they
// are closed take no place from others: /health and /metrics asked from a
// third address are answered within a second all along, also after the slow
// clients have been cut off at the request deadline (10 s) and come back,
// and every gateway's datagram is answered at once.
TEST_F(MetricsE2e, SlowClientsFromTwoAddressesLeaveHealthAndMetricsAnswering) {
    TestDatabase db("qm_slow_clients");
    start(configText(ConfigSettings::forDatabase(db.settings(), db.name())) + httpSection(httpPort));
    slowhttp::SlowClients::Options slowOptions;
    slowOptions.port = httpPort;
    slowOptions.sources = {"127.0.0.2", "127.0.0.3"};
    slowOptions.perAddress = 50;
    slowOptions.interval = 1s;
    slowhttp::SlowClients slow(slowOptions);
    std::this_thread::sleep_for(2s);  // all of them have connected (spread over the first second)

    GatewaySocket gateway;
    std::vector<std::string> failures;
    int asked = 0;
    Duration slowestAck{0};
    const auto until = std::chrono::steady_clock::now() + 14s;
    for (std::uint16_t n = 0; std::chrono::steady_clock::now() < until; ++n) {
        for (const char* path : {"/health", "/metrics"}) {
            const auto sent = std::chrono::steady_clock::now();
            const testhttp::Reply reply = testhttp::get(url(path), 5s, "127.0.0.4");
            const auto took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - sent);
            ++asked;
            if (reply.status != 200 || took > 1s) {
                failures.push_back(std::string(path) + ": " + std::to_string(reply.status) + " " + reply.error + " after " +
                                   std::to_string(took.count()) + " ms");
            }
        }
        const auto sent = std::chrono::steady_clock::now();
        exchange(gateway, pushData(kGatewayA, {dataEntry(0x26300000U + n)}, n), proto::kPushAck);
        slowestAck = std::max(slowestAck, std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - sent));
        std::this_thread::sleep_for(200ms);
    }
    const slowhttp::SlowClients::Figures figures = slow.figures();
    slow.stop();
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << asked << " requests failed, the first: "
                                  << (failures.empty() ? "" : failures.front());
    EXPECT_LT(slowestAck, 100ms);
    // The slow clients held what they could, and were cut off at the deadline.
    EXPECT_GE(figures.opened, 100u);
    EXPECT_GT(figures.longestKeptMs, 9000u);
    EXPECT_LT(figures.longestKeptMs, 12000u);
    EXPECT_TRUE(program->running());
}

// The kernel's drops: while the program is frozen its receive buffer fills
// and the kernel drops the rest; every datagram sent is then either counted
// as received or as dropped by the kernel, and the count is the one the
// program's own log line gives.
TEST_F(MetricsE2e, EveryDatagramIsReceivedOrCountedAsAKernelDrop) {
    TestDatabase db("qm_kernel_drops");
    start(configText(ConfigSettings::forDatabase(db.settings(), db.name())) + httpSection(httpPort));
    GatewaySocket gateway;
    constexpr int kSent = 40000;  // far more than an 8 MiB receive buffer holds
    ASSERT_EQ(::kill(program->pid(), SIGSTOP), 0);
    for (int i = 0; i < kSent; ++i) gateway.send(pullData(kGatewayA, static_cast<std::uint16_t>(i)));
    ASSERT_EQ(::kill(program->pid(), SIGCONT), 0);
    // A datagram read after the drops carries their count: the last exchange.
    for (int i = 0; i < 3; ++i) {
        gateway.send(pullData(kGatewayB, 0x7000));
        std::this_thread::sleep_for(200ms);
    }
    const Samples s = waitForSamples([](const Samples& x) {
        return x.at(R"(quellmere_datagrams_received_total{type="pull_data"})") +
                   x.at(R"(quellmere_datagrams_dropped_total{reason="kernel"})") ==
               kSent + 3;
    });
    const double kernel = s.at(R"(quellmere_datagrams_dropped_total{reason="kernel"})");
    EXPECT_GT(kernel, 0);
    EXPECT_EQ(s.at(R"(quellmere_datagrams_received_total{type="pull_data"})") + kernel, kSent + 3);
    EXPECT_TRUE(program->waitForStdout("(" + std::to_string(static_cast<long>(kernel)) + " in all)", 5s))
        << program->describe();
}

// Relay mode: the relay thread counts the datagrams it passes on both ways
// and drops; the program sends no answers of its own.
TEST_F(MetricsE2e, RelayModeCountsWhatItPassesOn) {
    TestDatabase db("qm_metrics_relay");
    UdpEndpoint upstream;
    start(configText(ConfigSettings::forDatabase(db.settings(), db.name())) + "\n[Relay]\nhost=127.0.0.1\nport=" +
          std::to_string(upstream.port()) + "\n" + httpSection(httpPort));
    UdpEndpoint gateway;
    const Bytes push = pushData(kGatewayA, {dataEntry(0x26300001)}, 0x1111);
    for (const Bytes& datagram : {push, pullData(kGatewayA, 0x2222), header(2, 0x3333, proto::kTxAck, kGatewayA)}) {
        gateway.sendTo(kGatewayPort, datagram);
        ASSERT_TRUE(upstream.receive(kAnswerTimeout).has_value()) << program->describe();
    }
    // The network server answers the PUSH_DATA; a stranger sends to the
    // gateway's upstream socket too.
    gateway.sendTo(kGatewayPort, pullData(kGatewayA, 0x4444));
    const auto fromGateway = upstream.receive(kAnswerTimeout);
    ASSERT_TRUE(fromGateway.has_value());
    upstream.sendTo(fromGateway->port, wire::ackFor(push));
    ASSERT_TRUE(gateway.receive(kAnswerTimeout).has_value());
    UdpEndpoint stranger;
    stranger.sendTo(fromGateway->port, Bytes{2, 0, 0, proto::kPullAck});

    const Samples s = waitForSamples([](const Samples& x) {
        return x.at(R"(quellmere_datagrams_dropped_total{reason="not_from_upstream"})") == 1 &&
               x.at("quellmere_uplinks_stored_total") == 1;
    });
    EXPECT_EQ(s.at(R"(quellmere_relay_datagrams_total{direction="up"})"), 4);
    EXPECT_EQ(s.at(R"(quellmere_relay_datagrams_total{direction="down"})"), 1);
    EXPECT_EQ(s.at("quellmere_relay_failed_total"), 0);
    EXPECT_EQ(s.at("quellmere_relay_gateways"), 1);
    EXPECT_EQ(s.at(R"(quellmere_relay_gateways_evicted_total{reason="table_full"})"), 0);
    EXPECT_EQ(s.at(R"(quellmere_relay_gateways_evicted_total{reason="address_full"})"), 0);
    EXPECT_EQ(s.at(R"(quellmere_datagrams_received_total{type="push_data"})"), 1);
    EXPECT_EQ(s.at(R"(quellmere_datagrams_received_total{type="pull_data"})"), 2);
    EXPECT_EQ(s.at(R"(quellmere_datagrams_received_total{type="tx_ack"})"), 1);
    EXPECT_EQ(s.at(R"(quellmere_acks_sent_total{type="push_ack"})"), 0);
    EXPECT_EQ(s.at(R"(quellmere_acks_sent_total{type="pull_ack"})"), 0);
    EXPECT_EQ(s.at("quellmere_uplinks_decoded_total"), 1);
    EXPECT_EQ(s.at(R"(quellmere_uplinks_by_network_total{network="The Things Network"})"), 1);
    const Samples seen = waitForSamples([](const Samples& x) { return x.at("quellmere_gateways_seen") == 1; });
    EXPECT_EQ(seen.count(R"(quellmere_gateway_last_seen_timestamp_seconds{gateway=")" + std::string(kGatewayAText) +
                         R"("})"),
              1U);
}

// The [HTTP] section's errors end the start-up with one line on standard
// error, as the other settings do; without the section nothing listens.
TEST_F(MetricsE2e, StartUpErrorsOfTheHttpSectionAndNoServerWithoutIt) {
    TestDatabase db("qm_http_settings");
    const std::string base = configText(ConfigSettings::forDatabase(db.settings(), db.name()));
    // A port another program listens on.
    const std::uint16_t taken = freeListeningPort();
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(taken);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    struct Case {
        std::string section;
        std::string message;
    };
    const std::vector<Case> cases{
        {"[HTTP]\nlisten=localhost:9170\n",
         "Initialization error: Invalid [HTTP] listen value 'localhost:9170': 'localhost' is no IPv4 address (names "
         "are not taken; IPv6 stands in brackets)"},
        {"[HTTP]\nlisten=127.0.0.1:70000\n",
         "Initialization error: Invalid [HTTP] listen value '127.0.0.1:70000': port out of range (1 to 65535)"},
        {"[HTTP]\nlisten=::1:9170\n",
         "Initialization error: Invalid [HTTP] listen value '::1:9170': an IPv6 address must stand in brackets, "
         "such as [::1]:9170"},
        {"[HTTP]\nhealth_db_down_seconds=30\n", "Initialization error: Missing or empty value for key: listen"},
        {"[HTTP]\nlisten=127.0.0.1:9170\nhealth_db_down_seconds=0\n",
         "Initialization error: health_db_down_seconds must be at least 1"},
        {"[HTTP]\nlisten=127.0.0.1:" + std::to_string(taken) + "\n",
         "Initialization error: cannot listen on 127.0.0.1:" + std::to_string(taken) +
             " ([HTTP] listen): Address already in use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        dir.writeConfig(base + "\n" + c.section);
        ChildProcess failing(dir.path());
        EXPECT_EQ(failing.waitForExit(), std::optional<int>(1)) << failing.describe();
        EXPECT_EQ(failing.stderrText(), c.message + "\n");
        EXPECT_EQ(failing.stdoutText().find("Quellmere V"), std::string::npos) << failing.describe();
    }
    ::close(holder);

    start(base);
    EXPECT_EQ(listeningPorts(program->pid()), std::set<std::uint16_t>{});
    EXPECT_EQ(program->stdoutText().find("HTTP"), std::string::npos);
}

// --version prints the version; an argument it does not know gets its reason,
// the usage and status 2; neither reads config.ini.
TEST_F(MetricsE2e, VersionAndArguments) {
    struct Case {
        std::string arguments;
        int status;
        std::string out;
        std::string err;
    };
    const std::string usage = commandLineUsage();
    const std::vector<Case> cases{
        {"--version", 0, "Quellmere " QUELLMERE_VERSION "\n", ""},
        {"--help", 2, "", "quellmere: unknown argument '--help'\n" + usage},
        {"-v", 2, "", "quellmere: unknown argument '-v'\n" + usage},
        {"--version extra", 2, "", ""},
        {"config.ini", 2, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        dir.writeFile("run.sh", "#!/bin/sh\nexec '" + quellmereBinary() + "' " + c.arguments + "\n");
        ::chmod((dir.path() / "run.sh").c_str(), 0700);
        ChildProcess run(dir.path(), (dir.path() / "run.sh").string());
        EXPECT_EQ(run.waitForExit(), std::optional<int>(c.status));
        EXPECT_EQ(run.stdoutText(), c.out);
        if (c.status == 0 || !c.err.empty()) {
            EXPECT_EQ(run.stderrText(), c.err);
        } else {
            // Its own reason, then the usage.
            EXPECT_TRUE(run.stderrText().starts_with("quellmere: ")) << run.stderrText();
            EXPECT_TRUE(run.stderrText().ends_with(usage)) << run.stderrText();
        }
    }
}

// A stop signal ends the program cleanly while HTTP clients are connected:
// a slow one, a kept-alive one; /health says "stopping" while the writer
// finishes.
TEST_F(MetricsE2e, StopsCleanlyWithClientsConnected) {
    TestDatabase db("qm_http_stop");
    start(configText(ConfigSettings::forDatabase(db.settings(), db.name())) + httpSection(httpPort));
    EXPECT_EQ(listeningPorts(program->pid()), std::set<std::uint16_t>{httpPort});
    RawConnection slow("127.0.0.1", httpPort);
    slow.send("GET /metrics HTTP/1.1\r\nHost: x\r\n");
    RawConnection kept("127.0.0.1", httpPort);
    kept.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(kept.receiveAll(1s).starts_with("HTTP/1.1 200"));

    const auto start = std::chrono::steady_clock::now();
    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(program->waitForExit(10s), std::optional<int>(0)) << program->describe();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    EXPECT_NE(program->stdoutText().find("Stopped: 0 uplinks stored, 0 left in the journal."), std::string::npos)
        << program->describe();
    bool closed = false;
    slow.receiveAll(2s, &closed);
    EXPECT_TRUE(closed);
}

}  // namespace
