// The HTTP server's connections: request deadlines, room at the limit and the
// caps on streams.
#include "web/http_connections.h"

#include <sys/socket.h>

#include <utility>
#include <vector>

#include "base/log.h"

namespace web {

// Limits how long a client may take over a request, how many connections are open and how many
// streams run. A connection waits in waiting_, ordered by deadline, from opened() until
// answering(), and again from answered() on; its entry is valid just while `waiting` is set. The
// watchdog thread cuts those past their deadline, and opened() cuts one when the limit is passed.
// A cut ends the traffic, but the object lives until closed() deletes it. mutex_ guards the flags,
// the counts and both maps.
struct HttpConnections::Connection {
    int fd = -1;
    std::string address;
    bool waiting = false;  // for a request, with an entry in waiting_
    bool cut = false;      // closed here, not yet by libmicrohttpd
    std::multimap<Clock::time_point, Connection*>::iterator entry;
};

namespace {

// Lines for the log, written once the lock is released: any client can cause
// them, so they are Verbose.
void logAll(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) logMessage(LogLevel::Verbose, line);
}

std::string durationText(std::chrono::milliseconds d) {
    // 30000 ms reads "30 s", 1500 ms stays "1500 ms".
    return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

}  // namespace

HttpConnections::StreamSlot::~StreamSlot() {
    owner_.streamEnded(address_);
}

HttpConnections::~HttpConnections() {
    stop();
}

void HttpConnections::start() {
    const std::lock_guard lock(mutex_);
    // A second start() leaves the running thread alone. After stop() the thread is joined, so
    // start() can make a new one.
    if (watchdog_.joinable()) return;
    stopping_ = false;
    watchdog_ = std::thread([this] { watch(); });
}

void HttpConnections::stop() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the lock, or watch() could test the flag, miss the change and then sleep
        // through the notification.
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined without the lock, which watch() needs to wake and return. A repeated stop() finds
    // nothing to join.
    if (watchdog_.joinable()) watchdog_.join();
}

// The caller holds mutex_. The socket is shut down, not closed, so its number cannot be reused
// while libmicrohttpd still has it. The connection leaves the count at once, and `cut` tells
// closed() not to subtract it again.
void HttpConnections::cut(Connection* connection) {
    ::shutdown(connection->fd, SHUT_RDWR);
    connection->cut = true;
    if (connection->waiting) {
        waiting_.erase(connection->entry);
        connection->waiting = false;
    }
    --open_;
}

// The caller gets a plain pointer that must end in closed(), which frees it. It may come back
// already cut, when the new connection was itself the one to go.
HttpConnections::Connection* HttpConnections::opened(int fd, std::string address) {
    auto* connection = new Connection{fd, std::move(address), true, false, {}};
    std::vector<std::string> lines;
    {
        const std::lock_guard lock(mutex_);
        connection->entry = waiting_.emplace(Clock::now() + limits_.requestDeadline, connection);
        ++open_;
        // With a limit of 100, the 101st connection makes one go, which brings the count back to
        // 100. waiting_ holds at least the new entry here, so begin() is valid.
        if (open_ > limits_.connections) {
            // The earliest deadline is the connection that has waited
            // longest; the new one's is the latest, so it goes only when no
            // other waits.
            Connection* longest = waiting_.begin()->second;
            // The text is made while the lock is held: after that, closed() may delete the
            // connection whose address it quotes.
            if (logEnabled(LogLevel::Verbose)) {
                lines.push_back("HTTP: " + std::to_string(limits_.connections) +
                                " connections open: closed the one that waited longest for its request, from " +
                                longest->address);
            }
            cut(longest);
        }
    }
    // The watchdog may be sleeping without a deadline because nothing waited; this makes it look
    // again.
    wake_.notify_all();
    logAll(lines);
    return connection;
}

void HttpConnections::answering(Connection* connection) {
    const std::lock_guard lock(mutex_);
    // Covers a connection already cut, whose entry is gone; erasing it again would be undefined
    // behaviour.
    if (!connection->waiting) return;
    waiting_.erase(connection->entry);
    connection->waiting = false;
}

void HttpConnections::answered(Connection* connection) {
    {
        const std::lock_guard lock(mutex_);
        // A cut connection must not wait again, or a second cut would take it off open_ twice.
        if (connection->cut || connection->waiting) return;
        connection->entry = waiting_.emplace(Clock::now() + limits_.requestDeadline, connection);
        connection->waiting = true;
    }
    wake_.notify_all();
}

void HttpConnections::closed(Connection* connection) {
    {
        const std::lock_guard lock(mutex_);
        // The entry goes before the delete below, so the watchdog cannot find a pointer to freed
        // memory.
        if (connection->waiting) waiting_.erase(connection->entry);
        if (!connection->cut) --open_;
    }
    delete connection;
}

std::unique_ptr<HttpConnections::StreamSlot> HttpConnections::openStream(const Connection* connection,
                                                                          std::string& refusal) {
    const std::lock_guard lock(mutex_);
    // Looking up a new address creates an entry of 0, which the refusal for the total limit
    // removes again.
    unsigned& ofAddress = streamsByAddress_[connection->address];
    if (ofAddress >= limits_.streamsPerAddress) {
        refusal = std::to_string(ofAddress) + " streams from your address are open (at most " +
                  std::to_string(limits_.streamsPerAddress) + " from one address)";
        return nullptr;
    }
    if (streams_ >= limits_.streams) {
        if (ofAddress == 0) streamsByAddress_.erase(connection->address);
        refusal = std::to_string(streams_) + " streams are open (at most " + std::to_string(limits_.streams) + ")";
        return nullptr;
    }
    ++ofAddress;
    ++streams_;
    return std::make_unique<StreamSlot>(*this, connection->address);
}

void HttpConnections::streamEnded(const std::string& address) {
    const std::lock_guard lock(mutex_);
    --streams_;
    const auto found = streamsByAddress_.find(address);
    // Dropping the entry at zero keeps the map from growing with every address that once had a
    // stream.
    if (found != streamsByAddress_.end() && --found->second == 0) streamsByAddress_.erase(found);
}

void HttpConnections::watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (waiting_.empty()) {
            // Waiting releases the mutex. After any wake the loop starts over, since the list or
            // stopping_ may have changed, or the wake may be spurious.
            wake_.wait(lock);
            continue;
        }
        // A copy, because the entry may be erased while wait_until has released the lock.
        const Clock::time_point due = waiting_.begin()->first;
        if (Clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        std::vector<std::string> lines;
        const auto now = Clock::now();
        while (!waiting_.empty() && waiting_.begin()->first <= now) {
            Connection* late = waiting_.begin()->second;
            if (logEnabled(LogLevel::Verbose)) {
                lines.push_back("HTTP: closed the connection from " + late->address + ": no whole request within " +
                                durationText(limits_.requestDeadline));
            }
            cut(late);
        }
        // Logging happens without the lock, so slow output does not hold up other connections; the
        // loop's test needs it back.
        lock.unlock();
        logAll(lines);
        lock.lock();
    }
}

}  // namespace web
