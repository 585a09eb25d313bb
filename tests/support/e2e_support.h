#pragma once
// Harness for the tests that run the real program: the lock on UDP port 1700,
// a database helper, a working folder with its config.ini, the program as a
// child process, a gateway socket on loopback, and the builders of packet
// forwarder datagrams and LoRaWAN data frames (from tools/wire/wire.h).
//
// Everything that needs the database reads QUELLMERE_TEST_DB_HOST, _PORT,
// _USER and _PASSWORD; when they are missing or the server cannot be reached
// the helpers throw std::runtime_error with a message that says so, which
// fails the test (there is no skipping).

#include <mysql.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "udp_socket.h"
#include "wire.h"

namespace e2e {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;
using Bytes = wire::Bytes;
using Eui = std::array<std::uint8_t, 8>;

// Generous bound for anything the program does in answer to one datagram.
inline constexpr Duration kAnswerTimeout = 30s;

// ---------------------------------------------------------------------------
// UDP port 1700 is shared by everyone on the machine: whoever runs the
// program or binds the port holds an exclusive flock on this file.
inline constexpr const char* kUdpLockPath = "/tmp/quellmere-udp1700.lock";
inline constexpr std::uint16_t kGatewayPort = 1700;

class UdpPortLock {
public:
    UdpPortLock();  // blocks until the lock is held
    ~UdpPortLock();
    UdpPortLock(const UdpPortLock&) = delete;
    UdpPortLock& operator=(const UdpPortLock&) = delete;

private:
    int fd_ = -1;
};

// ---------------------------------------------------------------------------
// Database.

struct DbSettings {
    std::string host;
    unsigned int port = 0;
    std::string user;
    std::string password;

    // From QUELLMERE_TEST_DB_*; throws std::runtime_error naming what is missing.
    static DbSettings fromEnvironment();
};

// One TCP connection (with bounded timeouts), owned.
class DbConnection {
public:
    // Throws std::runtime_error with the server's text when it cannot connect.
    DbConnection(const DbSettings& settings, const std::string& dbname = {});
    ~DbConnection();
    DbConnection(DbConnection&& other) noexcept;
    DbConnection& operator=(DbConnection&& other) noexcept;
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;

    MYSQL* get() const { return conn_; }
    // Runs a statement; throws with the statement and the server's text on failure.
    void exec(const std::string& sql);
    // Rows of a query, every value as text (SQL NULL as kNull).
    std::vector<std::vector<std::string>> rows(const std::string& sql);
    // The single value of a query that returns one row with one column.
    std::string scalar(const std::string& sql);

    static constexpr const char* kNull = "<NULL>";

private:
    MYSQL* conn_ = nullptr;
};

// `name` as a quoted identifier (back-ticks, inner back-ticks doubled).
std::string quoteIdentifier(std::string_view name);
// `text` as a quoted SQL string literal (quotes and backslashes escaped).
std::string quoteLiteral(std::string_view text);

// A unique name: prefix + "_" + process id + "_" + a counter + a random part.
std::string uniqueName(std::string_view prefix);

// A fresh database with a unique name, dropped when the object ends.
class TestDatabase {
public:
    explicit TestDatabase(std::string_view prefix = "qm_test");
    // With an exact name (for names that hold special characters).
    TestDatabase(const DbSettings& settings, std::string name);
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& name() const { return name_; }
    const DbSettings& settings() const { return settings_; }
    // A new connection that has selected this database.
    DbConnection connect() const;
    std::vector<std::vector<std::string>> rows(const std::string& sql) const { return connect().rows(sql); }
    std::string scalar(const std::string& sql) const { return connect().scalar(sql); }
    void exec(const std::string& sql) const { connect().exec(sql); }

private:
    DbSettings settings_;
    std::string name_;
};

// ---------------------------------------------------------------------------
// Working folder and configuration.

struct ConfigSettings {
    std::string host;
    std::string port;
    std::string user;
    std::string password;
    std::string dbname;
    std::string loglevel = "2";

