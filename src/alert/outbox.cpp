// The webhook outbox: its file and its delivery thread.
#include "alert/outbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "alert/webhook.h"
#include "base/log.h"

namespace alert {
namespace {

// Writes `text` whole to a new or appended file and flushes it to disk.
bool writeDurably(const std::filesystem::path& path, const std::string& text, bool append) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    // One write may take only part of the text, so the loop goes on from `done` until all of it is
    // handed over. A signal (EINTR) repeats the call; a return of 0 counts as a failure, since it
    // would otherwise loop forever.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    const bool synced = ::fdatasync(fd) == 0;
    // close comes first in the condition, so the descriptor is released even when the flush
    // failed; either failure makes the whole write count as failed.
    return ::close(fd) == 0 && synced;
}

}  // namespace

Outbox::Outbox(Options options) : options_(std::move(options)) {}

Outbox::~Outbox() {
    stop();
}

// One entry as one line: dump with indent -1 adds no line breaks and escapes those inside the
// body, which is what lets start() read the file with getline. Invalid UTF-8 is replaced, where
// the default handler would throw. `seq` is left out, as start() numbers the entries anew.
std::string Outbox::line(const Entry& entry) {
    return nlohmann::json{{"url", entry.url}, {"id", entry.id}, {"body", entry.body}}.dump(
               -1, ' ', false, nlohmann::json::error_handler_t::replace) +
           "\n";
}

void Outbox::start() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::ifstream in(options_.file);
        std::string text;
        std::size_t bad = 0;
        // A file that cannot be opened, such as on a first run, gives no lines and so an empty
        // outbox.
        while (std::getline(in, text)) {
            const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
            if (j.is_discarded() || !j.is_object() || !j.contains("url") || !j["url"].is_string() ||
                !j.contains("id") || !j["id"].is_string() || !j.contains("body") || !j["body"].is_string()) {
                ++bad;  // a torn last line after a crash, as a rule
                continue;
            }
            entries_.push_back({nextSeq_++, j["url"], j["id"], j["body"]});
        }
        if (bad > 0) {
            logMessage(LogLevel::Error, "Alerts: " + std::to_string(bad) + " unreadable lines of " +
                                            options_.file.string() + " dropped.");
        }
        if (!entries_.empty()) {
            logMessage(LogLevel::Normal, "Alerts: " + std::to_string(entries_.size()) +
                                             " webhook deliveries of an earlier run are tried again.");
        }
        // Rewriting removes the bad lines for good. A torn last line without its newline would
        // otherwise run into the next entry that add() appends, and spoil that one too.
        if (bad > 0) rewrite();
        pending_.store(entries_.size());
    }
    thread_ = std::thread([this] { run(); });
}

void Outbox::stop() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Set under mutex_, so that run() cannot miss the wake-up between testing `stopping_` and
        // starting to wait.
        stopping_ = true;
    }
    // A POST runs without mutex_ held, so it is told to end through this atomic, not through
    // `stopping_`.
    cancel_.store(true);
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Outbox::add(const std::string& id, const std::string& body) {
    if (options_.urls.empty()) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (const std::string& url : options_.urls) {
            entries_.push_back({nextSeq_++, url, id, body});
            text += line(entries_.back());
        }
        // All URLs' lines go out in one write and one flush. mutex_ is still held, so run() cannot
        // pick up an entry before the file has been tried.
        if (!writeDurably(options_.file, text, true)) {
            logMessage(LogLevel::Error, "Alerts: cannot write " + options_.file.string() + " (" +
                                            std::strerror(errno) + "); event " + id +
                                            " is delivered while the program runs, and lost on a stop.");
        }
        pending_.store(entries_.size());
    }
    wake_.notify_all();
}

void Outbox::rewrite() {
    std::string text;
    for (const Entry& entry : entries_) text += line(entry);
    std::filesystem::path tmp = options_.file;
    tmp += ".tmp";
    // The full text is written and flushed under another name first, so a failure here leaves the
    // old file as it was. Entries already delivered may then still be in it, and are posted again
    // after a restart.
    if (!writeDurably(tmp, text, false)) {
        logMessage(LogLevel::Error, "Alerts: cannot write " + tmp.string() + ": " + std::strerror(errno));
        return;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, options_.file, ec);
    if (ec) logMessage(LogLevel::Error, "Alerts: cannot replace " + options_.file.string() + ": " + ec.message());
}

void Outbox::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // The first entry of each URL whose time has come, in order.
        const auto now = std::chrono::steady_clock::now();
        const Entry* due = nullptr;
        auto wakeAt = std::chrono::steady_clock::time_point::max();
        std::vector<std::string> seen;
        // Only the first entry of a URL is looked at, which keeps each URL's order. With A1, A2,
        // B1 queued and A backing off, A2 is passed over and B1 is posted.
        for (const Entry& entry : entries_) {
            if (std::find(seen.begin(), seen.end(), entry.url) != seen.end()) continue;
            seen.push_back(entry.url);
            // A URL not tried before gets a default Target, whose `next` is the clock's epoch, so
            // it is due at once.
            const Target& target = targets_[entry.url];
            if (target.next <= now) {
                due = &entry;
                break;
            }
            wakeAt = std::min(wakeAt, target.next);
        }
        if (due == nullptr) {
            // `wakeAt` is still max only when there are no entries. Either wait may end early
            // without harm, because the loop looks at everything again.
            if (wakeAt == std::chrono::steady_clock::time_point::max()) {
                wake_.wait(lock);
            } else {
                wake_.wait_until(lock, wakeAt);
            }
            continue;
        }
        // A copy, so that nothing in `entries_` is read while the lock is released for the POST
        // and add() may be changing the queue.
        const Entry entry = *due;
        lock.unlock();
        const PostResult result = postJson(entry.url, options_.header, entry.body, options_.timeout, cancel_);
        lock.lock();
        Target& target = targets_[entry.url];
        // Success is handled before `stopping_` is tested, so a delivery that completes during a
        // stop still leaves the file.
        if (result.ok()) {
            target.backoff = std::chrono::milliseconds(0);
            target.next = {};
            const auto it = std::find_if(entries_.begin(), entries_.end(),
                                         [&entry](const Entry& e) { return e.seq == entry.seq; });
            if (it != entries_.end()) entries_.erase(it);
            rewrite();
            delivered_.fetch_add(1);
            pending_.store(entries_.size());
            continue;
        }
        // A POST cut short by stop() is no failure of the receiver: it is not counted, and its
        // entry stays in the file.
        if (stopping_) break;
        failed_.fetch_add(1);
        // With the default options the waits are 1000, 2000, 4000 ms and so on to 32000, then
        // 60000 from there on. The lower bound turns the initial 0 into the first wait; clamp
        // needs firstRetry to be no greater than maxRetry.
        target.backoff = std::clamp(target.backoff * 2, options_.firstRetry, options_.maxRetry);
        target.next = std::chrono::steady_clock::now() + target.backoff;
        logMessage(LogLevel::Normal, "Alerts: webhook " + entry.url + " failed for event " + entry.id + " (" +
                                         result.error + "); tried again in " +
                                         std::to_string(target.backoff.count()) + " ms.");
    }
}

}  // namespace alert
