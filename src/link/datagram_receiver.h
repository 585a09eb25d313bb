#pragma once
// Takes datagrams from the listening socket in batches (recvmmsg), each with
// its sender and the local address it was sent to, and keeps the count of
// datagrams the kernel dropped because the socket's receive buffer was full
// (SO_RXQ_OVFL).

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "link/network.h"

class DatagramReceiver {
public:
    // Datagrams taken per system call.
    static constexpr std::size_t kBatch = 16;

    // `fd` is the bound listening socket; it stays the caller's. Turns on the
    // kernel's drop counter for it.
    explicit DatagramReceiver(int fd);

    // `from` is the sender and the local address it sent to: sendToPeer
    // answers it from that address.
    using Handler = std::function<void(std::string_view datagram, const UdpPeer& from)>;

    // How long a waiting receive blocks at most, so that its caller can do
    // its periodic work; a signal ends the wait at once.
    static constexpr std::chrono::milliseconds kMaxWait{1000};

    // With `wait`, blocks until a datagram arrives (at most kMaxWait);
    // without, returns at once. Then hands every datagram waiting in the
    // socket, up to `max`, to `handler` in arrival order. Returns how many
    // were handed on. A failed receive is logged ("Error receiving packet!")
    // and ends the call.
    std::size_t receive(bool wait, std::size_t max, const Handler& handler);

    // Datagrams the kernel dropped for want of buffer space, as of the latest
    // datagram received.
    std::uint32_t kernelDrops() const { return kernelDrops_; }

private:
    int fd_;
    std::vector<char> buffers_;
    std::vector<char> controls_;
    std::uint32_t kernelDrops_ = 0;
};