    static ConfigSettings forDatabase(const DbSettings& db, const std::string& dbname, int loglevel = 2);
};

// The config.ini text of the settings: [Database] host, port, user, password,
// dbname; [Application] loglevel.
std::string configText(const ConfigSettings& settings);

// A temporary folder, removed with everything in it when the object ends.
class WorkDir {
public:
    WorkDir();
    ~WorkDir();
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void writeFile(const std::string& name, std::string_view text) const;
    void writeConfig(const ConfigSettings& settings) const { writeFile("config.ini", configText(settings)); }
    void writeConfig(std::string_view rawText) const { writeFile("config.ini", rawText); }

private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// The program as a child process.

// Path of the program under test (given by the build).
std::string quellmereBinary();

// Runs an executable (the program by default) with `workDir` as working
// directory, standard input from /dev/null, standard output and error into
// files in that folder, and this process's environment with `environment`
// ("NAME=value" each) in place of its variables of the same names. Ended
// with SIGTERM, then SIGKILL, when the object ends.
class ChildProcess {
public:
    explicit ChildProcess(const std::filesystem::path& workDir, const std::string& executable = quellmereBinary(),
                          const std::vector<std::string>& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string stdoutText() const;
    std::string stderrText() const;
    // Both streams, for failure messages.
    std::string describe() const;

    // True as soon as `needle` appears on standard output (or error); false when
    // the bound passes or the process has ended without writing it.
    bool waitForStdout(std::string_view needle, Duration timeout = kAnswerTimeout);
    bool waitForStderr(std::string_view needle, Duration timeout = kAnswerTimeout);
    // Exit status (or 128 + signal number) once the process has ended; nullopt
    // when it still runs after `timeout`.
    std::optional<int> waitForExit(Duration timeout = kAnswerTimeout);
    bool running();
    // SIGTERM, a short wait, then SIGKILL; always reaps the child.
    void stop();

private:
    bool waitFor(const std::function<std::string()>& read, std::string_view needle, Duration timeout);
    void reap(int status);

    std::filesystem::path stdoutPath_;
    std::filesystem::path stderrPath_;
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
};

// Calls `probe` until `done` holds for its result or `timeout` passes, 20 ms
// apart; returns the last result. For state that the program reaches after it
// has answered (rows are stored by its writer thread, after the answer).
template <typename Probe, typename Done>
auto pollUntil(Probe probe, Done done, Duration timeout = kAnswerTimeout) -> decltype(probe()) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto result = probe();
        if (done(result) || std::chrono::steady_clock::now() >= until) return result;
        std::this_thread::sleep_for(20ms);
    }
}

// Occurrences of `needle` in `text`.
std::size_t countOccurrences(std::string_view text, std::string_view needle);
// Lines of `text` (without their line feeds).
std::vector<std::string> splitLines(std::string_view text);

// ---------------------------------------------------------------------------
// Gateway side.

// A UDP socket on loopback (own ephemeral port) that talks to `port` of
// `server`: 127.0.0.1, another address of 127/8 (the socket is then still on
// 127.0.0.1), or ::1 (the socket is then an IPv6 one on ::1).
class GatewaySocket {
public:
    explicit GatewaySocket(const std::string& server = "127.0.0.1", std::uint16_t port = kGatewayPort);

    void send(const Bytes& datagram) const;
    // The next datagram received, or nullopt after `timeout`.
    std::optional<Bytes> receive(Duration timeout = kAnswerTimeout) const;
    // The next datagram received and its sender as "address port" (an IPv6
    // address in brackets: "[::1] 1700"), or nullopt after `timeout`.
    std::optional<std::pair<Bytes, std::string>> receiveFrom(Duration timeout = kAnswerTimeout) const;
    std::optional<Bytes> exchange(const Bytes& datagram, Duration timeout = kAnswerTimeout) const {
        send(datagram);
        return receive(timeout);
    }
    // Sends a PULL_DATA with a token of its own and waits for its PULL_ACK,
    // returning every other datagram received before it. The program handles
    // datagrams one at a time in arrival order, so once this returns every
    // datagram sent before it, from any socket, has been handled completely.
    std::optional<std::vector<Bytes>> sync(Duration timeout = kAnswerTimeout);

