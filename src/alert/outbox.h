#pragma once
// The webhook outbox: every event this instance owns, once per webhook URL,
// delivered at least once. An entry is appended to a file in the journal's
// folder before its first attempt, and the file is rewritten (a new file
// renamed over it) when entries are delivered, so that a stop, a crash or a
// receiver that is down loses none: the file is read again at start. A
// thread of its own posts the entries, each URL's in order; a receiver that
// fails (no answer, or not 2xx) is tried again after a back-off that doubles
// up to a bound, the same body with the same event id every time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace alert {

class Outbox {
public:
    struct Options {
        std::filesystem::path file;     // e.g. journal/alerts.outbox
        std::vector<std::string> urls;  // each event goes to every one
        std::string header;             // "Name: value", or empty
        std::chrono::milliseconds firstRetry{1000};
        std::chrono::milliseconds maxRetry{60000};
        std::chrono::seconds timeout{10};  // one POST at most
    };

    explicit Outbox(Options options);
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Reads the entries left by an earlier run (a line that is not an entry
    // is logged and dropped) and starts the delivery thread.
    void start();
    // Ends the thread, within a POST's cancel; what is undelivered stays in
    // the file.
    void stop();

    // An event's JSON text, with its id, for every URL: in the file first
    // (a disk that refuses it is logged; the entries are still tried while
    // the program runs), then tried at once.
    void add(const std::string& id, const std::string& body);

    std::uint64_t pending() const { return pending_.load(); }
    std::uint64_t delivered() const { return delivered_.load(); }
    std::uint64_t failed() const { return failed_.load(); }

private:
    struct Entry {
        std::uint64_t seq = 0;
        std::string url;
        std::string id;
        std::string body;
    };
    struct Target {
        std::chrono::steady_clock::time_point next{};
        std::chrono::milliseconds backoff{0};
    };
    void run();
    // Rewrites the file with `entries_`; callers hold mutex_.
    void rewrite();
    static std::string line(const Entry& entry);

    const Options options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> entries_;
    std::map<std::string, Target> targets_;  // by URL
    std::uint64_t nextSeq_ = 1;
    bool stopping_ = false;
    std::atomic<bool> cancel_{false};
    std::thread thread_;
    std::atomic<std::uint64_t> pending_{0};
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<std::uint64_t> failed_{0};
};

}  // namespace alert
