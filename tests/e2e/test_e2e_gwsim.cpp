// The gateway simulator drives the real program: every datagram is answered
// and the device log ends up holding exactly what the simulator says it sent.

#include <gtest/gtest.h>
#include <sys/stat.h>


#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "udp_endpoint.h"

namespace {

using namespace std::chrono_literals;

struct SimCase {
    const char* name;
    std::string args;
    bool expectCrcAndJoin;
};

void PrintTo(const SimCase& c, std::ostream* out) { *out << c.name << ": " << c.args; }

// key=value lines of the simulator's --kv output.
std::map<std::string, std::string> keyValues(const std::string& text) {
    std::map<std::string, std::string> kv;
    for (const std::string& line : e2e::splitLines(text)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos && line.find(' ') == std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

// device_addr -> "packet_counter fcnt network", from the expectation file or the table.
using DeviceRows = std::map<std::string, std::string>;

DeviceRows expectationRows(const std::string& text) {
    DeviceRows rows;
    for (const std::string& line : e2e::splitLines(text)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string addr, counter, fcnt, network;
        std::getline(in, addr, '\t');
        std::getline(in, counter, '\t');
        std::getline(in, fcnt, '\t');
        std::getline(in, network);
        rows[addr] = counter + " " + fcnt + " " + network;
    }
    return rows;
}

class GwsimDrivesQuellmere : public ::testing::TestWithParam<SimCase> {};

TEST_P(GwsimDrivesQuellmere, RowsMatchWhatWasSent) {
    e2e::UdpPortLock lock;
    e2e::TestDatabase db("qm_gwsim");
    e2e::WorkDir programDir;
    programDir.writeConfig(e2e::ConfigSettings::forDatabase(db.settings(), db.name(), 2));
    e2e::ChildProcess program(programDir.path());
    ASSERT_TRUE(program.waitForStdout("UDP Listener initialized. Waiting for packets..."))
        << "the program did not start" << program.describe();
    e2e::GatewaySocket probe;

    e2e::WorkDir simDir;
    simDir.writeFile("run-gwsim.sh", "#!/bin/sh\nexec '" QUELLMERE_GWSIM "' " + GetParam().args +
                                         " --kv --expect expect.tsv\n");
    ASSERT_EQ(::chmod((simDir.path() / "run-gwsim.sh").c_str(), 0700), 0);
    e2e::ChildProcess sim(simDir.path(), (simDir.path() / "run-gwsim.sh").string());
    const std::optional<int> simExit = sim.waitForExit(180s);
    ASSERT_TRUE(simExit.has_value()) << sim.describe();
    EXPECT_EQ(*simExit, 0) << sim.describe();

    const auto kv = keyValues(sim.stdoutText());
    for (const char* key : {"sent_datagrams", "sent_push", "sent_pull", "sent_uplinks", "sent_crc_failed", "sent_join",
                            "answered", "missing", "wrong", "latency_p50_us", "latency_p99_us", "latency_max_us",
                            "elapsed_s", "achieved_rate", "send_elapsed_s", "send_rate", "largest_datagram_bytes"}) {
        EXPECT_TRUE(kv.count(key)) << key << sim.describe();
    }
    EXPECT_EQ(kv.at("missing"), "0");
    EXPECT_EQ(kv.at("wrong"), "0");
    EXPECT_EQ(kv.at("answered"), kv.at("sent_datagrams"));
    EXPECT_EQ(std::stoull(kv.at("sent_push")) + std::stoull(kv.at("sent_pull")), std::stoull(kv.at("sent_datagrams")));
    EXPECT_GT(std::stoull(kv.at("sent_pull")), 0U);
    if (GetParam().expectCrcAndJoin) {
        EXPECT_GT(std::stoull(kv.at("sent_crc_failed")), 0U);
        EXPECT_GT(std::stoull(kv.at("sent_join")), 0U);
    }

    ASSERT_TRUE(probe.sync()) << program.describe();
    ASSERT_TRUE(program.running()) << program.describe();

    // Answers go out before uplinks are stored: the rows follow.
    const DeviceRows expected = expectationRows(e2e::readFile(simDir.path() / "expect.tsv"));
    ASSERT_FALSE(expected.empty()) << sim.describe();
    const auto storedRows = [&] {
        DeviceRows stored;
        for (const auto& row : db.rows("SELECT device_addr, packet_counter, fcnt, network, dir FROM devicelog")) {
            EXPECT_TRUE(stored.emplace(row[0], row[1] + " " + row[2] + " " + row[3]).second)
                << "more than one row for device " << row[0];
            EXPECT_EQ(row[4], "up");
        }
        return stored;
    };
    EXPECT_EQ(e2e::pollUntil(storedRows, [&](const DeviceRows& stored) { return stored == expected; }), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, GwsimDrivesQuellmere,
    ::testing::Values(
        // Closed loop: duplicates over several gateways, bundles, CRC-failed
        // entries, confirmed uplinks and join requests; 12 devices cover all
        // six operators.
        SimCase{"ClosedLoopMixed",
                "--gateways 3 --devices 12 --count 240 --dup 2 --bundle 3 --crc-fail-every 7 --join-every 11 "
                "--confirmed-every 5 --seed 42",
                true},
        // Open loop with FCnts that wrap past 65535 and a device set of its own.
        SimCase{"OpenLoopFcntWrap",
                "--gateways 2 --devices 7 --device-offset 1000 --fcnt-start 65530 --count 140 --bundle 4 "
                "--rate 1000 --crc-fail-every 9 --join-every 13 --seed 7",
                true},
        // Sending for a time instead of a count.
        SimCase{"ClosedLoopForADuration", "--gateways 2 --devices 30 --duration 1.5 --pull-interval 0.5 --seed 3", false},
        // One datagram of ~64 KiB holding 2030 entries of the data key alone,
        // from gateways numbered from 5, with the latency log written.
        SimCase{"MinimalEntriesFullDatagram",
                "--gateways 2 --gateway-offset 5 --devices 2030 --count 2030 --bundle 2030 --minimal-entries "
                "--latency-log latency.tsv --seed 5",
                false}),
    [](const auto& param) { return std::string(param.param.name); });

// The simulator's status reports, as a forwarder's: the gateway table gets
// each gateway's position around --place, and counts (summed over the
// reports, the last one sent at the end of the run) that add up to what the
// program itself counted of each gateway.
TEST(GwsimStatusReports, FillTheGatewayTableWithPositionsAndConsistentCounts) {
    e2e::UdpPortLock lock;
    e2e::TestDatabase db("qm_gwsim_stat");
    e2e::WorkDir programDir;
    programDir.writeConfig(e2e::ConfigSettings::forDatabase(db.settings(), db.name(), 2));
    e2e::ChildProcess program(programDir.path());
    ASSERT_TRUE(program.waitForStdout("UDP Listener initialized. Waiting for packets..."))
        << "the program did not start" << program.describe();
    e2e::GatewaySocket probe;

    e2e::WorkDir simDir;
    simDir.writeFile("run-gwsim.sh", "#!/bin/sh\nexec '" QUELLMERE_GWSIM
                                     "' --gateways 3 --devices 20 --duration 2.2 --rate 200 --crc-fail-every 5 "
                                     "--stat-interval 0.5 --place 47.3769,8.5417 --spread-km 2 --seed 9 --kv\n");
    ASSERT_EQ(::chmod((simDir.path() / "run-gwsim.sh").c_str(), 0700), 0);
    e2e::ChildProcess sim(simDir.path(), (simDir.path() / "run-gwsim.sh").string());
    const std::optional<int> simExit = sim.waitForExit(60s);
    ASSERT_TRUE(simExit.has_value()) << sim.describe();
    EXPECT_EQ(*simExit, 0) << sim.describe();
    ASSERT_TRUE(probe.sync()) << program.describe();

    const auto reported = [&] {
        return db.rows(
            "SELECT gateway_eui, latitude, longitude, altitude, rx_received, rx_ok, rx_forwarded, ack_ratio, "
            "uplinks + crc_failed + join_requests + other_entries, crc_failed, last_stat_at IS NOT NULL "
            "FROM quellmere_gateway WHERE gateway_eui LIKE 'b827ebfffe51%' ORDER BY gateway_eui");
    };
    const auto rows = e2e::pollUntil(reported, [](const auto& r) {
        return r.size() == 3 && std::all_of(r.begin(), r.end(), [](const auto& row) { return row[10] == "1" && row[4] == row[8]; });
    });
    ASSERT_EQ(rows.size(), 3U) << program.describe();
    for (const auto& row : rows) {
        SCOPED_TRACE(row[0]);
        // Within 2 km of the place: 0.018 degrees of latitude, 0.027 of longitude there.
        EXPECT_NEAR(std::stod(row[1]), 47.3769, 0.019);
        EXPECT_NEAR(std::stod(row[2]), 8.5417, 0.028);
        EXPECT_FALSE(row[3].empty());
        const auto received = std::stoull(row[4]), ok = std::stoull(row[5]), forwarded = std::stoull(row[6]);
        EXPECT_GT(received, 0U);
        EXPECT_EQ(forwarded, received);
        EXPECT_LE(ok, received);
        EXPECT_GT(received - ok, 0U) << "every fifth entry failed its CRC";
        EXPECT_EQ(received, std::stoull(row[8]));
        EXPECT_EQ(received - ok, std::stoull(row[9]));
        EXPECT_EQ(row[7], "100");
    }
}

// A helper script that runs the simulator with `args` in `dir`.
std::string simulatorScript(const e2e::WorkDir& dir, const std::string& name, const std::string& args) {
    dir.writeFile(name, "#!/bin/sh\nexec '" QUELLMERE_GWSIM "' " + args + "\n");
    const std::string path = (dir.path() / name).string();
    EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
    return path;
}

// Relay mode tried as a user would: simulated gateways -> quellmere -> the
// simulator playing the network server, which answers and sends downlinks
// that the gateways report with TX_ACKs.
TEST(GwsimAsNetworkServer, GatewaysTalkToItThroughTheRelayAndRowsMatchWhatWasSent) {
    e2e::UdpPortLock lock;
    e2e::TestDatabase db("qm_gwsim_relay");
    const std::uint16_t serverPort = testudp::UdpEndpoint().port();  // free a moment ago
    e2e::WorkDir serverDir;
    e2e::ChildProcess server(serverDir.path(), simulatorScript(serverDir, "serve.sh",
                                                               "--serve " + std::to_string(serverPort) +
                                                                   " --downlink-every 0.2 --kv"));
    e2e::WorkDir programDir;
    programDir.writeConfig(e2e::configText(e2e::ConfigSettings::forDatabase(db.settings(), db.name(), 2)) +
                           "[Relay]\nhost=127.0.0.1\nport=" + std::to_string(serverPort) + "\n");
    e2e::ChildProcess program(programDir.path());
    ASSERT_TRUE(program.waitForStdout("UDP Listener initialized. Waiting for packets..."))
        << "the program did not start" << program.describe();

    e2e::WorkDir simDir;
    e2e::ChildProcess sim(simDir.path(),
                          simulatorScript(simDir, "gateways.sh",
                                          "--gateways 3 --devices 12 --count 300 --rate 200 --pull-interval 0.2 "
                                          "--seed 9 --kv --expect expect.tsv"));
    const std::optional<int> simExit = sim.waitForExit(120s);
    ASSERT_TRUE(simExit.has_value()) << sim.describe();
    EXPECT_EQ(*simExit, 0) << sim.describe() << program.describe();
    std::this_thread::sleep_for(300ms);  // the last TX_ACKs on their way
    server.stop();
    EXPECT_EQ(server.waitForExit(0s), std::optional<int>(0)) << server.describe();  // SIGTERM ends it cleanly

    const auto gateways = keyValues(sim.stdoutText());
    const auto served = keyValues(server.stdoutText());
    ASSERT_TRUE(served.count("server_received")) << server.describe();
    EXPECT_EQ(gateways.at("missing"), "0");
    EXPECT_EQ(gateways.at("wrong"), "0");
    // Every datagram reached the server, from one address per gateway.
    EXPECT_EQ(served.at("server_push_data"), gateways.at("sent_push"));
    EXPECT_EQ(served.at("server_pull_data"), gateways.at("sent_pull"));
    EXPECT_EQ(served.at("server_senders"), "3");
    EXPECT_EQ(served.at("server_pull_peers"), "3");
    // Its downlinks reached the gateways, and their reports came back.
    EXPECT_GT(std::stoull(gateways.at("pull_resp_received")), 3U);
    EXPECT_GE(std::stoull(served.at("server_pull_resp_sent")), std::stoull(gateways.at("pull_resp_received")));
    EXPECT_EQ(gateways.at("tx_ack_sent"), gateways.at("pull_resp_received"));
    EXPECT_EQ(served.at("server_tx_ack"), gateways.at("tx_ack_sent"));
    EXPECT_EQ(served.at("server_tx_ack_matched"), served.at("server_tx_ack"));
    EXPECT_EQ(served.at("server_other"), "0");

    const DeviceRows expected = expectationRows(e2e::readFile(simDir.path() / "expect.tsv"));
    const auto storedRows = [&] {
        DeviceRows stored;
        for (const auto& row : db.rows("SELECT device_addr, packet_counter, fcnt, network FROM devicelog")) {
            stored.emplace(row[0], row[1] + " " + row[2] + " " + row[3]);
        }
        return stored;
    };
    EXPECT_EQ(e2e::pollUntil(storedRows, [&](const DeviceRows& stored) { return stored == expected; }), expected);
}

}  // namespace
