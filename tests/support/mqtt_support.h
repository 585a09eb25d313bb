#pragma once
// Harness for the tests of the MQTT feed: a private Mosquitto broker on a free
// loopback port (tools/mosquitto-private.sh, or the script named by
// QUELLMERE_MOSQUITTO_SCRIPT; in a folder under QUELLMERE_MOSQUITTO_DIR, or
// the temporary folder), and a subscriber that keeps every message it
// receives. A broker that cannot be started throws, which fails the test.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace mqtt_test {

using namespace std::chrono_literals;

class PrivateBroker {
public:
    PrivateBroker();  // starts it
    ~PrivateBroker();  // stops it
    PrivateBroker(const PrivateBroker&) = delete;
    PrivateBroker& operator=(const PrivateBroker&) = delete;

    std::uint16_t port() const { return port_; }
    void start();  // throws when it does not come up
    void stop();

private:
    std::string script_;
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    bool running_ = false;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// A client subscribed to `filter` (QoS 1) from its construction; its network
// loop runs in libmosquitto's thread.
class Subscriber {
public:
    Subscriber(std::uint16_t port, const std::string& filter);
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    std::vector<Message> messages() const;
    // The messages on `topic`.
    std::vector<Message> on(const std::string& topic) const;
    // Waits until `done` holds for the messages received, or `timeout` passes.
    bool waitFor(const std::function<bool(const std::vector<Message>&)>& done,
                 std::chrono::milliseconds timeout = 30s) const;
    // Waits until at least `count` messages arrived on `topic`.
    bool waitForCount(const std::string& topic, std::size_t count, std::chrono::milliseconds timeout = 30s) const;

private:
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onConnect(mosquitto*, void* self, int rc);

    mosquitto* client_ = nullptr;
    std::string filter_;
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
    bool subscribed_ = false;
};

}  // namespace mqtt_test
