// Batched receive from the listening socket with the kernel's drop counter.
#include "link/datagram_receiver.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "link/protocol.h"

namespace {

// The drop counter and the local address of the datagram.
constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(std::uint32_t)) + kPacketInfoControlSize;

}  // namespace

DatagramReceiver::DatagramReceiver(int fd)
    : fd_(fd), buffers_(kBatch * proto::kMaxDatagramSize), controls_(kBatch * kControlSize) {
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    // One system call per wake-up: a waiting receive blocks in recvmmsg
    // itself, bounded by this timeout.
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(kMaxWait.count() / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((kMaxWait.count() % 1000) * 1000);
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

std::size_t DatagramReceiver::receive(bool wait, std::size_t max, const Handler& handler) {
    std::size_t handed = 0;
    while (handed < max) {
        mmsghdr messages[kBatch];
        iovec vectors[kBatch];
        UdpPeer senders[kBatch];
        const std::size_t want = std::min(kBatch, max - handed);
        for (std::size_t i = 0; i < want; ++i) {
            vectors[i] = {buffers_.data() + i * proto::kMaxDatagramSize, proto::kMaxDatagramSize};
            std::memset(&messages[i], 0, sizeof messages[i]);
            senders[i] = UdpPeer{};
            messages[i].msg_hdr.msg_name = &senders[i].address;
            messages[i].msg_hdr.msg_namelen = sizeof senders[i].address;
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = controls_.data() + i * kControlSize;
            messages[i].msg_hdr.msg_controllen = kControlSize;
        }
        // The first call may wait for the first datagram (MSG_WAITFORONE
        // takes what else is there without waiting); later calls never wait.
        const int flags = wait && handed == 0 ? MSG_WAITFORONE : MSG_DONTWAIT;
        const int n = recvmmsg(fd_, messages, static_cast<unsigned int>(want), flags, nullptr);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                logMessage(LogLevel::Normal, "Error receiving packet!");
            }
            break;
        }
        for (int i = 0; i < n; ++i) {
            msghdr& header = messages[i].msg_hdr;
            for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
                    c->cmsg_len >= CMSG_LEN(sizeof(std::uint32_t))) {
                    std::memcpy(&kernelDrops_, CMSG_DATA(c), sizeof kernelDrops_);
                }
            }
            senders[i].addressLength = header.msg_namelen;
            readPacketInfo(header, senders[i]);
            // A datagram longer than the area (an IPv6 jumbogram, which UDP
            // over IPv4 cannot carry) is handled as its first
            // kMaxDatagramSize bytes.
            const std::size_t length = std::min<std::size_t>(messages[i].msg_len, proto::kMaxDatagramSize);
            handler(std::string_view(static_cast<const char*>(vectors[i].iov_base), length), senders[i]);
        }
        handed += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < want) break;
    }
    return handed;
}
