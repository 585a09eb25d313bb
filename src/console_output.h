#pragma once
// The program's console: whole lines on standard output and standard error,
// in the order they were given, from any thread. Lines are written at once,
// except while a ConsoleGathering lives: then one thread writes them up to
// ConsoleGathering::kWindow later, many lines with one system call, so that a
// busy receive loop does not pay a write for every uplink it logs.

#include <chrono>
#include <cstddef>
#include <string_view>
#include <thread>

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
