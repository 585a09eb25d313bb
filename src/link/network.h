#pragma once
// The host's network check, its IPv4 address list, the UDP socket on which
// gateways' datagrams arrive (IPv4 and IPv6), and answers sent from the
// address a datagram was sent to.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The UDP port on which packet forwarders send by default ([Gateway] listen
// picks another).
inline constexpr unsigned short kGatewayUdpPort = 1700;

// Always true: no probe is made.
bool initializeNetwork();

// Writes "IP Address: " + address for every IPv4 address of the host except
// 127.0.0.1 to standard output, whatever the log level.
void printIPAddresses();

// The sender of a received datagram and the local address it was sent to:
// what the answer needs to reach the sender from the address the sender used.
struct UdpPeer {
    // The sender: a sockaddr_in6 on the dual-stack socket (an IPv4 sender as
    // ::ffff:a.b.c.d), a sockaddr_in on an IPv4 socket.
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    // The local address of an IPv4 datagram (IP_PKTINFO; ipi_spec_dst is the
    // address to answer from, also for a datagram sent to a broadcast address).
    bool hasLocal4 = false;
    in_pktinfo local4{};
    // The local address of a datagram on the IPv6 socket (IPV6_PKTINFO; an
    // IPv4 datagram's as ::ffff:a.b.c.d).
    bool hasLocal6 = false;
    in6_pktinfo local6{};
};

// Room for the control messages that name a datagram's local address.
inline constexpr std::size_t kPacketInfoControlSize = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(in6_pktinfo));

// Opens a UDP socket bound to `port` on every address of the host: one
// dual-stack IPv6 socket (IPV6_V6ONLY off) that receives IPv4 datagrams too,
// or, when the host has no IPv6 or `family` is AF_INET, an IPv4 socket on
// 0.0.0.0. Every datagram it receives then reports its local address
// (readPacketInfo). Returns the descriptor, or -1 after "Error creating
// socket." or "Error binding socket to port <port>." on standard error, with
// no descriptor left open.
int openUdpListener(std::uint16_t port, int family = AF_INET6);

// Opens a UDP socket bound to `port` of one numeric IPv4 or IPv6 `address`
// of the host ("0.0.0.0": every IPv4 address); an empty `address` is every
// address, as openUdpListener(port) opens it. A socket on an IPv6 address
// takes IPv6 datagrams only. Every datagram it receives reports its local
// address. Returns the descriptor, or -1 after "Error binding socket to port
// <port> on <address>: <reason>." (or the messages of openUdpListener(port))
// on standard error, with no descriptor left open.
int openUdpListener(const std::string& address, std::uint16_t port);

// Opens the gateways' listener (openUdpListener) on `port` of `address`
// (empty: every address): by default UDP port 1700 of every address. 0 on
// success, -1 on failure (the message is on standard error).
int initializeUDPListener(int& udpSocket, const std::string& address = {}, std::uint16_t port = kGatewayUdpPort);

// Takes the local address of a received datagram from its control messages
// into `peer`; leaves the rest of `peer` as it is.
void readPacketInfo(msghdr& message, UdpPeer& peer);

// Sends `size` bytes to `peer` from the local address the peer sent to, so
// that a host with several addresses answers from the one the gateway used.
// When the kernel refuses that source address (it is gone from the host),
// sends from the address the routing picks, as sendto does. Returns what
// sendmsg returns.
ssize_t sendToPeer(int udpSocket, const void* data, std::size_t size, const UdpPeer& peer);

void closeUDPListener(int udpSocket);

// Receive buffer that the listening socket asks for: room for several seconds
// of datagrams at thousands per second, while a burst waits to be read.
inline constexpr int kReceiveBufferBytes = 8 * 1024 * 1024;

// Raises the socket's receive buffer to `bytes` (past net.core.rmem_max when
// the process may). When the kernel grants less, one Normal line says so and
// names net.core.rmem_max. Returns the size granted, in bytes.
int raiseReceiveBuffer(int udpSocket, int bytes = kReceiveBufferBytes);
