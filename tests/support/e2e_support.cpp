/*
 * Supplies what end-to-end tests need around the program under test: databases, directories, a
 * child process with captured output, a UDP peer, and database servers that can be frozen or
 * killed. Connection settings come from environment variables, feed TestDatabase and
 * ConfigSettings, and end in the text of configText, which WorkDir can write into the directory
 * where ChildProcess starts its executable. Objects own what they set up and give it back in their
 * destructors, so their scope decides how long a server, lock or child lives. Failed setup throws
 * std::runtime_error, while a wait that runs out of time returns false or an empty optional.
 */
#include "e2e_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef QUELLMERE_BINARY
#error "QUELLMERE_BINARY must name the program under test"
#endif

namespace e2e {

namespace {

// errno is read here, so this must run before any cleanup call that could overwrite it. Callers
// therefore build the error first, then close their descriptor, then throw.
std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// An empty variable counts as unset, so an empty test password is refused too.
std::string requireEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        throw std::runtime_error(std::string(name) +
                                 " is not set: these tests need a running MariaDB server (tools/run-tests.sh "
                                 "starts one and sets QUELLMERE_TEST_DB_HOST, _PORT, _USER and _PASSWORD)");
    }
    return value;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// After a bind to port 0 the kernel has picked the port, and getsockname is how the caller learns
// which one.
std::uint16_t boundPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw systemError("getsockname");
    return ntohs(addr.sin_port);
}

// Runs a shell command line; returns its exit status, its output in `output`.
int runCommand(const std::string& command, std::string& output) {
    output.clear();
    // popen gives a single pipe, so stderr is folded into stdout to get the script's error
    // messages into the exceptions. The redirection is appended to the text and so binds to the
    // last command in it; pass one command at a time.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) throw systemError("popen");
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    const int status = pclose(pipe);
    // A shell ended by a signal gives -1, which cannot be confused with a real exit status of 0 to
    // 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Inside single quotes the shell treats everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuote(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

}  // namespace

// ---------------------------------------------------------------------------

UdpPortLock::UdpPortLock() {
    // The file serves only as something to lock; its content is not used. A flock belongs to the
    // open file description, so without O_CLOEXEC a started child would inherit it and could keep
    // the lock held after this process has gone.
    fd_ = ::open(kUdpLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw systemError(std::string("open ") + kUdpLockPath);
    const auto begin = std::chrono::steady_clock::now();
    // Blocks without a time limit until the current holder lets go. A signal may interrupt the
    // wait, which is then simply resumed.
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const auto error = systemError("flock");
            ::close(fd_);
            throw error;
        }
    }
    // Others' runs of the program delay ours; say so, so that a slow test is
    // not mistaken for a slow program.
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
    // The cast drops fractions, so a wait of 0.9 s counts as 0 and prints nothing.
    if (waited >= 1s) {
        std::fprintf(stderr, "(waited %lld s for %s)\n", static_cast<long long>(waited.count()), kUdpLockPath);
    }
}

