#pragma once
// The HTTP server's account of its connections: which wait for a request and
// until when, and how many streams each client address holds. It keeps three
// rules whatever a client sends:
//   - a request must be in whole (headers and any body) within the request
//     deadline of its connection's start, or of the answer before it on a
//     kept connection; a connection past it is closed unanswered, however
//     often it sends a byte (an idle timeout alone counts silence only);
//   - at the connection limit, a new connection takes the place of the one
//     that has waited longest for its request (closed unanswered), so that a
//     client that sends its request at once always finds room, however many
//     slow ones hold connections and from however many addresses; with none
//     waiting, the new one is closed;
//   - streams are capped in all and per client address.
// Connections being answered are never closed here. Closing is a shutdown()
// of the socket, under the lock that closed() takes before libmicrohttpd
// closes the descriptor, so that it never reaches a reused descriptor; the
// connection's own thread then sees the end and closes it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace web {

class HttpConnections {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        unsigned connections = 256;
        std::chrono::milliseconds requestDeadline{10000};
        unsigned streams = 64;
        unsigned streamsPerAddress = 16;
    };

    // One open connection (libmicrohttpd's socket context).
    struct Connection;

    // Held by a stream while it runs; gives its place back when destroyed.
    class StreamSlot {
    public:
        StreamSlot(HttpConnections& owner, std::string address) : owner_(owner), address_(std::move(address)) {}
        ~StreamSlot();
        StreamSlot(const StreamSlot&) = delete;
        StreamSlot& operator=(const StreamSlot&) = delete;

    private:
        HttpConnections& owner_;
        const std::string address_;
    };

    explicit HttpConnections(Limits limits) : limits_(limits) {}
    ~HttpConnections();
    HttpConnections(const HttpConnections&) = delete;
    HttpConnections& operator=(const HttpConnections&) = delete;

    // Starts and stops the thread that closes connections past their deadline.
    void start();
    void stop();

    // A connection accepted on socket `fd` from `address` (its text, for the
    // log and the stream caps). At the limit, it closes the connection that
    // has waited longest for its request, or this one.
    Connection* opened(int fd, std::string address);
    // Its request is in: no deadline while it is answered.
    void answering(Connection* connection);
    // Its answer is out: the deadline of its next request starts.
    void answered(Connection* connection);
    // libmicrohttpd closes it; `connection` is gone after this.
    void closed(Connection* connection);

    // A place for a stream of `connection`, or nullptr and, in `refusal`,
    // why not (the reason a client gets with 503).
    std::unique_ptr<StreamSlot> openStream(const Connection* connection, std::string& refusal);

private:
    void watch();
    // Under mutex_: closes a connection that is waiting for its request.
    void cut(Connection* connection);
    void streamEnded(const std::string& address);

    const Limits limits_;
    std::mutex mutex_;
    std::condition_variable wake_;
    // Connections waiting for a request, by their deadline.
    std::multimap<Clock::time_point, Connection*> waiting_;
    // Connections open and not closed here (those closed here may take a
    // moment to go).
    std::size_t open_ = 0;
    unsigned streams_ = 0;
    std::unordered_map<std::string, unsigned> streamsByAddress_;
    bool stopping_ = false;
    std::thread watchdog_;
};

}  // namespace web
