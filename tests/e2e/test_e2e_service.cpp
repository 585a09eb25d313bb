// The program as a systemd service would run it, without systemd: the
// command line (--config with a relative journal folder, --check-config) and
// the sd_notify messages on a NOTIFY_SOCKET of the test's own: READY=1 only
// once the UDP port is bound and the database prepared, WATCHDOG=1 from the
// receive loop at most every half interval and only while the loop turns,
// STOPPING=1 at SIGTERM.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr Eui kGateway{0xB8, 0x27, 0xEB, 0xFF, 0xFE, 0x00, 0x51, 0x01};
// The watchdog interval the tests give: pings at most every 100 ms.
constexpr auto kWatchdog = 200ms;

struct Notice {
    Clock::time_point at;
    std::string text;
};

// An AF_UNIX datagram socket, the service manager's end of NOTIFY_SOCKET; a
// thread keeps every message with the time it came.
class NotifySocket {
public:
    explicit NotifySocket(const fs::path& path) : path_(path.string()) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd_ < 0 || path_.size() >= sizeof address.sun_path) throw std::runtime_error("notify socket");
        std::strcpy(address.sun_path, path_.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("bind " + path_ + ": " + std::strerror(errno));
        }
        reader_ = std::thread([this] { read(); });
    }
    ~NotifySocket() {
        done_ = true;
        reader_.join();
        ::close(fd_);
    }
    const std::string& path() const { return path_; }

    std::vector<Notice> notices() const {
        const std::lock_guard lock(mutex_);
        return notices_;
    }
    // The notices with `text`, after waiting up to `timeout` for the first.
    std::vector<Notice> waitFor(const std::string& text, Duration timeout = kAnswerTimeout) const {
        return pollUntil([&] { return matching(text); }, [](const auto& found) { return !found.empty(); }, timeout);
    }
    std::vector<Notice> matching(const std::string& text) const {
        std::vector<Notice> found;
        for (const Notice& n : notices()) {
            if (n.text == text) found.push_back(n);
        }
        return found;
    }

private:
    void read() {
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            const std::lock_guard lock(mutex_);
            notices_.push_back({Clock::now(), std::string(buffer, static_cast<std::size_t>(n))});
        }
    }

    std::string path_;
    int fd_ = -1;
    std::atomic<bool> done_{false};
    mutable std::mutex mutex_;
    std::vector<Notice> notices_;
    std::thread reader_;
};

// Whether a UDP port of 127.0.0.1 is taken: binding it fails.
bool udpPortTaken(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
    ::close(fd);
    return taken;
}

// Holds a UDP port of 127.0.0.1 while it lives.
class HeldUdpPort {
public:
    explicit HeldUdpPort(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot hold UDP port " + std::to_string(port));
        }
    }
    ~HeldUdpPort() { ::close(fd_); }
    HeldUdpPort(const HeldUdpPort&) = delete;
    HeldUdpPort& operator=(const HeldUdpPort&) = delete;

private:
    int fd_;
};

// The program started by a script in `dir`, as `quellmere ARGUMENTS` (the
// arguments as shell words), with `environment`.
ChildProcess runProgram(const WorkDir& dir, const std::string& arguments,
                        const std::vector<std::string>& environment = {}) {
    dir.writeFile("start.sh", "#!/bin/sh\nexec '" + quellmereBinary() + "' " + arguments + "\n");
    ::chmod((dir.path() / "start.sh").c_str(), 0700);
    return ChildProcess(dir.path(), (dir.path() / "start.sh").string(), environment);
}

class Service : public testing::Test {
protected:
    std::string config(const std::string& extra = "") const {
        return configText(ConfigSettings::forDatabase(db.settings(), db.name())) + "\n[Gateway]\nlisten=127.0.0.1:" +
               std::to_string(port) + "\n" + extra;
    }
    std::vector<std::string> notifyEnvironment() const {
        return {"NOTIFY_SOCKET=" + notify.path(),
                "WATCHDOG_USEC=" + std::to_string(std::chrono::microseconds(kWatchdog).count())};
    }
    // Sends PUSH_DATA datagrams of one uplink each for `span`, one after the
    // other's answer; returns how many were answered.
    std::size_t sendTraffic(Duration span) {
        GatewaySocket gateway("127.0.0.1", port);
        const auto until = Clock::now() + span;
        std::size_t answered = 0;
        for (std::uint16_t n = 1; Clock::now() < until; ++n) {
            DataFrame f;
            f.devAddr = 0x26011000u + n % 16;
            f.fcnt = n;
            if (gateway.exchange(pushData(kGateway, {rxpk(dataFrame(f))}, n))) ++answered;
        }
        return answered;
    }

    TestDatabase db{"qm_service"};
    WorkDir dir;
    std::uint16_t port = freeUdpPort();
    NotifySocket notify{dir.path() / "notify.sock"};
};