    // The port this socket sends from.
    std::uint16_t localPort() const { return socket_.local().port(); }

private:
    udp::Address server_;
    udp::Socket socket_;
    std::uint16_t syncToken_ = 0x5A00;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freeTcpPort();
// A UDP port on 127.0.0.1 that was free a moment ago: for a program that
// listens elsewhere than on port 1700 ([Gateway] listen), which then needs
// no UdpPortLock.
std::uint16_t freeUdpPort();

// A TCP server on 127.0.0.1 that lets connections complete (the kernel's
// backlog accepts them) but never accepts or answers them.
class SilentTcpServer {
public:
    SilentTcpServer();
    ~SilentTcpServer();
    SilentTcpServer(const SilentTcpServer&) = delete;
    SilentTcpServer& operator=(const SilentTcpServer&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A second private MariaDB, run with the script named by
// QUELLMERE_MARIADB_SCRIPT in a folder of its own on a free port, with an
// account 'qt'@'127.0.0.1' that may do everything. Stopped when the object ends.
class PrivateMariaDb {
public:
    PrivateMariaDb();
    ~PrivateMariaDb();
    PrivateMariaDb(const PrivateMariaDb&) = delete;
    PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

    void start();  // throws when the server does not come up
    void stop();
    // Freezes the server (SIGSTOP): it keeps its connections and its port but
    // answers nothing until resume().
    void freeze();
    void resume();
    const DbSettings& settings() const { return settings_; }

private:
    std::string script_;
    WorkDir dir_;
    DbSettings settings_;
    bool running_ = false;
};

// The tests' 3-node MariaDB Galera cluster (tools/galera-cluster.sh), started
// by the test command: QUELLMERE_TEST_CLUSTER_HOSTS (its nodes' addresses,
// comma-separated, node 1 first), _PORT (the SQL port of every node), _USER,
// _PASSWORD (an account that may do everything, on every node), _DIR (the
// cluster's folder) and QUELLMERE_GALERA_SCRIPT (the script). When one is
// missing the constructor throws, which fails the test.
class GaleraCluster {
public:
    GaleraCluster();

    std::size_t size() const { return hosts_.size(); }
    const std::vector<std::string>& hosts() const { return hosts_; }
    // The settings that reach node `n` (1-based).
    DbSettings node(std::size_t n) const;
    // The hosts as [Database] host lists them for an instance on node `n`:
    // that node first, then the others in order.
    std::string hostListFrom(std::size_t n) const;

    // SIGKILL of node `n`'s server (a crash); returns at once.
    void kill(std::size_t n) const;
    // Starts node `n` again and returns once it has rejoined and is Synced.
    // Throws with the script's output when it fails.
    void restart(std::size_t n) const;
    // One line per node (running, state, cluster size).
    std::string status() const;

private:
    std::string script_;
    std::string dir_;
    std::vector<std::string> hosts_;
    DbSettings settings_;
};

// ---------------------------------------------------------------------------
// Datagram and frame builders: the shared builder (tools/wire/wire.h), with
// the gateway EUI as these tests write it (8 bytes, in the order sent) and
// the argument order and defaults of their call sites.

using wire::DataFrame;
using wire::RxpkEntry;
using wire::base64Encode;
using wire::dataFrame;
using wire::devAddrText;
using wire::hexText;
using wire::rxpk;
using wire::rxpkJson;

// The EUI as a number, its first byte the most significant.
std::uint64_t euiValue(const Eui& eui);

// Header of a datagram: version, token, identifier, EUI.
Bytes header(std::uint8_t version, std::uint16_t token, std::uint8_t identifier, const Eui& eui);
Bytes pullData(const Eui& eui, std::uint16_t token = 0x1234, std::uint8_t version = wire::kVersion);
// A PUSH_DATA carrying `json` as it is.
Bytes pushDataJson(const Eui& eui, std::string_view json, std::uint16_t token = 0x4321,
                   std::uint8_t version = wire::kVersion);
// {"rxpk":[entry,entry,...]} in the compact form a forwarder sends.
Bytes pushData(const Eui& eui, const std::vector<RxpkEntry>& entries, std::uint16_t token = 0x4321,
               std::uint8_t version = wire::kVersion);

}  // namespace e2e
