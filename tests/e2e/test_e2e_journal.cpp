// Nothing heard is lost, end to end: the real program, a private MariaDB that
// is stopped or frozen, the program killed or stopped and started again. Every
// uplink answered ends up in the table exactly once (sum of packet_counter).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "link/protocol.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

constexpr Eui kGateway{0xB8, 0x27, 0xEB, 0xFF, 0xFE, 0x00, 0x00, 0x01};
constexpr const char* kReady = "UDP Listener initialized. Waiting for packets...";
constexpr std::uint32_t kDevices = 50;

class Journaled : public testing::Test {
protected:
    void SetUp() override {
        server.start();
        db.emplace(server.settings(), uniqueName("qm_journal"));
    }

    // Starts the program with the fixture's database and `extra` appended to
    // its config.ini; `wrapper` (a shell line before exec) changes how it is
    // started.
    void start(const std::string& extra = "", const std::string& wrapper = "") {
        dir.writeConfig(configText(ConfigSettings::forDatabase(server.settings(), db->name(), 2)) + extra);
        std::string executable = quellmereBinary();
        if (!wrapper.empty()) {
            dir.writeFile("start.sh", "#!/bin/sh\n" + wrapper + "\nexec '" + quellmereBinary() + "'\n");
            ::chmod((dir.path() / "start.sh").c_str(), 0700);
            executable = (dir.path() / "start.sh").string();
        }
        program.emplace(dir.path(), executable);
        if (!program->waitForStdout(kReady)) throw std::runtime_error("the program did not start" + program->describe());
    }

    // Sends uplinks number first..last, `perDatagram` entries to a PUSH_DATA:
    // uplink n is device n % kDevices with counter n / kDevices + 1, so every
    // uplink counts once. Every datagram must be answered at once.
    void send(std::uint32_t first, std::uint32_t last, std::uint32_t perDatagram = 10) {
        for (std::uint32_t n = first; n <= last;) {
            std::vector<RxpkEntry> entries;
            for (; n <= last && entries.size() < perDatagram; ++n) {
                DataFrame f;
                f.devAddr = 0x26100000 + n % kDevices;
                f.fcnt = static_cast<std::uint16_t>(n / kDevices + 1);
                f.payload = {0x01, 0x02};
                entries.push_back(rxpk(dataFrame(f)));
            }
            const Bytes datagram = pushData(kGateway, entries, static_cast<std::uint16_t>(n));
            const auto sent = std::chrono::steady_clock::now();
            const auto answer = gateway.exchange(datagram, 1s);
            ASSERT_TRUE(answer.has_value()) << "unanswered before uplink " << n << program->describe();
            ASSERT_EQ((*answer)[proto::kOffIdentifier], proto::kPushAck);
            EXPECT_LT(std::chrono::steady_clock::now() - sent, 100ms);
        }
    }

    // Rows and uplinks counted in the table.
    Rows counters() const { return db->rows("SELECT COUNT(*), COALESCE(SUM(packet_counter), 0) FROM devicelog"); }
    Rows waitForCounters(std::uint32_t uplinks, Duration timeout = 60s) const {
        const Rows expected{{std::to_string(std::min(uplinks, kDevices)), std::to_string(uplinks)}};
        return pollUntil([&] { return counters(); }, [&](const Rows& r) { return r == expected; }, timeout);
    }
    static Rows countersOf(std::uint32_t uplinks) {
        return {{std::to_string(std::min(uplinks, kDevices)), std::to_string(uplinks)}};
    }

    std::vector<fs::path> segments() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir.path() / "journal")) {
            if (entry.path().extension() == ".journal") files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    UdpPortLock lock;
    PrivateMariaDb server;
    std::optional<TestDatabase> db;
    WorkDir dir;
    GatewaySocket gateway;
    std::optional<ChildProcess> program;
};

