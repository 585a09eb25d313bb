// The HTTP server on loopback: the route table's answers (404, 405, HEAD,
// a handler's error), the listening socket's errors, requests that are too
// big, slow or too many, request deadlines, room at the connection limit,
// capped streams, and stopping with connections open.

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

// However often a client sends a byte, its request must be in whole within
// the deadline, counted from the connection's start or, on a kept
// connection, from the answer before it: a trickled head, a trickled body
// and a second request trickled on a kept connection are each closed
// unanswered about a deadline after they began, while a request that is
// merely slow but whole in time is answered, and others are served all along.
TEST(HttpServer, ARequestMustBeInWithinItsDeadlineHoweverOftenTheClientSendsAByte) {
    HttpServer::Options options;
    options.requestDeadline = 1s;
    options.idleTimeout = 10s;
    auto server = makeServer(options);
    server->route("GET", "/", [](const HttpRequest&) { return HttpResponse::text(200, "ok\n"); });
    server->route("POST", "/", [](const HttpRequest&) { return HttpResponse::text(200, "posted\n"); });
    server->start();

    struct Case {
        const char* name;
        std::string answeredFirst;  // a whole request sent at once, answered before the trickle starts
        std::string trickled;       // then sent a byte every `every`
        std::chrono::milliseconds every;
        bool cut;  // closed unanswered at the deadline, else answered
    };
    const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'a');
    const std::vector<Case> cases{
        {"head", "", head, 100ms, true},
        {"body", "", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\n" + std::string(200, 'b'), 50ms, true},
        {"kept connection's second request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", head, 100ms, true},
        {"slow but in time", "", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 15ms, false},
    };
    struct Outcome {
        bool closed = false;
        std::chrono::milliseconds after{0};  // from the start of the trickle
        std::string answer;
    };
    std::vector<Outcome> outcomes(cases.size());
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        clients.emplace_back([&, i] {
            const Case& c = cases[i];
            Outcome& out = outcomes[i];
            RawConnection connection("127.0.0.1", server->port());
            if (!c.answeredFirst.empty()) {
                connection.send(c.answeredFirst);
                for (int wait = 0; wait < 100 && !out.answer.ends_with("ok\n"); ++wait) {
                    out.answer += connection.receiveAll(10ms);
                }
            }
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t at = 0; !out.closed && std::chrono::steady_clock::now() - start < 3s; ++at) {
                if (at < c.trickled.size()) connection.send(c.trickled.substr(at, 1));
                out.answer += connection.receiveAll(c.every, &out.closed);
            }
            out.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        });
    }
    // Others are served meanwhile, at once.
    for (int i = 0; i < 10; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_EQ(testhttp::get(urlOf(*server, "/"), 5s).status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 500ms);
        std::this_thread::sleep_for(150ms);
    }
    for (std::thread& t : clients) t.join();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Outcome& out = outcomes[i];
        if (cases[i].cut) {
            EXPECT_TRUE(out.closed) << "kept for " << out.after.count() << " ms";
            EXPECT_GE(out.after, 900ms);
            EXPECT_LT(out.after, 1800ms);
            EXPECT_EQ(occurrences(out.answer, "HTTP/1.1"), cases[i].answeredFirst.empty() ? 0U : 1U) << out.answer;
        } else {
            EXPECT_TRUE(out.answer.starts_with("HTTP/1.1 200")) << out.answer;
        }
    }
}

