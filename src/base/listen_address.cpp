// Reading of listen addresses: numeric IPv4 and bracketed IPv6 with a port.
#include "base/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <stdexcept>

namespace {

constexpr const char* kForm =
    "expected an IPv4 address, or an IPv6 address in brackets, then ':' and a port, such as 127.0.0.1:9170 or "
    "[::1]:9170";

[[noreturn]] void reject(std::string_view text, const std::string& reason) {
    throw std::invalid_argument("'" + std::string(text) + "': " + reason);
}

std::uint16_t portOf(std::string_view text, std::string_view digits) {
    if (digits.empty()) reject(text, std::string("no port: ") + kForm);
    if (digits.size() > 5) reject(text, "port out of range (1 to 65535)");
    unsigned long port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') reject(text, "the port is not a decimal number");
        port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port < 1 || port > 65535) reject(text, "port out of range (1 to 65535)");
    return static_cast<std::uint16_t>(port);
}

}  // namespace

ListenAddress parseListenAddress(std::string_view text) {
    ListenAddress result;
    std::string host;
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) reject(text, "no ']' after the IPv6 address");
        host = std::string(text.substr(1, close - 1));
        if (close + 1 >= text.size() || text[close + 1] != ':') reject(text, std::string("no ':' and port: ") + kForm);
        portText = text.substr(close + 2);
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) reject(text, "'" + host + "' is no IPv6 address");
        result.port = portOf(text, portText);
        v6.sin6_port = htons(result.port);
        std::memcpy(&result.address, &v6, sizeof v6);
        result.length = sizeof v6;
        char normal[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &v6.sin6_addr, normal, sizeof normal);
        // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about
        // "[" + std::string(...), and assigning a literal, at -O3.
        result.text.assign(1, '[');
        result.text.append(normal, std::strlen(normal));
        result.text.append("]:", 2);
        result.text += std::to_string(result.port);
        return result;
    }
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) reject(text, std::string("no port: ") + kForm);
    host = std::string(text.substr(0, colon));
    if (host.empty()) reject(text, std::string("no address: ") + kForm);
    if (host.find(':') != std::string::npos) reject(text, "an IPv6 address must stand in brackets, such as [::1]:9170");
    portText = text.substr(colon + 1);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    // inet_pton takes only the four-part dotted decimal form.
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) {
        reject(text, "'" + host + "' is no IPv4 address (names are not taken; IPv6 stands in brackets)");
    }
    result.port = portOf(text, portText);
    v4.sin_port = htons(result.port);
    std::memcpy(&result.address, &v4, sizeof v4);
    result.length = sizeof v4;
    char normal[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v4.sin_addr, normal, sizeof normal);
    result.text = std::string(normal) + ":" + std::to_string(result.port);
    return result;
}
