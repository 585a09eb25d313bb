// The MQTT feed's queue, its publisher thread and the broker connection.
//
// One thread does all the client's work: it drives libmosquitto's network
// loop itself (mosquitto_loop, so that the client calls back on this thread
// alone), reconnects with a back-off that doubles, and publishes what the
// producers queued. Reconnecting is ours rather than the library's threaded
// loop's, which ends for good on a failed name lookup.

#include "feed/mqtt_feed.h"

#include <mosquitto.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/log.h"
#include "feed/mqtt_messages.h"

namespace feed {

namespace {

using Clock = std::chrono::steady_clock;

// Messages handed to the client and not yet taken by the broker, at most: a
// slow broker slows the publisher, whose queue then drops its oldest items.
// At QoS 1 and 2 as many may await the broker's acknowledgement.
constexpr std::size_t kMaxOutstanding = 1000;
// The client's socket is waited for this long while nothing is queued.
constexpr int kIdleWaitMs = 20;
// Items taken from the queue at once: the lock producers take is held only
// for moving them.
constexpr std::size_t kBatch = 256;
constexpr int kKeepAliveSeconds = 30;
// A broker that takes a connection but does not answer it (CONNACK) within
// this long is given up, and tried again after the back-off.
constexpr auto kConnectTimeout = std::chrono::seconds(10);

void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// MOSQ_ERR_ERRNO's text is the system's error (errno).
std::string errorText(int error) { return mosquitto_strerror(error); }

}  // namespace

MqttFeed::MqttFeed(Options options) : options_(std::move(options)) {
    initLibrary();
    client_ = mosquitto_new(options_.clientId.c_str(), true, this);
    if (client_ == nullptr) throw std::runtime_error("MQTT: cannot create the client (client_id '" + options_.clientId + "')");
    mosquitto_connect_callback_set(client_, &MqttFeed::onConnect);
    mosquitto_disconnect_callback_set(client_, &MqttFeed::onDisconnect);
    mosquitto_publish_callback_set(client_, &MqttFeed::onPublish);
    mosquitto_message_callback_set(client_, &MqttFeed::onMessage);
    const auto check = [](int rc, const std::string& what) {
        if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("MQTT: " + what + ": " + errorText(rc));
    };
    const std::string will = ownConnJson(false);
    check(mosquitto_will_set(client_, topicOf(options_.topicPrefix, "quellmere/state/conn").c_str(),
                             static_cast<int>(will.size()), will.data(), options_.qos, true),
          "cannot set the last will");
    if (!options_.user.empty()) {
        check(mosquitto_username_pw_set(client_, options_.user.c_str(),
                                        options_.password.empty() ? nullptr : options_.password.c_str()),
              "cannot set the user and password");
    }
    if (options_.tls) {
        check(mosquitto_int_option(client_, MOSQ_OPT_TLS_USE_OS_CERTS, 1), "cannot use the system's CAs");
        if (!options_.tlsCaFile.empty()) {
            check(mosquitto_tls_set(client_, options_.tlsCaFile.c_str(), nullptr, nullptr, nullptr, nullptr),
                  "tls_ca_file '" + options_.tlsCaFile + "'");
        }
    }
    mosquitto_max_inflight_messages_set(client_, static_cast<unsigned int>(kMaxOutstanding));
}

MqttFeed::~MqttFeed() {
    stop(std::chrono::milliseconds(0));
    mosquitto_destroy(client_);
}

void MqttFeed::start() {
    started_ = true;
    publisher_ = std::thread([this] { run(); });
}

void MqttFeed::push(Item item) {
    std::uint64_t lost = 0;
    bool wasEmpty = false;
    {
        const std::lock_guard<std::mutex> lock(queueMutex_);
        if (stopping_) return;
        if (queue_.size() >= options_.queueItems && !queue_.empty()) {
            // The messages the oldest item would have given.
            const Item& oldest = queue_.front();
            if (std::holds_alternative<Uplink>(oldest)) {
                lost = 2;
            } else if (const auto* r = std::get_if<GatewayReport>(&oldest)) {
                lost = r->status ? 1 : 0;
            } else {
                lost = 1;
            }
            queue_.pop_front();
        }
        wasEmpty = queue_.empty();
        queue_.push_back(std::move(item));
    }
    if (lost > 0) dropped.fetch_add(lost, std::memory_order_relaxed);
    if (wasEmpty) queueReady_.notify_one();
}

void MqttFeed::uplink(const Uplink& uplink) { push(Item(uplink)); }
void MqttFeed::report(const GatewayReport& report) { push(Item(report)); }
void MqttFeed::publishEvent(std::string json) { push(Item(Event{std::move(json)})); }
void MqttFeed::downlink(std::string gatewayEui, std::uint16_t token, std::string json) {
    push(Item(Relayed{false, std::move(gatewayEui), token, std::move(json)}));
}
void MqttFeed::txAck(std::string gatewayEui, std::uint16_t token, std::string json) {
    push(Item(Relayed{true, std::move(gatewayEui), token, std::move(json)}));
}

void MqttFeed::stop(std::chrono::milliseconds grace) {
    {
        const std::lock_guard<std::mutex> lock(queueMutex_);
        if (stopping_ && !publisher_.joinable()) return;
        stopping_ = true;
        grace_ = grace;
    }
    stopAsked_.store(true);
    queueReady_.notify_all();
    if (publisher_.joinable()) publisher_.join();
}

// ---------------------------------------------------------------------------
// The publisher thread.

void MqttFeed::run() {
    connect();
    std::vector<Item> batch;
    for (;;) {
        bool stopping = false;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            if (!connectedNow_ && !attempting_ && queue_.size() < kBatch) {
                // No socket to wait on: what comes meanwhile is dropped, so
                // it is taken every 100 ms rather than woken for item by item.
                queueReady_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; });
            }
            const std::size_t n = std::min(queue_.size(), kBatch);
            for (std::size_t i = 0; i < n; ++i) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            stopping = stopping_ && queue_.empty();
        }
        if (connectedNow_ || attempting_) {
            pump(batch.empty() && !stopping ? kIdleWaitMs : 0);
        } else if (Clock::now() >= reconnectAt_ && !stopping) {
            connect();
        }
        if (justConnected_) afterConnect();
        for (Item& item : batch) handle(item);
        batch.clear();
        const auto now = Clock::now();
        if (listening_ && now >= listenUntil_) settleRetained();
        if (now >= nextQuietCheck_) {
            offlineQuiet();
            nextQuietCheck_ = now + std::chrono::seconds(1);
        }
        reportOutage();
        if (stopping) break;
    }
    shutDown();
}

