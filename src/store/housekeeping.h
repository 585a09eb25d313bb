#pragma once
// Quellmere's chores on the database, off the hot path, on a thread and a
// connection of their own: the device table is filled from a devicelog that
// was written before the table existed, and the history is cut to its
// retention. Both go in small steps (a few thousand rows a statement, a pause
// between statements), so that the writer, which stores the same tables,
// never waits for them longer than a batch takes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "base/settings.h"
#include "store/mysql_handles.h"

class Housekeeping {
public:
    struct Options {
        bool history = true;
        int hourlyDays = 30;
        int dailyDays = 730;
        int deviceDays = 30;
        // A round of retention this often.
        std::chrono::milliseconds retentionInterval = std::chrono::minutes(10);
        // Rows per statement, at most, and the pause after each statement.
        std::uint32_t stepRows = 2000;
        std::chrono::milliseconds stepPause{20};
    };

    Housekeeping(Settings::Database target, Options options);
    ~Housekeeping();
    Housekeeping(const Housekeeping&) = delete;
    Housekeeping& operator=(const Housekeeping&) = delete;

    // Connects at once, on the calling thread (a failure is tried again on
    // the chores' thread), so that its lines come in start-up order.
    void start();
    // Ends the thread after the statement under way (at most a read timeout).
    void stop();

    // Devicelog rows whose device the fill has taken into the device table;
    // true once the fill is done.
    std::uint64_t devicesFilled() const { return filled_.load(); }
    bool fillDone() const { return fillDone_.load(); }
    // History rows deleted for their age so far, and rounds of retention run.
    std::uint64_t rowsDeleted() const { return deleted_.load(); }
    std::uint64_t retentionRounds() const { return rounds_.load(); }

private:
    void run();
    bool connect();
    // Waits `duration` unless stop() comes first; false then.
    bool pause(std::chrono::milliseconds duration);

    const Settings::Database target_;
    const Options options_;
    std::thread thread_;
    ConnectionPtr conn_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::atomic<std::uint64_t> filled_{0};
    std::atomic<bool> fillDone_{false};
    std::atomic<std::uint64_t> deleted_{0};
    std::atomic<std::uint64_t> rounds_{0};
};