// The explicit unlock frees the lock even if a duplicate of the descriptor still exists, for
// example in a child between fork and exec. The file itself stays: if it were unlinked, one
// process could hold the old inode while another locks a newly created file.
UdpPortLock::~UdpPortLock() {
    if (fd_ >= 0) {
        flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

// ---------------------------------------------------------------------------

DbSettings DbSettings::fromEnvironment() {
    DbSettings settings;
    settings.host = requireEnv("QUELLMERE_TEST_DB_HOST");
    const std::string port = requireEnv("QUELLMERE_TEST_DB_PORT");
    // Text that does not begin with a number makes std::stoul throw, so the error surfaces before
    // any connection is tried.
    settings.port = static_cast<unsigned int>(std::stoul(port));
    settings.user = requireEnv("QUELLMERE_TEST_DB_USER");
    settings.password = requireEnv("QUELLMERE_TEST_DB_PASSWORD");
    return settings;
}

DbConnection::DbConnection(const DbSettings& settings, const std::string& dbname) {
    conn_ = mysql_init(nullptr);
    if (conn_ == nullptr) throw std::runtime_error("mysql_init failed");
    // Without this the client library would take the Unix socket for the host name "localhost" and
    // ignore the port.
    const int protocol = MYSQL_PROTOCOL_TCP;
    // In seconds, shared by connect, read and write, so that a server which stops answering fails
    // the test instead of hanging it.
    const unsigned int timeout = 30;
    mysql_options(conn_, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(conn_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(conn_, MYSQL_OPT_READ_TIMEOUT, &timeout);
    mysql_options(conn_, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
    mysql_options(conn_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // The options above take effect only if set before this call. An empty dbname is passed as
    // null, meaning no default database, which is what TestDatabase needs while its database does
    // not exist yet.
    if (mysql_real_connect(conn_, settings.host.c_str(), settings.user.c_str(), settings.password.c_str(),
                           dbname.empty() ? nullptr : dbname.c_str(), settings.port, nullptr, 0) == nullptr) {
        // The message lives in the handle, so it is copied before mysql_close frees it. The close
        // is needed here because a constructor that throws does not get its destructor run.
        const std::string error = mysql_error(conn_);
        mysql_close(conn_);
        conn_ = nullptr;
        throw std::runtime_error("cannot connect to the test database server at " + settings.host + ":" +
                                 std::to_string(settings.port) + ": " + error);
    }
}

DbConnection::~DbConnection() {
    if (conn_ != nullptr) mysql_close(conn_);
}

// The source is left with a null handle, so its destructor closes nothing and the connection has
// one owner. A moved-from object must not be used for statements.
DbConnection::DbConnection(DbConnection&& other) noexcept : conn_(other.conn_) {
    other.conn_ = nullptr;
}

DbConnection& DbConnection::operator=(DbConnection&& other) noexcept {
    // Without this check, assigning an object to itself would close the very connection it goes on
    // holding.
    if (this != &other) {
        if (conn_ != nullptr) mysql_close(conn_);
        conn_ = other.conn_;
        other.conn_ = nullptr;
    }
    return *this;
}

// Takes one statement per call, because the connection is opened without the multi-statement flag.
void DbConnection::exec(const std::string& sql) {
    if (mysql_real_query(conn_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
        throw std::runtime_error("statement failed: " + sql + ": " + mysql_error(conn_));
    }
    // Statements that return rows are drained so the connection stays usable.
    MYSQL_RES* result = mysql_store_result(conn_);
    if (result != nullptr) mysql_free_result(result);
}

std::vector<std::vector<std::string>> DbConnection::rows(const std::string& sql) {
    if (mysql_real_query(conn_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
        throw std::runtime_error("query failed: " + sql + ": " + mysql_error(conn_));
    }
    MYSQL_RES* result = mysql_store_result(conn_);
    if (result == nullptr) throw std::runtime_error("query returned no result set: " + sql);
    std::vector<std::vector<std::string>> table;
    const unsigned int columns = mysql_num_fields(result);
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
        // Values may contain zero bytes, so each is copied by its reported length and not as a C
        // string. The lengths belong to the row just fetched and must be asked for again after
        // every fetch.
        const unsigned long* lengths = mysql_fetch_lengths(result);
        std::vector<std::string> values;
        for (unsigned int i = 0; i < columns; ++i) {
            // SQL NULL turns into the kNull text, which sets it apart from an empty string. A
            // column that really holds that text looks the same as NULL.
            values.emplace_back(row[i] == nullptr ? std::string(kNull) : std::string(row[i], lengths[i]));
        }
        table.push_back(std::move(values));
    }
    mysql_free_result(result);
    return table;
}

// Insists on exactly one row with one column; no rows, two rows, or one row of three columns all
// throw, so a wrong query cannot pass as a value.
std::string DbConnection::scalar(const std::string& sql) {
    const auto table = rows(sql);
    if (table.size() != 1 || table[0].size() != 1) {
        throw std::runtime_error("expected one value from: " + sql + ", got " + std::to_string(table.size()) +
                                 " rows");
    }
    return table[0][0];
}

// A backtick inside the name is doubled, so a`b becomes `a``b`.
std::string quoteIdentifier(std::string_view name) {
    std::string quoted = "`";
    for (const char c : name) {
        if (c == '`') quoted += '`';
        quoted += c;
    }
    return quoted + "`";
}

// Quotes and backslashes get a backslash in front: it's becomes 'it\'s'. This relies on the
// server's normal handling of backslashes and would not hold under the NO_BACKSLASH_ESCAPES mode.
std::string quoteLiteral(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

// The process id separates test programs running side by side, the atomic counter separates calls
// and threads within one, and the salt, drawn once per process, separates runs that happen to get
// the same process id. With id 4711 and salt 123, prefix "x" yields x_4711_0_123, then
// x_4711_1_123.
std::string uniqueName(std::string_view prefix) {
    static std::atomic<unsigned> counter{0};
    static const unsigned salt = std::random_device{}() % 100000U;
    return std::string(prefix) + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
           std::to_string(salt);
}

TestDatabase::TestDatabase(std::string_view prefix) : TestDatabase(DbSettings::fromEnvironment(), uniqueName(prefix)) {}

TestDatabase::TestDatabase(const DbSettings& settings, std::string name)
    : settings_(settings), name_(std::move(name)) {
    // The connection is a temporary that closes at the end of the statement. There is no IF NOT
    // EXISTS, so a name clash throws, and since the destructor then does not run, the database
    // already there is not dropped.
    DbConnection(settings_).exec("CREATE DATABASE " + quoteIdentifier(name_));
}

TestDatabase::~TestDatabase() {
    try {
        // Connects afresh, so the drop does not depend on any connection a test opened. Errors are
        // swallowed because a destructor must not throw.
        DbConnection(settings_).exec("DROP DATABASE IF EXISTS " + quoteIdentifier(name_));
    } catch (const std::exception&) {
        // A server stopped by the test leaves the database for the next cleanup.
    }
}

DbConnection TestDatabase::connect() const {
    return DbConnection(settings_, name_);
}

// ---------------------------------------------------------------------------

ConfigSettings ConfigSettings::forDatabase(const DbSettings& db, const std::string& dbname, int loglevel) {
    // Port and log level are turned into text, so a test can afterwards replace them with
    // something that is not a number and have configText write it.
    ConfigSettings settings;
    settings.host = db.host;
    settings.port = std::to_string(db.port);
    settings.user = db.user;
    settings.password = db.password;
    settings.dbname = dbname;
    settings.loglevel = std::to_string(loglevel);
    return settings;
}

// Values go in as they are, without escaping; a line break inside one would start a new line of
// the configuration.
std::string configText(const ConfigSettings& s) {
    return "[Database]\nhost=" + s.host + "\nport=" + s.port + "\nuser=" + s.user + "\npassword=" + s.password +
           "\ndbname=" + s.dbname + "\n\n[Application]\nloglevel=" + s.loglevel + "\n";
}

WorkDir::WorkDir() {
    // mkdtemp overwrites the six X in place, so it needs this writable string, which afterwards
    // holds the real directory name.
    std::string pattern = (std::filesystem::temp_directory_path() / "quellmere-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw systemError("mkdtemp");
    path_ = pattern;
}

WorkDir::~WorkDir() {
    // The overload with an error code reports failure there instead of throwing, as a destructor
    // requires.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void WorkDir::writeFile(const std::string& name, std::string_view text) const {
    std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + (path_ / name).string());
}

// A file that is missing or cannot be opened reads as an empty string, not as an error. Callers
// that poll for text rely on this, while callers that need content must notice the emptiness
// themselves.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---------------------------------------------------------------------------

std::string quellmereBinary() {
    return QUELLMERE_BINARY;
}

// Starts the executable in workDir without arguments, with stdin from /dev/null and both outputs
// sent to files there. The given environment entries are added to the inherited ones and win over
// those of the same name.
ChildProcess::ChildProcess(const std::filesystem::path& workDir, const std::string& executable,
                           const std::vector<std::string>& environment)
    : stdoutPath_(workDir / "stdout.txt"), stderrPath_(workDir / "stderr.txt") {
    // Everything the child needs is prepared before the fork.
    const std::string dir = workDir.string();
    // If the test has other threads, one of them may hold the allocator's lock at the moment of
    // the fork, and the child would then block on its first allocation. Hence all strings and
    // arrays are built here, and the child makes only plain system calls.
    const std::string out = stdoutPath_.string();
    const std::string err = stderrPath_.string();
    std::string program = executable;
    char* const argv[] = {program.data(), nullptr};
    std::vector<std::string> variables = environment;
    for (char** v = environ; *v != nullptr; ++v) {
        const std::string_view variable(*v);
        // The name keeps its equals sign, so an override of PATH= replaces only PATH and leaves a
        // variable such as PATHS alone.
        const std::string_view name = variable.substr(0, variable.find('=') + 1);
        const bool replaced = std::any_of(environment.begin(), environment.end(),
                                          [&](const std::string& e) { return e.starts_with(name); });
        if (!replaced) variables.emplace_back(variable);
    }
    std::vector<char*> envp;
    // Pointers are taken only once the list is complete, because adding another string could move
    // the earlier ones.
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    // Emptied before the fork, so that a reader never sees an earlier run's
    // output in them.
    std::ofstream(stdoutPath_, std::ios::trunc);
    std::ofstream(stderrPath_, std::ios::trunc);

    pid_ = fork();
    if (pid_ < 0) throw systemError("fork");
    if (pid_ == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The files were opened before chdir, so a relative workDir still resolves against the
        // parent's directory.
        if (in < 0 || outFd < 0 || errFd < 0 || chdir(dir.c_str()) != 0 || dup2(in, 0) < 0 || dup2(outFd, 1) < 0 ||
            dup2(errFd, 2) < 0) {
            // _exit skips the exit handlers and stdio buffers copied from the parent, which would
            // otherwise run or be flushed twice. Status 126 means the setup failed and 127 below
            // that the program could not be executed, as in a shell.
            _exit(126);
        }
        // execve does not search PATH, and a relative executable path is resolved against workDir,
        // since chdir has already happened.
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    stop();
}

std::string ChildProcess::stdoutText() const {
    return readFile(stdoutPath_);
}

std::string ChildProcess::stderrText() const {
    return readFile(stderrPath_);
}

std::string ChildProcess::describe() const {
    return "\n--- standard output ---\n" + stdoutText() + "--- standard error ---\n" + stderrText() + "---";
}

// A death by signal is reported the way shells do it, as 128 plus the signal number: SIGTERM (15)
// gives 143, SIGKILL (9) gives 137. Setting exitStatus_ also marks the child as collected.
void ChildProcess::reap(int status) {
    if (WIFEXITED(status)) exitStatus_ = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) exitStatus_ = 128 + WTERMSIG(status);
    else exitStatus_ = -1;
}

// Besides answering, this collects the exit status of a child that has ended; the waiting methods
// and stop() all build on that.
bool ChildProcess::running() {
    // Once the status is known the process id may belong to another process, so it must not be
    // waited for or signalled again.
    if (exitStatus_ || pid_ <= 0) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reap(status);
        return false;
    }
    return true;
}

// The child is checked before the clock, so one that has already ended yields its status even with
// a zero timeout. On timeout the child keeps running.
std::optional<int> ChildProcess::waitForExit(Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    return exitStatus_;
}

bool ChildProcess::waitFor(const std::function<std::string()>& read, std::string_view needle, Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Liveness is taken before the text is read. A child that writes the needle and exits
        // between the two steps still counts as alive in this round, and its last output is looked
        // at; the other order could miss it.
        const bool alive = running();
        if (read().find(needle) != std::string::npos) return true;
        if (!alive || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

bool ChildProcess::waitForStdout(std::string_view needle, Duration timeout) {
    return waitFor([this] { return stdoutText(); }, needle, timeout);
}

bool ChildProcess::waitForStderr(std::string_view needle, Duration timeout) {
    return waitFor([this] { return stderrText(); }, needle, timeout);
}

// Asks with SIGTERM, allows five seconds for an orderly end, then uses SIGKILL, which cannot be
// caught. Calling it again does nothing, because running() is false once the status is stored.
void ChildProcess::stop() {
    if (!running()) return;
    kill(pid_, SIGTERM);
    if (waitForExit(5s)) return;
    kill(pid_, SIGKILL);
    int status = 0;
    // The wait has no time limit but must be repeated if a signal interrupts it, or status would
    // not be filled in.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reap(status);
}

// The search moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
// An empty needle gives the length of the text plus one.
std::size_t countOccurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) {
        ++count;
    }
    return count;
}

// A final line break adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives
// "a", "" and "b". Empty text gives no lines.
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// ---------------------------------------------------------------------------

namespace {

udp::Address serverAddress(const std::string& server, std::uint16_t port) {
    std::optional<udp::Address> address = udp::Address::parse(server, port);
    if (!address) throw std::runtime_error("not an address: " + server);
    return *address;
}

}  // namespace

// socket_ is built from the family of server_, so server_ must be declared before socket_ in the
// class. Port 0 lets the system choose the local port.
GatewaySocket::GatewaySocket(const std::string& server, std::uint16_t port)
    : server_(serverAddress(server, port)), socket_(udp::Address::loopback(server_.family(), 0)) {}

void GatewaySocket::send(const Bytes& datagram) const {
    socket_.sendTo(server_, datagram);
}

std::optional<Bytes> GatewaySocket::receive(Duration timeout) const {
    auto received = receiveFrom(timeout);
    if (!received) return std::nullopt;
    return std::move(received->first);
}

std::optional<std::pair<Bytes, std::string>> GatewaySocket::receiveFrom(Duration timeout) const {
    std::optional<udp::Datagram> d = socket_.receive(timeout);
    if (!d) return std::nullopt;  // nothing in time, or e.g. ICMP port unreachable: nobody listens
    const std::string host = d->from.host();
    const std::string sender = d->from.family() == AF_INET6 && host.find(':') != std::string::npos
                                   ? "[" + host + "] " + std::to_string(d->from.port())
                                   : host + " " + std::to_string(d->from.port());
    return std::make_pair(std::move(d->bytes), sender);
}

// Acts as a barrier: it sends a PULL_DATA and gathers whatever arrives until the matching
// acknowledgement, which it leaves out of the result. An empty list means nothing else came first,
// whereas nullopt means no acknowledgement came, and datagrams gathered until then are dropped.
std::optional<std::vector<Bytes>> GatewaySocket::sync(Duration timeout) {
    // The token changes with each call and wraps from 65535 to 0.
    const std::uint16_t token = syncToken_++;
    const Eui eui{0x5F, 0x5F, 0x5F, 0x5F, 0x5F, 0x5F, 0x5F, 0x5F};
    const Bytes request = pullData(eui, token);
    send(request);
    const Bytes expected = wire::ackFor(request);
    std::vector<Bytes> others;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The remaining time is worked out anew for every datagram, so a steady stream of other
        // traffic cannot stretch the wait beyond the timeout.
        const auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        const auto answer = receive(left);
        if (!answer) return std::nullopt;
        if (*answer == expected) return others;
        others.push_back(*answer);
    }
}

namespace {

// A port of `type` (SOCK_STREAM, SOCK_DGRAM) on loopback that nothing holds
// at the moment: bound to port 0, read, closed.
std::uint16_t freePort(int type) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) throw systemError("socket");
    const sockaddr_in addr = loopback(0);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const auto error = systemError("bind");
        ::close(fd);
        throw error;
    }
    // The number must be read while the socket is still open.
    const std::uint16_t port = boundPort(fd);
    ::close(fd);
    return port;
}

}  // namespace

// The port is not reserved: another process may get it before the caller binds it, so use it soon.
std::uint16_t freeTcpPort() { return freePort(SOCK_STREAM); }

std::uint16_t freeUdpPort() { return freePort(SOCK_DGRAM); }

// Listens but does not accept. The kernel completes the handshake for connections in the backlog,
// so a client sees a successful connect and then waits for bytes that do not come.
SilentTcpServer::SilentTcpServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw systemError("socket");
    const sockaddr_in addr = loopback(0);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0) {
        const auto error = systemError("bind/listen");
        ::close(fd_);
        throw error;
    }
    port_ = boundPort(fd_);
}

SilentTcpServer::~SilentTcpServer() {
    if (fd_ >= 0) ::close(fd_);
}

PrivateMariaDb::PrivateMariaDb() {
    const char* script = std::getenv("QUELLMERE_MARIADB_SCRIPT");
    if (script == nullptr || *script == '\0') {
        throw std::runtime_error("QUELLMERE_MARIADB_SCRIPT is not set: it must name tools/mariadb-private.sh");
    }
    script_ = script;
    settings_.host = "127.0.0.1";
    // Chosen once per object and not per start, so the settings stay valid when the server is
    // stopped and started again.
    settings_.port = freeTcpPort();
    // Must match the account name written out in the SQL of start().
    settings_.user = "qt";
    settings_.password = "qt-" + uniqueName("pw");
}

PrivateMariaDb::~PrivateMariaDb() {
    stop();
}

void PrivateMariaDb::start() {
    const std::string dir = shellQuote((dir_.path() / "db").string());
    std::string output;
    // Marked first: a start that fails half-way may still leave a server to stop.
    running_ = true;
    if (runCommand("bash " + shellQuote(script_) + " start " + dir + " " + std::to_string(settings_.port), output) !=
        0) {
        throw std::runtime_error("private MariaDB did not start: " + output);
    }
    // IF NOT EXISTS lets a second start on the same data directory pass; the password still fits
    // because it is set once, in the constructor. The text is quoted twice, the password for SQL
    // here and the whole statement for the shell below.
    const std::string sql = "CREATE USER IF NOT EXISTS 'qt'@'127.0.0.1' IDENTIFIED BY " +
                            quoteLiteral(settings_.password) +
                            "; GRANT ALL PRIVILEGES ON *.* TO 'qt'@'127.0.0.1' WITH GRANT OPTION;";
    if (runCommand("bash " + shellQuote(script_) + " sql " + dir + " -e " + shellQuote(sql), output) != 0) {
        throw std::runtime_error("cannot create the account on the private MariaDB: " + output);
    }
}

// A stopped process keeps its sockets, so clients meet a server that holds connections open but
// does not answer, unlike one that has ended and refuses them.
void PrivateMariaDb::freeze() {
    // The file is read on each call because a restarted server has a new process id. If it is
    // missing the text is empty and std::stol throws.
    const std::string pid = readFile(dir_.path() / "db" / "mariadb.pid");
    if (::kill(static_cast<pid_t>(std::stol(pid)), SIGSTOP) != 0) throw systemError("SIGSTOP of the private MariaDB");
}

void PrivateMariaDb::resume() {
    const std::string pid = readFile(dir_.path() / "db" / "mariadb.pid");
    if (::kill(static_cast<pid_t>(std::stol(pid)), SIGCONT) != 0) throw systemError("SIGCONT of the private MariaDB");
}

void PrivateMariaDb::stop() {
    if (!running_) return;
    // A frozen server ends only once it runs again.
    try {
        // SIGCONT does no harm to a server that is not frozen. It throws if there is no process id
        // to read, as after a failed start, and the stop script should run even so.
        resume();
    } catch (const std::exception&) {
    }
    std::string output;
    runCommand("bash " + shellQuote(script_) + " stop " + shellQuote((dir_.path() / "db").string()), output);
    running_ = false;
}

// ---------------------------------------------------------------------------

namespace {

std::string requireClusterEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        throw std::runtime_error(std::string(name) +
                                 " is not set: these tests need the 3-node Galera cluster that tools/run-tests.sh "
                                 "starts (tools/galera-cluster.sh) and names in QUELLMERE_TEST_CLUSTER_HOSTS, _PORT, "
                                 "_USER, _PASSWORD, _DIR and QUELLMERE_GALERA_SCRIPT");
    }
    return value;
}

}  // namespace