void MqttFeed::connect() {
    const int rc = mosquitto_connect_async(client_, options_.host.c_str(), options_.port, kKeepAliveSeconds);
    if (rc == MOSQ_ERR_SUCCESS) {
        attempting_ = true;
        attemptStarted_ = Clock::now();
    } else {
        lost(rc, errorText(rc));
    }
}

void MqttFeed::lost(int error, std::string reason) {
    connectedNow_ = false;
    attempting_ = false;
    connected.store(0, std::memory_order_relaxed);
    outstanding_ = 0;  // what the client still held went with the connection
    lastError_ = error;
    lastReason_ = std::move(reason);
    backoff_ = backoff_.count() == 0 ? options_.reconnectMin : std::min(backoff_ * 2, options_.reconnectMax);
    reconnectAt_ = Clock::now() + backoff_;
}

void MqttFeed::pump(int waitMs) {
    const int rc = mosquitto_loop(client_, waitMs, 1);
    // A connection that failed or broke; onDisconnect and onConnect have
    // already told of those they saw (lost() clears both flags).
    if (rc != MOSQ_ERR_SUCCESS && (connectedNow_ || attempting_)) {
        lost(rc, errorText(rc));
    } else if (attempting_ && Clock::now() - attemptStarted_ >= kConnectTimeout) {
        lost(MOSQ_ERR_KEEPALIVE, "no answer to the connection within 10 s");
    }
}