TEST_F(Service, ReadyAfterTheBindWatchdogFromTheLoopStoppingAtTheStop) {
    dir.writeConfig(config());
    ChildProcess program(dir.path(), quellmereBinary(), notifyEnvironment());

    ASSERT_EQ(notify.waitFor("READY=1").size(), 1u) << program.describe();
    // At READY=1 the port is bound and the tables are there.
    EXPECT_TRUE(udpPortTaken(port));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
                        "AND table_name IN ('devicelog', 'quellmere_journal')"),
              "2");

    // Idle, the loop still turns (once a second) and pings; under traffic
    // it turns thousands of times, and the pings stay at most one per half
    // interval.
    ASSERT_GE(pollUntil([&] { return notify.matching("WATCHDOG=1").size(); }, [](auto n) { return n >= 2; }, 5s),
              2u);
    // Counted by rate: a ping's arrival time here carries this reader's
    // scheduling jitter, their number over a span does not.
    const std::size_t before = notify.matching("WATCHDOG=1").size();
    const auto trafficStart = Clock::now();
    const std::size_t answered = sendTraffic(1500ms);
    const auto span = Clock::now() - trafficStart;
    std::this_thread::sleep_for(50ms);
    const std::size_t during = notify.matching("WATCHDOG=1").size() - before;
    EXPECT_GE(answered, 100u) << "each answer is at least one turn of the loop";
    EXPECT_GE(during, 2u);
    EXPECT_LE(during, static_cast<std::size_t>(span / (kWatchdog / 2)) + 2) << answered << " answered";

    ::kill(program.pid(), SIGTERM);
    ASSERT_EQ(program.waitForExit(), 0) << program.describe();
    const std::vector<Notice> all = notify.notices();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().text, "STOPPING=1");
    EXPECT_EQ(all.front().text, "READY=1");
}

TEST_F(Service, AStalledLoopStopsTheWatchdogPings) {
    dir.writeConfig(config());
    ChildProcess program(dir.path(), quellmereBinary(), notifyEnvironment());
    ASSERT_FALSE(notify.waitFor("READY=1").empty()) << program.describe();
    ASSERT_FALSE(notify.waitFor("WATCHDOG=1").empty());

    // The receive loop runs on the main thread (its id is the process id):
    // ptrace stops that thread alone, while the journal, the writer and the
    // HTTP threads go on, as when the loop hangs in a call that never ends.
    const pid_t loopThread = program.pid();
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, loopThread, nullptr, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, loopThread, nullptr, nullptr), 0) << std::strerror(errno);
    int status = 0;
    ASSERT_EQ(::waitpid(loopThread, &status, __WALL), loopThread);
    const auto stalled = Clock::now();
    std::this_thread::sleep_for(2500ms);  // more than two idle turns of the loop
    const auto resumed = Clock::now();
    ASSERT_EQ(::ptrace(PTRACE_DETACH, loopThread, nullptr, nullptr), 0) << std::strerror(errno);

    for (const Notice& n : notify.matching("WATCHDOG=1")) {
        // A ping on its way when the thread stopped may still come in.
        EXPECT_FALSE(n.at > stalled + 50ms && n.at < resumed) << "a ping while the loop was stopped";
    }
    // The loop turns again, and so do the pings.
    EXPECT_TRUE(pollUntil([&] { return notify.matching("WATCHDOG=1").back().at > resumed; },
                          [](bool again) { return again; }, 5s));
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.waitForExit(), 0) << program.describe();
}

TEST_F(Service, ConfigFromAnotherFolderKeepsItsJournalBesideIt) {
    const fs::path etc = dir.path() / "etc";
    fs::create_directory(etc);
    WorkDir elsewhere;  // the working directory: nothing of the program's goes there
    {
        std::ofstream(etc / "quellmere.ini") << config("[Journal]\nfolder=journal\n");
    }
    ChildProcess program = runProgram(elsewhere, "--config '" + (etc / "quellmere.ini").string() + "'");
    ASSERT_TRUE(program.waitForStdout("Waiting for packets")) << program.describe();
    sendTraffic(100ms);
    EXPECT_TRUE(fs::exists(etc / "journal" / "instance"));
    EXPECT_FALSE(fs::exists(elsewhere.path() / "journal"));
    EXPECT_NE(pollUntil([&] { return db.scalar("SELECT COUNT(*) FROM devicelog"); },
                        [](const std::string& n) { return n != "0"; }),
              "0");
}

TEST_F(Service, CheckConfigSaysWhetherTheProgramCanStart) {
    const fs::path file = dir.path() / "file";
    dir.writeFile("file", "not a folder");
    const std::string good = config();
    // Both ports of the good config are held meanwhile: a check binds none.
    const HeldUdpPort heldGateway(port);
    const SilentTcpServer heldHttp;
    struct Case {
        const char* name;
        std::string config;  // empty: no file at all
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"good", good, 0, "Configuration OK"},
        // A check binds no port: the running service may hold them.
        {"with HTTP", good + "[HTTP]\nlisten=127.0.0.1:" + std::to_string(heldHttp.port()) + "\n", 0,
         "Configuration OK"},
        {"no file", "", 1, "Config file does not exist"},
        {"bad port", "[Database]\nhost=127.0.0.1\nport=0\nuser=u\npassword=p\ndbname=d\n[Application]\nloglevel=2\n",
         1, "Port value out of range"},
        {"wrong password",
         configText([&] {
             ConfigSettings s = ConfigSettings::forDatabase(db.settings(), db.name());
             s.password += "-wrong";
             return s;
         }()),
         1, "cannot log in to database"},
        {"journal under a file", good + "[Journal]\nfolder=" + (file / "journal").string() + "\n", 1,
         "is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkDir run;
        if (!c.config.empty()) run.writeConfig(c.config);
        ChildProcess check = runProgram(run, "--check-config --config '" + (run.path() / "config.ini").string() + "'");
        EXPECT_EQ(check.waitForExit(), c.status) << check.describe();
        EXPECT_NE(check.describe().find(c.says), std::string::npos) << check.describe();
    }
}

}  // namespace
