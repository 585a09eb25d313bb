#pragma once
// quellmere-gwsim --serve: plays a gateway's network server on one UDP port,
// so that relay mode can be tried on one machine (gateways -> quellmere ->
// this): it answers PUSH_DATA and PULL_DATA, now and then sends a PULL_RESP
// (a downlink) to the address a gateway's PULL_DATA came from, and counts
// what it receives, TX_ACKs included.

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

namespace gwsim {

struct ServerOptions {
    std::string host = "127.0.0.1";  // address to listen on (IPv4 or IPv6)
    std::uint16_t port = 0;
    std::optional<double> duration;  // seconds; none: until SIGINT or SIGTERM
    double downlinkEvery = 10.0;     // seconds between PULL_RESPs to one gateway address; 0: none
    bool kv = false;
};

// Runs until the duration passes or `interrupted` is set; prints the counts.
// Returns the exit status: 0, or 1 when the port cannot be bound.
int runNetworkServer(const ServerOptions& options, const volatile std::sig_atomic_t& interrupted);

}  // namespace gwsim
