// The HTTP server: the listening socket, libmicrohttpd's daemon and the route
// table it answers from.
#include "web/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include "base/log.h"
#include "web/basic_auth.h"

namespace {

constexpr int kListenBacklog = 128;
// Connections closed to make room may take a moment to go (their threads
// see the end of their sockets); libmicrohttpd's own limit leaves them this
// many places over the server's, so that the new ones are not refused meanwhile.
constexpr unsigned kClosingConnections = 64;

std::string systemError() {
    return std::strerror(errno);
}

// libmicrohttpd's own messages (a connection refused at the limit, a request
// too big, ...): Verbose lines, since any client can cause them.
void logFromDaemon(void*, const char* format, va_list arguments) {
    if (!logEnabled(LogLevel::Verbose)) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    std::string line = std::string("HTTP: ") + text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    logMessage(LogLevel::Verbose, line);
}

// A stream in progress: the handler's function and what it gave that is
// not sent yet.
struct Stream {
    const HttpServer* server;
    std::function<bool(std::string&)> next;
    std::unique_ptr<web::HttpConnections::StreamSlot> slot;  // its place under the caps
    std::string pending;
    std::size_t offset = 0;
};

ssize_t readStream(void* cls, std::uint64_t, char* buffer, std::size_t max) {
    auto* stream = static_cast<Stream*>(cls);
    try {
        while (stream->offset >= stream->pending.size()) {
            stream->pending.clear();
            stream->offset = 0;
            if (stream->server->stopping() || !stream->next(stream->pending)) return MHD_CONTENT_READER_END_OF_STREAM;
        }
    } catch (const std::exception& e) {
        logMessage(LogLevel::Error, std::string("HTTP: a stream ended by an error: ") + e.what());
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    const std::size_t n = std::min(max, stream->pending.size() - stream->offset);
    std::memcpy(buffer, stream->pending.data() + stream->offset, n);
    stream->offset += n;
    return static_cast<ssize_t>(n);
}

void freeStream(void* cls) {
    delete static_cast<Stream*>(cls);
}

void freeBody(void* cls) {
    delete static_cast<std::string*>(cls);
}

MHD_Response* makeResponse(const HttpServer& server, HttpResponse& response,
                           std::unique_ptr<web::HttpConnections::StreamSlot> slot) {
    MHD_Response* made = nullptr;
    if (response.stream) {
        auto stream = std::make_unique<Stream>(Stream{&server, std::move(response.stream), std::move(slot), {}, 0});
        made = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, readStream, stream.get(), freeStream);
        if (made != nullptr) stream.release();
    } else {
        auto body = std::make_unique<std::string>(std::move(response.body));
        made = MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), freeBody, body.get());
        if (made != nullptr) body.release();
    }
    if (made == nullptr) return nullptr;
    MHD_add_response_header(made, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str());
    for (const auto& [name, value] : response.headers) MHD_add_response_header(made, name.c_str(), value.c_str());
    return made;
}

// A request's state between libmicrohttpd's calls of onRequest.
struct RequestState {
    std::size_t bodyBytes = 0;  // of a request body, read and dropped
};

// The connection's entry in the server's account (its socket context).
web::HttpConnections::Connection* accountOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<web::HttpConnections::Connection*>(info->socket_context) : nullptr;
}

// The client's address as text, an IPv4 address mapped into IPv6 as IPv4.
std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address == nullptr) return text;
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
        } else {
            inet_ntop(AF_INET6, &v6, text, sizeof text);
        }
    }
    return text;
}

MHD_Result queue(const HttpServer& server, MHD_Connection* connection, HttpResponse& response,
                 std::unique_ptr<web::HttpConnections::StreamSlot> slot = nullptr) {
    MHD_Response* made = makeResponse(server, response, std::move(slot));
    if (made == nullptr) return MHD_NO;
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(response.status), made);
    MHD_destroy_response(made);
    return queued;
}

