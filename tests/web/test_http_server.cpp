// The HTTP server on loopback: the route table's answers (404, 405, HEAD,
// a handler's error), the listening socket's errors, requests that are too
// big, slow or too many, streams, and stopping with connections open.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/listen_address.h"
#include "http_client.h"
#include "web/http_server.h"

namespace {

using namespace std::chrono_literals;
using testhttp::RawConnection;

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::string urlOf(const HttpServer& server, const std::string& path, const std::string& host = "127.0.0.1") {
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "http://" + h + ":" + std::to_string(server.port()) + path;
}

// A server on an ephemeral loopback port with short limits, so that the
// slow-client cases take a second, not ten.
std::unique_ptr<HttpServer> makeServer(HttpServer::Options options = {}, const std::string& listen = "127.0.0.1:0") {
    ListenAddress address;
    if (listen.ends_with(":0")) {
        // Port 0 is no valid setting; the address is made with port 1 and set to 0.
        address = parseListenAddress(listen.substr(0, listen.size() - 1) + "1");
        if (address.address.ss_family == AF_INET) {
            reinterpret_cast<sockaddr_in*>(&address.address)->sin_port = 0;
        } else {
            reinterpret_cast<sockaddr_in6*>(&address.address)->sin6_port = 0;
        }
    } else {
        address = parseListenAddress(listen);
    }
    return std::make_unique<HttpServer>(address, options);
}

TEST(HttpServer, RoutesAnswerAndEverythingElseGetsItsError) {
    auto server = makeServer();
    server->route("GET", "/hello", [](const HttpRequest& request) {
        HttpResponse response = HttpResponse::text(200, "hello " + request.query("name").value_or("nobody") + " " +
                                                            request.header("X-Test").value_or("-") + "\n");
        response.headers.emplace_back("X-Answer", "42");
        return response;
    });
    server->route("POST", "/hello", [](const HttpRequest&) { return HttpResponse::text(201, "posted\n"); });
    server->route("GET", "/api/*", [](const HttpRequest& request) {
        return HttpResponse::text(200, "api " + std::string(request.path()) + "\n");
    });
    server->route("GET", "/fails", [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("broken"); });
    server->start();

    testhttp::Reply hello = testhttp::request("GET", urlOf(*server, "/hello?name=a%20b"), 10s, {"X-Test: t1"});
    EXPECT_EQ(hello.status, 200) << hello.error;
    EXPECT_EQ(hello.body, "hello a b t1\n");
    EXPECT_EQ(hello.headers["x-answer"], "42");
    EXPECT_EQ(hello.headers["content-type"], "text/plain; charset=utf-8");

    const testhttp::Reply head = testhttp::request("HEAD", urlOf(*server, "/hello"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");

    EXPECT_EQ(testhttp::request("POST", urlOf(*server, "/hello")).status, 201);
    EXPECT_EQ(testhttp::get(urlOf(*server, "/api/devices/1")).body, "api /api/devices/1\n");

    struct Case {
        const char* method;
        const char* path;
        long status;
        const char* allow;
    };
    const Case cases[] = {
        {"GET", "/", 404, nullptr},
        {"GET", "/hello/", 404, nullptr},
        {"GET", "/HELLO", 404, nullptr},
        {"GET", "/api", 404, nullptr},
        {"DELETE", "/hello", 405, "GET, HEAD, POST"},
        {"PUT", "/api/x", 405, "GET, HEAD"},
        {"GET", "/fails", 500, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        testhttp::Reply reply = testhttp::request(c.method, urlOf(*server, c.path));
        EXPECT_EQ(reply.status, c.status) << reply.error;
        if (c.allow != nullptr) {
            EXPECT_EQ(reply.headers["allow"], c.allow);
        }
    }
    // The server answers on after the handler's error.
    EXPECT_EQ(testhttp::get(urlOf(*server, "/hello")).status, 200);

    // Requests follow each other on one connection (Prometheus keeps its
    // connection); a body no route reads is dropped, a longer one than the
    // bound gets 413 and the connection ends.
    RawConnection kept("127.0.0.1", server->port());
    kept.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
              "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"
              "GET /hello?name=again HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answers = kept.receiveAll(5s);
    EXPECT_EQ(occurrences(answers, "HTTP/1.1 200 OK"), 2U) << answers;
    EXPECT_EQ(occurrences(answers, "HTTP/1.1 201 Created"), 1U) << answers;
    EXPECT_NE(answers.find("hello again -"), std::string::npos) << answers;
    RawConnection big("127.0.0.1", server->port());
    big.send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
    bool closed = false;
    const std::string tooLarge = big.receiveAll(5s, &closed);
    EXPECT_TRUE(tooLarge.starts_with("HTTP/1.1 413")) << tooLarge;
    EXPECT_TRUE(closed);
    RawConnection chunked("127.0.0.1", server->port());
    chunked.send("POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    closed = false;
    for (int i = 0; i < 40 && !closed; ++i) {
        chunked.send("4000\r\n" + std::string(0x4000, 'c') + "\r\n");
        EXPECT_EQ(chunked.receiveAll(20ms, &closed), "");
    }
    EXPECT_TRUE(closed) << "a chunked body past the bound was taken";
}

TEST(HttpServer, ListensOnIpv6AndNamesTheAddressItCannotTake) {
    auto v6 = makeServer({}, "[::1]:0");
    v6->route("GET", "/", [](const HttpRequest&) { return HttpResponse::text(200, "six\n"); });
    v6->start();
    EXPECT_EQ(testhttp::get(urlOf(*v6, "/", "::1")).body, "six\n");

    auto first = makeServer();
    const ListenAddress taken = parseListenAddress("127.0.0.1:" + std::to_string(first->port()));
    try {
        HttpServer second(taken);
        ADD_FAILURE() << "a second server took the port";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot listen on " + taken.text + " ([HTTP] listen): Address already in use");
    }
}

TEST(HttpServer, RequestsTooBigOrMalformedGetTheirErrors) {
    auto server = makeServer();
    server->route("GET", "/", [](const HttpRequest&) { return HttpResponse::text(200, "ok\n"); });
    server->start();
    const std::string bigHeader = "X-Big: " + std::string(40000, 'a');
    EXPECT_EQ(testhttp::request("GET", urlOf(*server, "/"), 10s, {bigHeader}).status, 431);
    std::vector<std::string> manyHeaders;
    for (int i = 0; i < 2000; ++i) manyHeaders.push_back("X-H" + std::to_string(i) + ": value");
    EXPECT_EQ(testhttp::request("GET", urlOf(*server, "/"), 10s, manyHeaders).status, 431);
    EXPECT_EQ(testhttp::get(urlOf(*server, "/" + std::string(40000, 'u'))).status, 414);

    RawConnection garbage("127.0.0.1", server->port());
    ASSERT_TRUE(garbage.connected());
    garbage.send("THIS IS NOT HTTP\r\n\r\n");
    const std::string answer = garbage.receiveAll(5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
    EXPECT_EQ(testhttp::get(urlOf(*server, "/")).status, 200);
}

TEST(HttpServer, SlowClientsAreClosedAndDoNotHoldUpOthers) {
    HttpServer::Options options;
    options.idleTimeout = 1s;
    auto server = makeServer(options);
    server->route("GET", "/", [](const HttpRequest&) { return HttpResponse::text(200, "ok\n"); });
    server->start();

    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<RawConnection>("127.0.0.1", server->port()));
        ASSERT_TRUE(slow.back()->connected());
        slow.back()->send("GET / HTTP/1.1\r\nHost: x\r\n");  // and never the end of the headers
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(testhttp::get(urlOf(*server, "/"), 5s).status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms) << "a request waited for the slow clients";
    for (auto& connection : slow) {
        bool closed = false;
        const std::string answer = connection->receiveAll(5s, &closed);
        EXPECT_TRUE(closed) << "a slow client was kept past the idle timeout";
        EXPECT_EQ(answer, "");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(HttpServer, ConnectionsPastTheLimitAreClosedAndServiceResumes) {
    HttpServer::Options options;
    options.connectionLimit = 4;
    options.connectionsPerAddress = 4;
    options.idleTimeout = 30s;
    auto server = makeServer(options);
    server->route("GET", "/", [](const HttpRequest&) { return HttpResponse::text(200, "ok\n"); });
    server->start();

    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawConnection>("127.0.0.1", server->port()));
        ASSERT_TRUE(held.back()->connected());
    }
    std::this_thread::sleep_for(200ms);  // the server has accepted them
    const testhttp::Reply refused = testhttp::get(urlOf(*server, "/"), 5s);
    EXPECT_EQ(refused.status, 0) << "a connection past the limit was served";
    // Each held connection is still served, in full.
    held.front()->send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answer = held.front()->receiveAll(5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    held.clear();
    // The server notices the closed connections within moments.
    testhttp::Reply resumed;
    for (int i = 0; i < 50 && resumed.status != 200; ++i) {
        std::this_thread::sleep_for(50ms);
        resumed = testhttp::get(urlOf(*server, "/"), 5s);
    }
    EXPECT_EQ(resumed.status, 200) << resumed.error;
}

TEST(HttpServer, StreamsUntilTheClientOrTheServerEnds) {
    auto server = makeServer();
    std::atomic<int> parts{0};
    server->route("GET", "/events", [&parts](const HttpRequest&) {
        HttpResponse response;
        response.contentType = "text/event-stream";
        response.stream = [&parts, n = 0](std::string& out) mutable {
            if (n == 3) {
                std::this_thread::sleep_for(HttpServer::kStreamWait);  // nothing to send for a while
                return true;
            }
            out = "data: " + std::to_string(n++) + "\n\n";
            ++parts;
            return true;
        };
        return response;
    });
    server->start();

    RawConnection client("127.0.0.1", server->port());
    client.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string first = client.receiveAll(1500ms);
    EXPECT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos) << first;
    EXPECT_NE(first.find("data: 0\n\n"), std::string::npos) << first;
    EXPECT_NE(first.find("data: 2\n\n"), std::string::npos) << first;
    EXPECT_EQ(parts.load(), 3);

    // Stopping ends the stream and the idle keep-alive connections at once.
    RawConnection idle("127.0.0.1", server->port());
    const auto start = std::chrono::steady_clock::now();
    server->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    bool closed = false;
    client.receiveAll(2s, &closed);
    EXPECT_TRUE(closed);
}

// The main thread blocks SIGTERM and SIGINT before it starts the server, so
// that a stop signal always reaches the receive loop: the server's threads
// keep them blocked.
TEST(HttpServer, ThreadsKeepTheStartingThreadsSignalMask) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
    auto server = makeServer();
    server->route("GET", "/mask", [](const HttpRequest&) {
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        return HttpResponse::text(200, sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1
                                           ? "blocked"
                                           : "open");
    });
    server->start();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(testhttp::get(urlOf(*server, "/mask")).body, "blocked");
}

}  // namespace
