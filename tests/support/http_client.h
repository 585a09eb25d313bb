#pragma once
// HTTP for the tests: requests through libcurl (a real client), and a raw TCP
// connection for the clients a server must survive (slow, oversized, many).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testhttp {

struct Reply {
    long status = 0;  // 0: no answer (refused, closed, timed out)
    std::string error;  // libcurl's reason when there was no answer
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// One request on a connection of its own. `url` such as
// "http://127.0.0.1:9170/metrics" or "http://[::1]:9170/health"; `source`,
// when set, the local address to send from (127.0.0.2: another client
// address on loopback).
Reply request(const std::string& method, const std::string& url,
              std::chrono::milliseconds timeout = std::chrono::seconds(10),
              const std::vector<std::string>& extraHeaders = {}, const std::string& source = "");
inline Reply get(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                 const std::string& source = "") {
    return request("GET", url, timeout, {}, source);
}

// "http://HOST:PORT" for a listen address text ("127.0.0.1:9170", "[::1]:9170").
std::string baseUrl(std::string_view listenText);

// A TCP connection to 127.0.0.1 or ::1 that sends what it is told, when it
// is told: for slow and oversized requests; from `source` when set.
class RawConnection {
public:
    RawConnection(const std::string& host, std::uint16_t port, const std::string& source = "");
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    // False when the server has closed the connection (or reset it).
    bool send(std::string_view bytes);
    // Everything received until the server closes the connection or
    // `timeout` passes; `closed` tells which.
    std::string receiveAll(std::chrono::milliseconds timeout, bool* closed = nullptr);

private:
    int fd_ = -1;
};

}  // namespace testhttp
