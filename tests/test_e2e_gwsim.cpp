// The gateway simulator drives the real program: every datagram is answered
// and the device log ends up holding exactly what the simulator says it sent.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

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

}  // namespace