// libmicrohttpd calls this once the headers are in, then once per piece of
// the request body, then once more with none: the answer goes out on that
// last call, so that the connection stays open for the client's next request
// (an answer queued earlier makes libmicrohttpd close the connection).
MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char*, std::size_t* uploadSize, void** requestState) {
    auto& server = *static_cast<HttpServer*>(cls);
    web::HttpConnections::Connection* account = accountOf(connection);
    if (*requestState == nullptr) {
        *requestState = new RequestState;
        // No route reads a body: one up to the bound is dropped; a longer
        // one announced by its Content-Length gets 413 at once (and the
        // connection is closed after it).
        const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length != nullptr && std::strtoull(length, nullptr, 10) > HttpServer::kMaxBodyBytes) {
            if (account != nullptr) server.connections().answering(account);
            HttpResponse tooLarge = HttpResponse::text(413, "Content Too Large\n");
            return queue(server, connection, tooLarge);
        }
        return MHD_YES;
    }
    auto& state = *static_cast<RequestState*>(*requestState);
    if (*uploadSize > 0) {
        // A chunked body past the bound ends the connection unanswered: no
        // answer may be queued while a body comes in.
        state.bodyBytes += *uploadSize;
        *uploadSize = 0;
        return state.bodyBytes <= HttpServer::kMaxBodyBytes ? MHD_YES : MHD_NO;
    }
    // The request is in whole: its deadline no longer applies.
    if (account != nullptr) server.connections().answering(account);
    HttpResponse response;
    try {
        response = server.respond(HttpRequest(connection, method, url));
    } catch (const std::exception& e) {
        logMessage(LogLevel::Error, std::string("HTTP: ") + method + " " + url + " failed: " + e.what());
        response = HttpResponse::text(500, "Internal Server Error\n");
    }
    std::unique_ptr<web::HttpConnections::StreamSlot> slot;
    if (response.stream && account != nullptr) {
        std::string refusal;
        slot = server.connections().openStream(account, refusal);
        if (slot == nullptr) {
            // The handler's stream ends unopened (whatever it holds is freed).
            response = HttpResponse::text(503, "Service Unavailable: " + refusal + "\n");
            response.headers.emplace_back("Retry-After", "10");
        }
    }
    return queue(server, connection, response, std::move(slot));
}

void onCompleted(void* cls, MHD_Connection* connection, void** requestState, MHD_RequestTerminationCode) {
    delete static_cast<RequestState*>(*requestState);
    *requestState = nullptr;
    // The next request on a kept connection has a deadline of its own.
    if (web::HttpConnections::Connection* account = accountOf(connection)) {
        static_cast<HttpServer*>(cls)->connections().answered(account);
    }
}