void MqttFeed::onConnect(mosquitto*, void* self, int rc) {
    auto* feed = static_cast<MqttFeed*>(self);
    if (rc != 0) {
        feed->lost(MOSQ_ERR_CONN_REFUSED, mosquitto_connack_string(rc));
        return;
    }
    feed->connectedNow_ = true;
    feed->attempting_ = false;
    feed->justConnected_ = true;
    feed->backoff_ = std::chrono::seconds(0);
    feed->connected.store(1, std::memory_order_relaxed);
}

void MqttFeed::onDisconnect(mosquitto*, void* self, int rc) {
    auto* feed = static_cast<MqttFeed*>(self);
    if (rc == 0 || !feed->connectedNow_) return;  // asked for, or already counted
    feed->lost(MOSQ_ERR_CONN_LOST, "connection lost");
}

void MqttFeed::onPublish(mosquitto*, void* self, int) {
    auto* feed = static_cast<MqttFeed*>(self);
    if (feed->outstanding_ > 0) --feed->outstanding_;
    feed->published.fetch_add(1, std::memory_order_relaxed);
}

void MqttFeed::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* feed = static_cast<MqttFeed*>(self);
    if (!feed->listening_ || message == nullptr || message->topic == nullptr) return;
    const std::string_view payload(static_cast<const char*>(message->payload),
                                   static_cast<std::size_t>(std::max(message->payloadlen, 0)));
    if (std::optional<std::string> eui = onlineGatewayOf(feed->options_.topicPrefix, message->topic, payload)) {
        feed->retainedOnline_.insert(std::move(*eui));
    }
}

void MqttFeed::afterConnect() {
    justConnected_ = false;
    if (!everConnected_) {
        logMessage(LogLevel::Normal, "MQTT: connected to " + options_.host + ":" + std::to_string(options_.port) +
                                         " as '" + options_.clientId + "'.");
        everConnected_ = true;
    }
    send(topicOf(options_.topicPrefix, "quellmere/state/conn"), ownConnJson(true), true);
    // A broker that restarted without persistence lost the retained states.
    for (const auto& [eui, gateway] : gateways_) {
        send(gatewayTopic(options_.topicPrefix, eui, "state/conn"), gatewayConnJson(eui, true), true);
    }
    retainedOnline_.clear();
    const std::string states = topicOf(options_.topicPrefix, "gateway/+/state/conn");
    if (mosquitto_subscribe(client_, nullptr, states.c_str(), 0) == MOSQ_ERR_SUCCESS) {
        listening_ = true;
        listenUntil_ = Clock::now() + options_.retainedWindow;
    }
}

void MqttFeed::settleRetained() {
    listening_ = false;
    mosquitto_unsubscribe(client_, nullptr, topicOf(options_.topicPrefix, "gateway/+/state/conn").c_str());
    for (const std::string& eui : retainedOnline_) {
        if (gateways_.count(eui) != 0) continue;
        send(gatewayTopic(options_.topicPrefix, eui, "state/conn"), gatewayConnJson(eui, false), true);
    }
    retainedOnline_.clear();
}

void MqttFeed::heard(const std::string& gatewayEui) {
    const auto now = Clock::now();
    const auto [at, added] = gateways_.try_emplace(gatewayEui, Gateway{now});
    if (!added) {
        at->second.heard = now;
        return;
    }
    send(gatewayTopic(options_.topicPrefix, gatewayEui, "state/conn"), gatewayConnJson(gatewayEui, true), true);
}

void MqttFeed::offlineQuiet() {
    const auto quietSince = Clock::now() - options_.gatewayQuiet;
    for (auto it = gateways_.begin(); it != gateways_.end();) {
        if (it->second.heard > quietSince) {
            ++it;
            continue;
        }
        send(gatewayTopic(options_.topicPrefix, it->first, "state/conn"), gatewayConnJson(it->first, false), true);
        it = gateways_.erase(it);
    }
}

