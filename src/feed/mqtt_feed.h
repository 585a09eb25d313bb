#pragma once
// The MQTT feed: what the receive loop decodes (uplinks, gateway reports),
// the relayed downlinks and the events of other parts, published to a broker
// by one thread of its own through libmosquitto. Producers only put items in
// a bounded queue, never waiting for the broker: when it is full the oldest
// item goes (counted), and while the broker is unreachable what comes is
// dropped (counted), so that a broker down or slow never delays answering the
// gateways or storing their uplinks.
//
// Gateway states: state/conn ONLINE (retained) when a gateway is first heard,
// OFFLINE when it has been quiet for `gatewayQuiet`, and OFFLINE for every
// gateway ONLINE at a clean stop. An MQTT connection carries one last will:
// it is quellmere/state/conn OFFLINE (ONLINE is published after each
// connect). So that gateways left ONLINE by a run that ended without a clean
// stop do not stay so, the feed reads the retained gateway states for a short
// while after each connect and turns OFFLINE those it has not heard.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "link/gateway_report.h"
#include "link/uplink.h"

struct mosquitto;
struct mosquitto_message;

namespace feed {

class MqttFeed {
public:
    struct Options {
        std::string host;
        std::uint16_t port = 1883;
        std::string topicPrefix;  // empty: topics begin with gateway/ and quellmere/
        int qos = 0;
        std::string user;  // none when empty
        std::string password;
        std::string clientId;  // must be set, and unique per broker
        bool tls = false;      // with the system's CAs
        std::string tlsCaFile;
        // Items waiting for the publisher, at most: an uplink (two
        // messages), a gateway report, an event or a relayed datagram.
        std::size_t queueItems = 10000;
        // A gateway not heard this long is published OFFLINE.
        std::chrono::seconds gatewayQuiet{600};
        // How long the retained gateway states are read after each connect.
        std::chrono::milliseconds retainedWindow{1000};
        // Reconnection back-off: doubles from the first to the second.
        std::chrono::seconds reconnectMin{1};
        std::chrono::seconds reconnectMax{15};
    };

    explicit MqttFeed(Options options);
    ~MqttFeed();
    MqttFeed(const MqttFeed&) = delete;
    MqttFeed& operator=(const MqttFeed&) = delete;

    // Starts connecting (in the background) and the publisher thread. Throws
    // std::runtime_error when libmosquitto refuses the settings.
    void start();

    // Producers, any thread; never wait for the broker.
    // An uplink decoded with its Uplink::radio: event/up and quellmere/uplink.
    void uplink(const Uplink& uplink);
    // A gateway report: the gateway was heard; event/stats when it has a status.
    void report(const GatewayReport& report);
    // A JSON text on quellmere/event.
    void publishEvent(std::string json);
    // In relay mode: the JSON of a PULL_RESP the network server sent the
    // gateway (command/down), and of a TX_ACK the gateway sent (event/ack).
    void downlink(std::string gatewayEui, std::uint16_t token, std::string json);
    void txAck(std::string gatewayEui, std::uint16_t token, std::string json);

    // A clean stop: publishes what is queued, OFFLINE for every gateway
    // ONLINE and for Quellmere, waits up to `grace` for the broker to take
    // them, disconnects. Nothing is taken afterwards.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

    // For the metrics: messages the broker took (QoS 0: written to it),
    // messages dropped (queue full, broker unreachable, refused), and
    // whether it is connected.
    std::atomic<std::uint64_t> published{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<int> connected{0};

private:
    struct Event {
        std::string json;
    };
    struct Relayed {
        bool ack = false;  // TX_ACK, else PULL_RESP
        std::string gatewayEui;
        std::uint16_t token = 0;
        std::string json;
    };
    using Item = std::variant<Uplink, GatewayReport, Event, Relayed>;

    struct Gateway {
        std::chrono::steady_clock::time_point heard;
    };

    void push(Item item);
    void run();
    void handle(Item& item);
    void heard(const std::string& gatewayEui);
    void send(const std::string& topic, const std::string& payload, bool retain);
    void connect();
    void lost(int error, std::string reason);
    // Runs the client's network loop once, waiting up to `waitMs` for its socket.
    void pump(int waitMs);
    void afterConnect();
    void settleRetained();
    void offlineQuiet();
    void reportOutage();
    void shutDown();

    static void onConnect(mosquitto* client, void* self, int rc);
    static void onDisconnect(mosquitto* client, void* self, int rc);
    static void onPublish(mosquitto* client, void* self, int mid);
    static void onMessage(mosquitto* client, void* self, const mosquitto_message* message);

    Options options_;
    mosquitto* client_ = nullptr;
    std::thread publisher_;
    bool started_ = false;

    std::mutex queueMutex_;
    std::condition_variable queueReady_;
    std::deque<Item> queue_;
    bool stopping_ = false;
    // Set with stopping_: the publisher no longer waits for a slow broker.
    std::atomic<bool> stopAsked_{false};

    std::chrono::milliseconds grace_{0};

    // The publisher thread's alone (libmosquitto calls back on it, from
    // mosquitto_loop).
    std::size_t outstanding_ = 0;  // published, not yet taken by the broker
    bool connectedNow_ = false;
    bool attempting_ = false;  // a connection is being made
    std::chrono::steady_clock::time_point attemptStarted_{};
    bool justConnected_ = false;
    int lastError_ = 0;           // latest failed connect or lost connection (MOSQ_ERR_*)
    std::string lastReason_;
    std::chrono::steady_clock::time_point reconnectAt_{};
    std::chrono::seconds backoff_{0};
    std::unordered_set<std::string> retainedOnline_;  // gateways ONLINE in retained states
    std::unordered_map<std::string, Gateway> gateways_;  // ONLINE
    bool listening_ = false;  // subscribed to the retained gateway states
    std::chrono::steady_clock::time_point listenUntil_{};
    std::chrono::steady_clock::time_point nextQuietCheck_{};
    bool outage_ = false;
    std::chrono::steady_clock::time_point outageSince_{};
    std::uint64_t droppedAtOutage_ = 0;
    bool everConnected_ = false;
    std::mt19937 random_{std::random_device{}()};  // rxInfo.uplinkId
};

}  // namespace feed