// At the limit, a new connection takes the place of the one that has waited
// longest for its request, whatever the addresses; the others are still
// served in full. With every place taken by connections being answered
// (streams), a new one is closed unanswered until one of them ends.
TEST(HttpServer, AtTheLimitANewConnectionTakesThePlaceOfTheOneWaitingLongest) {
    HttpServer::Options options;
    options.connectionLimit = 4;
    options.connectionsPerAddress = 4;
    options.requestDeadline = 30s;
    options.idleTimeout = 30s;
    auto server = makeServer(options);
    server->route("GET", "/", [](const HttpRequest&) { return HttpResponse::text(200, "ok\n"); });
    server->route("GET", "/events", [](const HttpRequest&) {
        HttpResponse response;
        response.stream = [](std::string& out) {
            std::this_thread::sleep_for(100ms);
            out = ": tick\n\n";
            return true;
        };
        return response;
    });
    server->start();

    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawConnection>("127.0.0.1", server->port(), "127.0.0." + std::to_string(2 + i)));
        ASSERT_TRUE(held.back()->connected());
        std::this_thread::sleep_for(50ms);  // in this order
    }
    std::this_thread::sleep_for(200ms);  // the server has accepted them
    const testhttp::Reply served = testhttp::get(urlOf(*server, "/"), 5s, "127.0.0.9");
    EXPECT_EQ(served.status, 200) << served.error;
    bool closed = false;
    EXPECT_EQ(held.front()->receiveAll(2s, &closed), "");
    EXPECT_TRUE(closed) << "the connection waiting longest was kept";
    for (std::size_t i = 1; i < held.size(); ++i) {
        held[i]->send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        const std::string answer = held[i]->receiveAll(5s);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << i << ": " << answer;
    }
    held.clear();

    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int i = 0; i < 4; ++i) {
        // One at a time, each once the last one's place is free.
        std::string head;
        for (int attempt = 0; attempt < 50 && !head.starts_with("HTTP/1.1 200"); ++attempt) {
            streams.push_back(std::make_unique<RawConnection>("127.0.0.1", server->port(), "127.0.0.2"));
            streams.back()->send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
            head = streams.back()->receiveAll(200ms);
            if (!head.starts_with("HTTP/1.1 200")) streams.pop_back();
        }
        ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    }
    const testhttp::Reply refused = testhttp::get(urlOf(*server, "/"), 5s, "127.0.0.9");
    EXPECT_EQ(refused.status, 0) << "a connection past the limit was served beside four streams";
    streams.pop_back();
    testhttp::Reply resumed;
    for (int i = 0; i < 50 && resumed.status != 200; ++i) {
        std::this_thread::sleep_for(50ms);
        resumed = testhttp::get(urlOf(*server, "/"), 5s, "127.0.0.9");
    }
    EXPECT_EQ(resumed.status, 200) << resumed.error;
}

// Streams are capped from one address and in all: one more is answered 503
// with the reason (its handler's stream freed unopened), other requests are
// served, and a stream that ends gives its place back.
TEST(HttpServer, StreamsAreCappedPerAddressAndInAll) {
    HttpServer::Options options;
    options.streamLimit = 3;
    options.streamsPerAddress = 2;
    auto server = makeServer(options);
    auto alive = std::make_shared<std::atomic<int>>(0);
    server->route("GET", "/", [](const HttpRequest&) { return HttpResponse::text(200, "ok\n"); });
    server->route("GET", "/events", [alive](const HttpRequest&) {
        HttpResponse response;
        response.contentType = "text/event-stream";
        ++*alive;
        std::shared_ptr<void> counted(nullptr, [alive](void*) { --*alive; });
        response.stream = [counted](std::string& out) {
            std::this_thread::sleep_for(100ms);
            out = ": tick\n\n";
            return true;
        };
        return response;
    });
    server->start();

    const auto open = [&](const std::string& source, std::string& head) {
        auto connection = std::make_unique<RawConnection>("127.0.0.1", server->port(), source);
        connection->send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
        head = connection->receiveAll(300ms);
        return connection;
    };
    std::string head;
    auto a1 = open("127.0.0.2", head);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    auto a2 = open("127.0.0.2", head);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    auto a3 = open("127.0.0.2", head);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 503")) << head;
    EXPECT_NE(head.find("Service Unavailable: 2 streams from your address are open (at most 2 from one address)"),
              std::string::npos)
        << head;
    auto b1 = open("127.0.0.3", head);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    auto c1 = open("127.0.0.4", head);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 503")) << head;
    EXPECT_NE(head.find("Service Unavailable: 3 streams are open (at most 3)"), std::string::npos) << head;
    EXPECT_EQ(testhttp::get(urlOf(*server, "/"), 5s, "127.0.0.4").status, 200);
    EXPECT_EQ(alive->load(), 3);

    a1.reset();
    bool opened = false;
    for (int i = 0; i < 30 && !opened; ++i) {
        std::this_thread::sleep_for(100ms);
        c1 = open("127.0.0.4", head);
        opened = head.starts_with("HTTP/1.1 200");
    }
    EXPECT_TRUE(opened) << head;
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
