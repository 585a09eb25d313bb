#pragma once
// The console log: levels and their threshold, and whole lines on standard
// output and standard error, in the order they were given, from any thread.
// Lines are written at once, except while a ConsoleGathering lives: then one
// thread writes them up to ConsoleGathering::kWindow later, many lines with
// one system call, so that a busy receive loop does not pay a write for every
// uplink it logs.

#include <chrono>
#include <cstddef>
#include <string_view>
#include <thread>

// Console log levels, compared as numbers: a message is written when its level
// is at or below the threshold.
enum class LogLevel : int { Silent = 0, Error = 1, Normal = 2, Verbose = 3 };

// True when a message of `level` would be written; lets callers skip building
// texts that would be filtered out.
bool logEnabled(LogLevel level);

// Writes `message` and a line feed to standard output and flushes, when `level`
// passes the threshold. The threshold is Normal until it is set. Safe to call
// from several threads: lines never interleave. The threshold is set once at
// start-up, before any other thread runs.
void logMessage(LogLevel level, std::string_view message);

// Validates `level` (0 to 3) and makes it the threshold.
// Throws std::invalid_argument for any other value; the threshold is then kept.
void setLogLevel(int level);

// Validates `level` (0 to 3) and returns it as a LogLevel; changes nothing.
// Throws std::invalid_argument for any other value.
LogLevel parseLogLevel(int level);

// Applies the configured level. Throws std::runtime_error
// ("Error initializing logger: " + reason) for a level outside 0 to 3.
void initializeLogger(int logLevelValue);

enum class ConsoleStream { Out, Err };

// Writes `line` and a line feed to `stream` whole: no other line is written
// into it, and lines keep the order of the calls, across both streams.
void writeConsoleLine(ConsoleStream stream, std::string_view line);

class ConsoleGathering {
public:
    // A line waits at most this long before it is written.
    static constexpr auto kWindow = std::chrono::milliseconds(50);
    // Waiting lines are written early once they hold this many bytes.
    static constexpr std::size_t kFlushBytes = 64 * 1024;
    // A caller waits while this many bytes wait: a console that takes
    // nothing holds the callers as a blocking write would, and memory stays
    // bounded.
    static constexpr std::size_t kMaxBytes = 1024 * 1024;

    // At most one lives at a time.
    ConsoleGathering();
    // Every waiting line is written before it returns; lines are written at
    // once again afterwards.
    ~ConsoleGathering();
    ConsoleGathering(const ConsoleGathering&) = delete;
    ConsoleGathering& operator=(const ConsoleGathering&) = delete;

private:
    std::thread writer_;
};
