#pragma once
// The receive loop: answers every datagram the moment it is read, then
// decodes the waiting ones and hands their uplinks on. It never waits for the
// disk or the database, and while a large bundle is decoded it keeps reading
// and answering. In relay mode the relay thread reads the socket and passes
// every datagram on; the loop answers nothing and decodes the copies the
// relay hands over.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "link/gateway_report.h"
#include "link/network.h"
#include "link/uplink.h"

class GatewayRelay;
class LinkMetrics;

// Sends the 4-byte acknowledgement: version and token of `receivedBuffer`,
// then `ackMessage`, to the gateway's address and port, from the local
// address the gateway sent to.
// True when it was sent.
bool sendAckMessage(int udpSocket, const UdpPeer& gateway, const char* receivedBuffer, std::uint8_t ackMessage);

class ReceiveLoop {
public:
    struct Options {
        // Bytes of datagrams waiting to be decoded, at most. A datagram that
        // arrives while they are reached is still answered, but not decoded
        // (counted, with an Error line each second).
        std::size_t pendingBytesMax = 16 * 1024 * 1024;
        // Datagrams read between two decoding turns, at most, and how long a
        // decoding turn goes on while datagrams wait: under a flood the
        // decoding gets most of the time, and every datagram is still read
        // and answered within a few milliseconds (a forwarder waits about
        // 100 ms for its answer).
        std::size_t receivePerTurn = 64;
        std::chrono::microseconds decodeTurn{2000};
        // Overload lines are written at most this often.
        std::chrono::milliseconds reportInterval{1000};
        // When set, the loop counts what it receives, answers and decodes
        // there (in relay mode, what it decodes: the relay counts the rest).
        LinkMetrics* metrics = nullptr;
        // Whether decoded uplinks carry Uplink::radio (for the MQTT feed).
        bool keepRadio = false;
        // When set, called on the loop's thread once per turn (at least once
        // per DatagramReceiver::kMaxWait while idle, in relay mode every
        // 200 ms): proof that the loop still turns (the service watchdog).
        std::function<void()> onTurn;
    };

    // Where decoded uplinks and gateway reports go (the journal). Each takes
    // its item, or gives false when it could not (the journal's queue is
    // full): the item is then dropped and counted.
    struct Appender {
        std::function<bool(Uplink&)> uplink;
        std::function<bool(GatewayReport&)> report;
        // When set, gets each TX_ACK a gateway sent: its gateway, token
        // (bytes 1 and 2, most significant first) and JSON text (may be empty).
        std::function<void(const std::string& gatewayEui, std::uint16_t token, std::string_view json)> txAck = {};
    };

    // `udpSocket` is the listening socket (it stays the caller's). In relay
    // mode `relay` hands the datagrams over; the loop stops it once a stop
    // is asked for.
    ReceiveLoop(int udpSocket, GatewayRelay* relay, Appender append, Options options);
    ReceiveLoop(int udpSocket, GatewayRelay* relay, Appender append)
        : ReceiveLoop(udpSocket, relay, std::move(append), Options{}) {}

    // Runs until `stop` is set. Then everything answered (or, in relay mode,
    // passed on) is decoded before it returns: the relay is stopped first and
    // what it handed over is decoded too, since the gateways count it as
    // delivered.
    void run(const std::atomic<bool>& stop);

    struct Counts {
        std::uint64_t undecoded = 0;  // answered but not decoded: the pending bytes were at their bound
        std::uint64_t queueDrops = 0;  // uplinks decoded, but the journal's queue was full
        std::uint64_t reportDrops = 0;  // gateway reports, the journal's queue was full
        std::size_t pendingBytesPeak = 0;
    };
    // The loop's counts; read after run() returns.
    const Counts& counts() const { return counts_; }

private:
    int udpSocket_;
    GatewayRelay* relay_;
    Appender append_;
    Options options_;
    Counts counts_;
};
