// The console log: the level threshold, and console lines written at once or
// gathered and written by one thread.
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Consecutive lines of one stream, ready to be written together.
struct Run {
    ConsoleStream stream;
    std::string text;
};

// The one console state: whether lines are gathered, and those that wait.
struct Console {
    std::mutex mutex;
    std::condition_variable ready;  // the gathering thread: lines wait, or stop
    std::condition_variable room;   // callers: the waiting lines fell below the bound
    bool gathering = false;
    bool stopping = false;
    std::vector<Run> waiting;
    std::size_t waitingBytes = 0;
};

// The threshold holds Normal before the first statement of the program runs,
// so messages written while the configuration is read are filtered by it.
LogLevel currentLogLevel = LogLevel::Normal;

constexpr const char* kLogLevelRange = "Log level must be between 0 (Silent) and 3 (Verbose).";

Console& console() {
    static Console instance;
    return instance;
}

void writeRun(ConsoleStream stream, std::string_view text) {
    std::ostream& out = stream == ConsoleStream::Out ? std::cout : std::cerr;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
}

// Gathered lines: straight to the descriptor, one system call for the whole
// run where the console takes it (the streams hold nothing: every line
// written through them is flushed at once).
void writeGathered(ConsoleStream stream, std::string_view text) {
    const int fd = stream == ConsoleStream::Out ? STDOUT_FILENO : STDERR_FILENO;
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a console that refuses lines loses them, as a stream would
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void gatherAndWrite(Console& c) {
    std::unique_lock<std::mutex> lock(c.mutex);
    std::vector<Run> runs;
    for (;;) {
        c.ready.wait(lock, [&] { return !c.waiting.empty() || c.stopping; });
        if (c.waiting.empty()) return;
        // The first line waits up to the window, so that the lines logged
        // meanwhile go out with it.
        c.ready.wait_for(lock, ConsoleGathering::kWindow,
                         [&] { return c.stopping || c.waitingBytes >= ConsoleGathering::kFlushBytes; });
        runs.clear();
        std::swap(runs, c.waiting);
        c.waitingBytes = 0;
        c.room.notify_all();
        lock.unlock();
        for (const Run& run : runs) writeGathered(run.stream, run.text);
        lock.lock();
    }
}

}  // namespace

void writeConsoleLine(ConsoleStream stream, std::string_view line) {
    Console& c = console();
    std::unique_lock<std::mutex> lock(c.mutex);
    if (!c.gathering) {
        std::string whole;
        whole.reserve(line.size() + 1);
        whole.append(line);
        whole += '\n';
        writeRun(stream, whole);
        return;
    }
    c.room.wait(lock, [&] { return c.waitingBytes < ConsoleGathering::kMaxBytes || !c.gathering; });
    if (!c.gathering) {
        lock.unlock();
        writeConsoleLine(stream, line);
        return;
    }
    const bool wasEmpty = c.waiting.empty();
    if (wasEmpty || c.waiting.back().stream != stream) c.waiting.push_back(Run{stream, {}});
    std::string& text = c.waiting.back().text;
    text.append(line);
    text += '\n';
    c.waitingBytes += line.size() + 1;
    // The gathering thread waits for a first line, then for the window or
    // enough bytes: a wake-up (a system call) only then.
    if (wasEmpty || c.waitingBytes >= ConsoleGathering::kFlushBytes) c.ready.notify_one();
}

ConsoleGathering::ConsoleGathering() {
    Console& c = console();
    std::cout.flush();
    std::cerr.flush();
    {
        const std::lock_guard<std::mutex> lock(c.mutex);
        c.stopping = false;
    }
    // Lines are gathered only once their writer runs.
    writer_ = std::thread([&c] { gatherAndWrite(c); });
    const std::lock_guard<std::mutex> lock(c.mutex);
    c.gathering = true;
}

ConsoleGathering::~ConsoleGathering() {
    Console& c = console();
    {
        const std::lock_guard<std::mutex> lock(c.mutex);
        c.stopping = true;
    }
    c.ready.notify_all();
    writer_.join();
    const std::lock_guard<std::mutex> lock(c.mutex);
    // Lines given after the thread's last look are written here, in order.
    for (const Run& run : c.waiting) writeGathered(run.stream, run.text);
    c.waiting.clear();
    c.waitingBytes = 0;
    c.gathering = false;
    c.room.notify_all();
}

bool logEnabled(LogLevel level) {
    return static_cast<int>(level) <= static_cast<int>(currentLogLevel);
}

void logMessage(LogLevel level, std::string_view message) {
    if (!logEnabled(level)) return;
    writeConsoleLine(ConsoleStream::Out, message);
}

LogLevel parseLogLevel(int level) {
    if (level < 0 || level > 3) throw std::invalid_argument(kLogLevelRange);
    return static_cast<LogLevel>(level);
}

void setLogLevel(int level) {
    currentLogLevel = parseLogLevel(level);
}

void initializeLogger(int logLevelValue) {
    try {
        parseLogLevel(logLevelValue);
        setLogLevel(logLevelValue);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Error initializing logger: ") + e.what());
    }
}
