#include "link/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "base/log.h"

bool initializeNetwork() {
    return true;
}

void printIPAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        std::cerr << "Could not retrieve network adapters." << std::endl;
        return;
    }
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        sockaddr_in address{};
        std::memcpy(&address, entry->ifa_addr, sizeof address);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) continue;
        if (std::strcmp(text, "127.0.0.1") == 0) continue;
        std::cout << "IP Address: " << text << std::endl;
    }
}

namespace {

// Turns on the report of each datagram's local address: IP_PKTINFO for IPv4
// datagrams (on the dual-stack socket too), IPV6_RECVPKTINFO for IPv6 ones.
void enablePacketInfo(int fd, int family) {
    const int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
}

void reportBindError(std::uint16_t port) {
    std::cerr << "Error binding socket to port " << port << "." << std::endl;
}

// The dual-stack socket on [::]:port. -1 with `noIpv6` set when the host has
// no IPv6, so that the caller opens an IPv4 socket; -1 after the message for
// any other failure.
int openDualStack(std::uint16_t port, bool& noIpv6) {
    noIpv6 = false;
    const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) {
        noIpv6 = errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT;
        if (!noIpv6) std::cerr << "Error creating socket." << std::endl;
        return -1;
    }
    const int off = 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
        // A socket that cannot take IPv4 too would leave IPv4 gateways unheard.
        close(fd);
        noIpv6 = true;
        return -1;
    }
    enablePacketInfo(fd, AF_INET6);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    const int error = errno;
    close(fd);
    noIpv6 = error == EADDRNOTAVAIL || error == EAFNOSUPPORT;
    if (!noIpv6) reportBindError(port);
    return -1;
}

int openIpv4(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::cerr << "Error creating socket." << std::endl;
        return -1;
    }
    enablePacketInfo(fd, AF_INET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        reportBindError(port);
        close(fd);
        return -1;
    }
    return fd;
}

// Writes the control message that names the answer's source address into
// `control`; returns its length, 0 when the answer is best sent without one.
std::size_t writeSourceAddress(const UdpPeer& peer, char* control, std::size_t room) {
    msghdr message{};
    message.msg_control = control;
    message.msg_controllen = room;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    if (c == nullptr) return 0;
    if (peer.hasLocal4 && peer.local4.ipi_spec_dst.s_addr != htonl(INADDR_ANY)) {
        // No interface: the routing picks the way back, only the source is fixed.
        in_pktinfo source{};
        source.ipi_spec_dst = peer.local4.ipi_spec_dst;
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof source);
        std::memcpy(CMSG_DATA(c), &source, sizeof source);
        return CMSG_SPACE(sizeof source);
    }
    if (peer.hasLocal6 && !IN6_IS_ADDR_MULTICAST(&peer.local6.ipi6_addr) &&
        !IN6_IS_ADDR_UNSPECIFIED(&peer.local6.ipi6_addr)) {
        in6_pktinfo source{};
        source.ipi6_addr = peer.local6.ipi6_addr;
        // A link-local address means something only on its own link.
        if (IN6_IS_ADDR_LINKLOCAL(&source.ipi6_addr)) source.ipi6_ifindex = peer.local6.ipi6_ifindex;
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof source);
        std::memcpy(CMSG_DATA(c), &source, sizeof source);
        return CMSG_SPACE(sizeof source);
    }
    return 0;
}

}  // namespace

int openUdpListener(std::uint16_t port, int family) {
    if (family == AF_INET6) {
        bool noIpv6 = false;
        const int fd = openDualStack(port, noIpv6);
        if (fd >= 0 || !noIpv6) return fd;
    }
    return openIpv4(port);
}

int openUdpListener(const std::string& address, std::uint16_t port) {
    if (address.empty()) return openUdpListener(port);
    sockaddr_storage local{};
    socklen_t length = 0;
    auto& v4 = reinterpret_cast<sockaddr_in&>(local);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(local);
    if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        length = sizeof v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        length = sizeof v6;
    } else {
        std::cerr << "Error binding socket to port " << port << " on " << address << ": not a numeric address."
                  << std::endl;
        return -1;
    }
    const int family = local.ss_family;
    const int fd = socket(family, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::cerr << "Error creating socket." << std::endl;
        return -1;
    }
    if (family == AF_INET6) {
        const int on = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    enablePacketInfo(fd, family);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), length) != 0) {
        const int error = errno;
        std::cerr << "Error binding socket to port " << port << " on " << address << ": " << std::strerror(error)
                  << "." << std::endl;
        close(fd);
        return -1;
    }
    return fd;
}

int initializeUDPListener(int& udpSocket, const std::string& address, std::uint16_t port) {
    udpSocket = openUdpListener(address, port);
    return udpSocket < 0 ? -1 : 0;
}

void readPacketInfo(msghdr& message, UdpPeer& peer) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            std::memcpy(&peer.local4, CMSG_DATA(c), sizeof peer.local4);
            peer.hasLocal4 = true;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
                   c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            std::memcpy(&peer.local6, CMSG_DATA(c), sizeof peer.local6);
            peer.hasLocal6 = true;
        }
    }
}

ssize_t sendToPeer(int udpSocket, const void* data, std::size_t size, const UdpPeer& peer) {
    iovec vector{const_cast<void*>(data), size};
    sockaddr_storage to = peer.address;
    alignas(cmsghdr) char control[kPacketInfoControlSize] = {};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = peer.addressLength;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    const std::size_t controlLength = writeSourceAddress(peer, control, sizeof control);
    if (controlLength > 0) {
        message.msg_control = control;
        message.msg_controllen = controlLength;
    }
    const ssize_t sent = sendmsg(udpSocket, &message, 0);
    if (sent >= 0 || controlLength == 0) return sent;
    message.msg_control = nullptr;
    message.msg_controllen = 0;
    return sendmsg(udpSocket, &message, 0);
}

void closeUDPListener(int udpSocket) {
    close(udpSocket);
}

int raiseReceiveBuffer(int udpSocket, int bytes) {
    // SO_RCVBUFFORCE passes the system's cap but needs CAP_NET_ADMIN; without
    // it SO_RCVBUF is granted up to net.core.rmem_max.
    if (setsockopt(udpSocket, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        setsockopt(udpSocket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    int granted = 0;
    socklen_t size = sizeof granted;
    getsockopt(udpSocket, SOL_SOCKET, SO_RCVBUF, &granted, &size);
    // The kernel reports twice the size it was given (it counts its own
    // bookkeeping), so half of the reading is what a request compares with.
    const int usable = granted / 2;
    if (usable < bytes) {
        logMessage(LogLevel::Normal, "UDP receive buffer is " + std::to_string(usable / 1024) + " KiB, less than the " +
                                         std::to_string(bytes / 1024) +
                                         " KiB asked for: the kernel caps it at net.core.rmem_max (raise it with "
                                         "sysctl -w net.core.rmem_max=" + std::to_string(bytes) + ").");
    }
    return usable;
}
