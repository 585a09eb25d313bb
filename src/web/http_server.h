#pragma once
// The HTTP server of Quellmere (/metrics, /health and the dashboard): a table
// of routes over libmicrohttpd, which reads and checks the requests. Each
// connection is served by a thread of its own, up to a bounded number of
// connections; a handler gets the request and returns the response, whole or
// as a stream (Server-Sent Events). Slow clients cannot hold the server: a
// request must be in within a deadline, a client that sends its request at
// once finds room at the limit, and streams are capped (web/http_connections.h).
//
// The server's threads are made by start(); they inherit the signal mask of
// the thread that calls it, so the main thread calls it with SIGTERM and
// SIGINT blocked (base/stop_signal.h). Handlers run on those threads: they
// must never take a lock that the receive thread or the writer waits on for
// longer than a counter read.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/listen_address.h"
#include "base/owned_fd.h"
#include "web/http_connections.h"

struct MHD_Connection;
struct MHD_Daemon;

// One request, valid while its handler runs.
class HttpRequest {
public:
    HttpRequest(MHD_Connection* connection, std::string_view method, std::string_view path)
        : connection_(connection), method_(method), path_(path) {}

    // "GET", "HEAD", ... as sent.
    std::string_view method() const { return method_; }
    // The path, percent-escapes decoded, without the query.
    std::string_view path() const { return path_; }
    // A header's value (names compared without case), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
    // A query parameter's decoded value ("" for "?name"), or nullopt.
    std::optional<std::string> query(std::string_view name) const;
    // The user and password of an Authorization: Basic header, or nullopt.
    std::optional<std::pair<std::string, std::string>> basicAuth() const;

private:
    MHD_Connection* connection_;
    std::string_view method_;
    std::string_view path_;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // A streamed body instead of `body` (sent chunked): called again and
    // again on the connection's thread, it appends the next part to `out`
    // and returns true, or returns false to end the stream. It may wait for
    // something to send, but at most about kStreamWait at a time, so that the
    // server can stop; it may return true with nothing appended.
    std::function<bool(std::string& out)> stream;

    static HttpResponse text(int status, std::string body);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
public:
    // A streaming handler returns within this long (see HttpResponse::stream).
    static constexpr auto kStreamWait = std::chrono::milliseconds(500);
    // No route reads a request body; one up to this long is dropped, a
    // longer one gets 413 (or, sent chunked, the connection is closed).
    static constexpr std::size_t kMaxBodyBytes = 64 * 1024;

    struct Options {
        // Connections served at once, at most, each on a thread of its own.
        // A connection beyond them takes the place of the one that has
        // waited longest for its request (closed unanswered); with none
        // waiting, it is closed at once, unanswered.
        unsigned connectionLimit = 256;
        // Of them from one client address, at most; one more is closed at
        // once, unanswered.
        unsigned connectionsPerAddress = 32;
        // A request must be in whole (headers and any body) this long after
        // its connection opened, or after the answer before it on a kept
        // connection; past it the connection is closed unanswered, whatever
        // the client sends meanwhile.
        std::chrono::milliseconds requestDeadline{10000};
        // A connection idle this long (no byte received or sent) is closed:
        // a client that stops reading its answer, or waits between requests.
        std::chrono::seconds idleTimeout{10};
        // Streams open at once, in all and from one client address; a stream
        // beyond them is answered 503 with the reason.
        unsigned streamLimit = 64;
        unsigned streamsPerAddress = 16;
        // Memory per connection for the request line and headers: a request
        // whose headers do not fit gets 431, a longer URI 414.
        std::size_t connectionMemory = 32 * 1024;
        // When set, every request must carry this user and a password whose
        // SHA-256 (64 lower-case hex digits) is passwordSha256 (basic
        // authentication); others get 401.
        std::string user;
        std::string passwordSha256;
    };

    // Binds and listens on `address` at once (an IPv6 "::" also takes IPv4).
    // Throws std::runtime_error naming the address and the reason ("Address
    // already in use") when it cannot.
    HttpServer(const ListenAddress& address, Options options);
    explicit HttpServer(const ListenAddress& address) : HttpServer(address, Options{}) {}
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Adds a route, before start(). `path` is matched exactly, or, when it
    // ends with '*', as a prefix ("/api/*"). A GET route also answers HEAD.
    // A path no route matches gets 404; a method its routes do not take, 405
    // with the methods they take.
    void route(std::string method, std::string path, HttpHandler handler);

    // Starts serving. Throws std::runtime_error when the threads cannot start.
    void start();
    // Ends every connection (streams included) and the threads; idempotent.
    void stop();

    // The port listened on (the one the kernel picked for port 0).
    std::uint16_t port() const { return port_; }
    const std::string& addressText() const { return addressText_; }

    // Serves one request (for libmicrohttpd's callback).
    HttpResponse respond(const HttpRequest& request) const;
    bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
    // The account of the connections (for libmicrohttpd's callbacks).
    web::HttpConnections& connections() { return connections_; }

private:
    struct Route {
        std::string method;
        std::string path;
        bool prefix = false;
        HttpHandler handler;
    };

    Options options_;
    web::HttpConnections connections_;
    std::string addressText_;
    std::uint16_t port_ = 0;
    OwnedFd listenFd_;  // handed to the daemon by start(), which closes it
    MHD_Daemon* daemon_ = nullptr;
    std::vector<Route> routes_;
    std::atomic<bool> stopping_{false};
};