TEST_F(Journaled, KilledWhileTheDatabaseHangsAndRestartedStoresEverythingOnce) {
    start();
    send(0, 199);
    ASSERT_EQ(waitForCounters(200), countersOf(200)) << program->describe();

    // The database hangs: answers go on, the journal keeps the uplinks.
    server.freeze();
    send(200, 499);
    std::this_thread::sleep_for(300ms);  // beyond the journal's flush interval
    ::kill(program->pid(), SIGKILL);
    program->waitForExit();

    // Power lost in the middle of a write: a torn record at the journal's end.
    const std::vector<fs::path> files = segments();
    ASSERT_FALSE(files.empty());
    std::ofstream(files.back(), std::ios::app | std::ios::binary) << std::string("\x40\x00\x00\x00\x12", 5);

    server.resume();
    start();
    const std::string out = program->stdoutText();
    EXPECT_TRUE(std::regex_search(out, std::regex("Journal: torn or corrupt record in [^\n]*" +
                                                  files.back().filename().string() + " at byte [0-9]+; the 5 bytes "
                                                  "from there are dropped\\.\n")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("Journal: [1-9][0-9]* uplinks of an earlier run are stored before "
                                                  "the new ones\\.\n")))
        << out;
    send(500, 599);
    EXPECT_EQ(waitForCounters(600), countersOf(600)) << program->describe();
}

TEST_F(Journaled, StopSignalEndsCleanlyAndTheNextStartStoresWhatWasLeft) {
    // Started the way a shell starts a background job: SIGINT ignored.
    start("", "trap '' INT");
    send(0, 99);
    ASSERT_EQ(waitForCounters(100), countersOf(100)) << program->describe();

    server.stop();
    send(100, 199);
    ASSERT_TRUE(program->waitForStdout("DB Connection Error: ")) << program->describe();
    const auto begin = std::chrono::steady_clock::now();
    ::kill(program->pid(), SIGINT);
    EXPECT_EQ(program->waitForExit(20s), std::optional<int>(0)) << program->describe();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    EXPECT_NE(program->stdoutText().find("Stopped: 100 uplinks stored, 100 left in the journal.\n"),
              std::string::npos)
        << program->describe();

    server.start();
    start();
    EXPECT_NE(program->stdoutText().find("Journal: 100 uplinks of an earlier run are stored before the new ones.\n"),
              std::string::npos)
        << program->describe();
    send(200, 249);
    EXPECT_EQ(waitForCounters(250), countersOf(250)) << program->describe();
    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(program->waitForExit(20s), std::optional<int>(0)) << program->describe();
    EXPECT_NE(program->stdoutText().find(" left in the journal.\n"), std::string::npos) << program->describe();
    EXPECT_TRUE(segments().size() <= 1U);
}

TEST_F(Journaled, FullJournalKeepsAnsweringAndReportsTheOldestDropped) {
    start("\n[Journal]\nmax_size_mib = 1\n");
    server.stop();
    // About 2 MiB of records while nothing can be stored.
    send(0, 14999, 25);
    ASSERT_TRUE(program->waitForStdout("Journal full (limit 1 MiB): ")) << program->describe();
    EXPECT_TRUE(program->running());
    std::uint64_t bytes = 0;
    for (const fs::path& f : segments()) bytes += fs::file_size(f);
    EXPECT_LE(bytes, 1024U * 1024U);

    // The newest are kept and stored once the database is back.
    server.start();
    const Rows stored = pollUntil(
        [&] { return db->rows("SELECT COALESCE(SUM(packet_counter), 0), MAX(CAST(fcnt AS UNSIGNED)) FROM devicelog"); },
        [](const Rows& r) { return r[0][1] == std::to_string(14999 / kDevices + 1); });
    EXPECT_EQ(stored[0][1], std::to_string(14999 / kDevices + 1));
    const auto total = std::stoul(stored[0][0]);
    EXPECT_GT(total, 3000U);
    EXPECT_LT(total, 15000U);
}

}  // namespace