// A connection accepted or closed: the server's account of it.
void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                  MHD_ConnectionNotificationCode code) {
    auto& connections = static_cast<HttpServer*>(cls)->connections();
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        const MHD_ConnectionInfo* client = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        if (fd == nullptr) return;
        *socketContext = connections.opened(fd->connect_fd, addressText(client != nullptr ? client->client_addr : nullptr));
    } else if (*socketContext != nullptr) {
        connections.closed(static_cast<web::HttpConnections::Connection*>(*socketContext));
        *socketContext = nullptr;
    }
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    const char* value = MHD_lookup_connection_value(connection_, MHD_HEADER_KIND, std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::pair<std::string, std::string>> HttpRequest::basicAuth() const {
    char* password = nullptr;
    char* user = MHD_basic_auth_get_username_password(connection_, &password);
    if (user == nullptr) return std::nullopt;
    std::pair<std::string, std::string> credentials(user, password != nullptr ? password : "");
    MHD_free(user);
    if (password != nullptr) MHD_free(password);
    return credentials;
}

std::optional<std::string> HttpRequest::query(std::string_view name) const {
    // By length, so that a value with a NUL byte ("%00") is had whole
    // rather than cut short at it; "?name" without '=' has no value.
    const char* value = nullptr;
    std::size_t length = 0;
    if (MHD_lookup_connection_value_n(connection_, MHD_GET_ARGUMENT_KIND, name.data(), name.size(), &value,
                                      &length) != MHD_YES) {
        return std::nullopt;
    }
    if (value == nullptr) return std::string();
    return std::string(value, length);
}

HttpResponse HttpResponse::text(int status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

HttpServer::HttpServer(const ListenAddress& address, Options options)
    : options_(options),
      connections_(web::HttpConnections::Limits{options.connectionLimit, options.requestDeadline, options.streamLimit,
                                                options.streamsPerAddress}),
      addressText_(address.text),
      port_(address.port) {
    const int family = address.address.ss_family;
    OwnedFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const std::string where = "cannot listen on " + address.text + " ([HTTP] listen): ";
    if (!fd.valid()) throw std::runtime_error(where + systemError());
    const int on = 1;
    // A restart binds again at once, although connections of the last run
    // may still be in TIME_WAIT.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) {
        // "[::]" takes IPv4 too, whatever the host's default.
        const int off = 0;
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0 ||
        ::listen(fd.get(), kListenBacklog) != 0) {
        throw std::runtime_error(where + systemError());
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        if (bound.ss_family == AF_INET) port_ = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
        if (bound.ss_family == AF_INET6) port_ = ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
    }
    listenFd_ = std::move(fd);
}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::route(std::string method, std::string path, HttpHandler handler) {
    Route route{std::move(method), std::move(path), false, std::move(handler)};
    if (!route.path.empty() && route.path.back() == '*') {
        route.path.pop_back();
        route.prefix = true;
    }
    routes_.push_back(std::move(route));
}

HttpResponse HttpServer::respond(const HttpRequest& request) const {
    if (!options_.user.empty()) {
        const auto credentials = request.basicAuth();
        if (!credentials ||
            !web::credentialsMatch(credentials->first, credentials->second, options_.user, options_.passwordSha256)) {
            HttpResponse response = HttpResponse::text(401, "Unauthorized\n");
            response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Quellmere\", charset=\"UTF-8\"");
            return response;
        }
    }
    const std::string_view method = request.method() == "HEAD" ? std::string_view("GET") : request.method();
    std::string allowed;
    for (const Route& route : routes_) {
        const bool matches = route.prefix ? request.path().starts_with(route.path) : request.path() == route.path;
        if (!matches) continue;
        if (route.method == method) return route.handler(request);
        if (!allowed.empty()) allowed += ", ";
        allowed += route.method;
        if (route.method == "GET") allowed += ", HEAD";
    }
    if (allowed.empty()) return HttpResponse::text(404, "Not Found\n");
    HttpResponse response = HttpResponse::text(405, "Method Not Allowed\n");
    response.headers.emplace_back("Allow", allowed);
    return response;
}

void HttpServer::start() {
    if (daemon_ != nullptr || !listenFd_.valid()) return;
    stopping_.store(false);
    // poll(), not select(): in relay mode the process may hold descriptors
    // past select()'s limit of 1,024.
    const unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
                           MHD_USE_ERROR_LOG;
    connections_.start();
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &onRequest, this,
        MHD_OPTION_EXTERNAL_LOGGER, &logFromDaemon, nullptr,
        MHD_OPTION_LISTEN_SOCKET, listenFd_.get(),
        MHD_OPTION_CONNECTION_LIMIT, options_.connectionLimit + kClosingConnections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, options_.connectionsPerAddress,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(options_.idleTimeout.count()),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, options_.connectionMemory,
        MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, this,
        MHD_OPTION_NOTIFY_CONNECTION, &onConnection, this,
        MHD_OPTION_END);
    if (daemon_ == nullptr) {
        connections_.stop();
        throw std::runtime_error("cannot start the HTTP server on " + addressText_);
    }
    // The daemon closes the listening socket when it stops.
    static_cast<void>(listenFd_.release());
}

void HttpServer::stop() {
    stopping_.store(true);
    if (daemon_ == nullptr) return;
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    connections_.stop();
}