GaleraCluster::GaleraCluster()
    : script_(requireClusterEnv("QUELLMERE_GALERA_SCRIPT")), dir_(requireClusterEnv("QUELLMERE_TEST_CLUSTER_DIR")) {
    std::string list = requireClusterEnv("QUELLMERE_TEST_CLUSTER_HOSTS");
    // Splits at commas. For "a,b" the first round takes "a" and moves start to 2; the second finds
    // no comma, takes the rest, "b", and ends.
    for (std::size_t start = 0;;) {
        const std::size_t comma = list.find(',', start);
        hosts_.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // The host stays unset here, since it differs per node; node() fills it in on a copy.
    settings_.port = static_cast<unsigned int>(std::stoul(requireClusterEnv("QUELLMERE_TEST_CLUSTER_PORT")));
    settings_.user = requireClusterEnv("QUELLMERE_TEST_CLUSTER_USER");
    settings_.password = requireClusterEnv("QUELLMERE_TEST_CLUSTER_PASSWORD");
}

// Nodes are counted from 1. For 0 the subtraction wraps to a huge index, so at() throws
// std::out_of_range, as it does for a number beyond the last node.
DbSettings GaleraCluster::node(std::size_t n) const {
    DbSettings s = settings_;
    s.host = hosts_.at(n - 1);
    return s;
}

// Puts node n first and keeps the others in their order: with hosts a, b, c, node 2 gives "b,a,c".
std::string GaleraCluster::hostListFrom(std::size_t n) const {
    std::string list = hosts_.at(n - 1);
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
        if (i + 1 != n) list += "," + hosts_[i];
    }
    return list;
}