void MqttFeed::handle(Item& item) {
    const std::string& prefix = options_.topicPrefix;
    if (Uplink* up = std::get_if<Uplink>(&item)) {
        heard(up->gateway_eui);
        if (!connectedNow_) {
            // Dropped either way: not worth building.
            dropped.fetch_add(2, std::memory_order_relaxed);
            return;
        }
        send(gatewayTopic(prefix, up->gateway_eui, "event/up"), upEventJson(*up, static_cast<std::uint32_t>(random_())), false);
        send(topicOf(prefix, "quellmere/uplink"), uplinkJson(*up), false);
    } else if (GatewayReport* report = std::get_if<GatewayReport>(&item)) {
        heard(report->gateway_eui);
        if (std::optional<std::string> stats = statsJson(*report)) {
            send(gatewayTopic(prefix, report->gateway_eui, "event/stats"), *stats, false);
        }
    } else if (Event* event = std::get_if<Event>(&item)) {
        send(topicOf(prefix, "quellmere/event"), event->json, false);
    } else if (Relayed* relayed = std::get_if<Relayed>(&item)) {
        // A downlink to a gateway whose EUI the relay has not read yet has no topic.
        if (relayed->gatewayEui.empty()) return;
        if (relayed->ack) {
            send(gatewayTopic(prefix, relayed->gatewayEui, "event/ack"),
                 ackJson(relayed->gatewayEui, relayed->token, relayed->json), false);
        } else if (std::optional<std::string> down = downJson(relayed->gatewayEui, relayed->token, relayed->json)) {
            send(gatewayTopic(prefix, relayed->gatewayEui, "command/down"), *down, false);
        }
    }
}

void MqttFeed::send(const std::string& topic, const std::string& payload, bool retain) {
    // A slow broker: the client's socket is served until it has taken enough
    // (a broker that takes nothing is given up by the keep-alive).
    while (connectedNow_ && outstanding_ >= kMaxOutstanding && !stopAsked_.load(std::memory_order_relaxed)) pump(10);
    if (!connectedNow_ || outstanding_ >= kMaxOutstanding) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const int rc = mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), options_.qos, retain);
    if (rc == MOSQ_ERR_SUCCESS) {
        ++outstanding_;
    } else {
        dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

void MqttFeed::reportOutage() {
    const std::string broker = options_.host + ":" + std::to_string(options_.port);
    if (!connectedNow_ && !outage_ && lastError_ != 0) {
        outage_ = true;
        outageSince_ = Clock::now();
        droppedAtOutage_ = dropped.load(std::memory_order_relaxed);
        logMessage(LogLevel::Error, "MQTT: the broker " + broker + " cannot be reached (" + lastReason_ +
                                        "); messages are dropped until it is back.");
    } else if (connectedNow_ && outage_) {
        outage_ = false;
        lastError_ = 0;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - outageSince_).count();
        logMessage(LogLevel::Normal, "MQTT: the broker " + broker + " is back after " + std::to_string(seconds) +
                                         " s; " +
                                         std::to_string(dropped.load(std::memory_order_relaxed) - droppedAtOutage_) +
                                         " messages were dropped meanwhile.");
    }
}

void MqttFeed::shutDown() {
    if (connectedNow_) {
        for (const auto& [eui, gateway] : gateways_) {
            send(gatewayTopic(options_.topicPrefix, eui, "state/conn"), gatewayConnJson(eui, false), true);
        }
        send(topicOf(options_.topicPrefix, "quellmere/state/conn"), ownConnJson(false), true);
        const auto until = Clock::now() + grace_;
        while (connectedNow_ && outstanding_ > 0 && Clock::now() < until) pump(10);
        connectedNow_ = false;
        mosquitto_disconnect(client_);
        pump(0);
    }
    gateways_.clear();
    connected.store(0, std::memory_order_relaxed);
}

}  // namespace feed
