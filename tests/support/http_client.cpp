// HTTP for the tests: libcurl requests and raw TCP connections.
#include "http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace testhttp {

namespace {

// Gives the tests two ways to speak HTTP to a server. Complete requests go through libcurl, whose
// callbacks fill the body and headers of the Reply while the transfer runs. A raw TCP socket lets
// a test decide which bytes are sent and when. Neither path throws when the server cannot be
// reached: a request then comes back with status 0 and an error text, and a raw connection reports
// that it is not connected.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// libcurl hands over one complete header line per call, line ending included. "Content-Type:
// text/plain\r\n" is stored as "content-type" with the value "text/plain". The status line and the
// closing blank line normally hold no colon and are passed over. A repeated name keeps its last
// value.
std::size_t appendHeader(char* data, std::size_t size, std::size_t count, void* out) {
    const std::string line(data, size * count);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
            value.pop_back();
        }
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    // Any other count would make libcurl abort the transfer with a write error, so skipped lines
    // count as consumed too.
    return size * count;
}

// curl_global_init must have finished before the first handle is made; call_once ensures that even
// when several threads make their first request together.
void initializeCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Reply request(const std::string& method, const std::string& url, std::chrono::milliseconds timeout,
              const std::vector<std::string>& extraHeaders, const std::string& source) {
    initializeCurl();
    Reply reply;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
    curl_slist* headers = nullptr;
    for (const std::string& h : extraHeaders) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // A custom method changes just the word that is sent. Without NOBODY, libcurl would wait for
    // the body that a HEAD answer's Content-Length announces.
    if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Keeps libcurl's timeouts from using signals, which matters in a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Ignores proxy variables in the environment, so the request reaches the server under test
    // directly.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // The "host!" prefix makes libcurl read the source as an address, not as the name of a network
    // interface.
    const std::string local = "host!" + source;
    if (!source.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, local.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    const CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    } else {
        // status stays 0 here, though headers and body may already hold what arrived before the
        // failure, for instance before a timeout.
        reply.error = curl_easy_strerror(code);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

std::string baseUrl(std::string_view listenText) {
    return "http://" + std::string(listenText);
}

namespace {

// A colon marks the host as IPv6, which is given without brackets ("::1"). The returned length is
// that of the family's own structure, for bind and connect.
socklen_t socketAddress(const std::string& host, std::uint16_t port, sockaddr_storage& address) {
    address = {};
    if (host.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
        return sizeof *v6;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &v4->sin_addr);
    return sizeof *v4;
}

}  // namespace

RawConnection::RawConnection(const std::string& host, std::uint16_t port, const std::string& source) {
    sockaddr_storage address{};
    const socklen_t length = socketAddress(host, port, address);
    fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    bool bound = true;
    if (!source.empty()) {
        sockaddr_storage local{};
        // Port 0 leaves the choice of the local port to the kernel.
        const socklen_t localLength = socketAddress(source, 0, local);
        bound = ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), localLength) == 0;
    }
    if (!bound || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the
        // whole test process. The kernel may take part of the data: if 4096 of 10000 bytes go, the
        // loop sends the other 5904.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string RawConnection::receiveAll(std::chrono::milliseconds timeout, bool* closed) {
    std::string received;
    const auto until = std::chrono::steady_clock::now() + timeout;
    if (closed != nullptr) *closed = false;
    for (;;) {
        // Recomputed on each pass, so a server that sends a byte now and then cannot stretch the
        // wait beyond the one deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return received;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // Zero is an orderly close; an error other than EINTR, such as a reset, is reported as
        // closed too. What arrived earlier is still returned.
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            if (closed != nullptr) *closed = true;
            return received;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace testhttp