void GaleraCluster::kill(std::size_t n) const {
    std::string output;
    if (runCommand("bash " + shellQuote(script_) + " kill " + shellQuote(dir_) + " " + std::to_string(n), output) != 0) {
        throw std::runtime_error("killing node " + std::to_string(n) + " failed: " + output);
    }
}

void GaleraCluster::restart(std::size_t n) const {
    std::string output;
    if (runCommand("bash " + shellQuote(script_) + " restart " + shellQuote(dir_) + " " + std::to_string(n), output) !=
        0) {
        throw std::runtime_error("restarting node " + std::to_string(n) + " failed: " + output);
    }
}

// The script's exit status is not looked at, so the text returned may be an error message.
std::string GaleraCluster::status() const {
    std::string output;
    runCommand("bash " + shellQuote(script_) + " status " + shellQuote(dir_), output);
    return output;
}

// ---------------------------------------------------------------------------

std::uint64_t euiValue(const Eui& eui) {
    std::uint64_t value = 0;
    for (const std::uint8_t b : eui) value = (value << 8) | b;
    return value;
}

// The version comes first here but last in wire::header. All the numeric arguments convert
// silently, so a mix-up would still compile.
Bytes header(std::uint8_t version, std::uint16_t token, std::uint8_t identifier, const Eui& eui) {
    return wire::header(token, identifier, euiValue(eui), version);
}

Bytes pullData(const Eui& eui, std::uint16_t token, std::uint8_t version) {
    return wire::pullData(token, euiValue(eui), version);
}

Bytes pushDataJson(const Eui& eui, std::string_view json, std::uint16_t token, std::uint8_t version) {
    return wire::pushDataJson(token, euiValue(eui), json, version);
}

Bytes pushData(const Eui& eui, const std::vector<RxpkEntry>& entries, std::uint16_t token, std::uint8_t version) {
    return wire::pushData(token, euiValue(eui), entries, version);
}

}  // namespace e2e
