// The [HTTP] listen value: the forms taken, with the address they give, and
// the forms refused, with the reason named.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "base/listen_address.h"

namespace {

TEST(ListenAddress, TakesNumericAddressesWithAPort) {
    struct Case {
        const char* text;
        int family;
        const char* address;  // as inet_ntop writes it
        std::uint16_t port;
        const char* normal;
    };
    const Case cases[] = {
        {"127.0.0.1:9170", AF_INET, "127.0.0.1", 9170, "127.0.0.1:9170"},
        {"0.0.0.0:1", AF_INET, "0.0.0.0", 1, "0.0.0.0:1"},
        {"192.0.2.10:65535", AF_INET, "192.0.2.10", 65535, "192.0.2.10:65535"},
        {"[::1]:9170", AF_INET6, "::1", 9170, "[::1]:9170"},
        {"[::]:80", AF_INET6, "::", 80, "[::]:80"},
        {"[2001:DB8:0:0::7]:09170", AF_INET6, "2001:db8::7", 9170, "[2001:db8::7]:9170"},
        {"[::ffff:127.0.0.1]:9170", AF_INET6, "::ffff:127.0.0.1", 9170, "[::ffff:127.0.0.1]:9170"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ListenAddress parsed = parseListenAddress(c.text);
        ASSERT_EQ(parsed.address.ss_family, c.family);
        char text[INET6_ADDRSTRLEN] = {};
        if (c.family == AF_INET) {
            sockaddr_in v4{};
            std::memcpy(&v4, &parsed.address, sizeof v4);
            EXPECT_EQ(parsed.length, sizeof v4);
            inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
            EXPECT_EQ(ntohs(v4.sin_port), c.port);
        } else {
            sockaddr_in6 v6{};
            std::memcpy(&v6, &parsed.address, sizeof v6);
            EXPECT_EQ(parsed.length, sizeof v6);
            inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
            EXPECT_EQ(ntohs(v6.sin6_port), c.port);
        }
        EXPECT_STREQ(text, c.address);
        EXPECT_EQ(parsed.port, c.port);
        EXPECT_EQ(parsed.text, c.normal);
    }
}

TEST(ListenAddress, RefusesEverythingElseNamingWhy) {
    struct Case {
        const char* text;
        const char* reason;  // part of the message
    };
    const Case cases[] = {
        {"", "no port"},
        {"9170", "no port"},
        {":9170", "no address"},
        {"127.0.0.1", "no port"},
        {"127.0.0.1:", "no port"},
        {"127.0.0.1:0", "out of range"},
        {"127.0.0.1:65536", "out of range"},
        {"127.0.0.1:999999", "out of range"},
        {"127.0.0.1:-1", "not a decimal number"},
        {"127.0.0.1:91a", "not a decimal number"},
        {"127.0.0.1: 9170", "not a decimal number"},
        {"127.0.0.1:+80", "not a decimal number"},
        {"localhost:9170", "no IPv4 address"},
        {"256.0.0.1:9170", "no IPv4 address"},
        {"127.1:9170", "no IPv4 address"},
        {"127.0.0.01:9170", "no IPv4 address"},
        {"::1:9170", "in brackets"},
        {"[::1]", "no ':' and port"},
        {"[::1]9170", "no ':' and port"},
        {"[::1:9170", "no ']'"},
        {"[127.0.0.1]:9170", "no IPv6 address"},
        {"[fe80::1%eth0]:9170", "no IPv6 address"},
        {"[::1]:0", "out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseListenAddress(c.text);
            ADD_FAILURE() << "taken";
        } catch (const std::invalid_argument& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
            EXPECT_EQ(message.rfind("'" + std::string(c.text) + "'", 0), 0U) << message;
        }
    }
}

}  // namespace
