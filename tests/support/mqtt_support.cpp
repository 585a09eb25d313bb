// The MQTT feed's test harness: a private broker and a recording subscriber.
#include "mqtt_support.h"

#include <mosquitto.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "e2e_support.h"
#include "prometheus_support.h"

namespace mqtt_test {

namespace {

// Runs a private Mosquitto broker through a shell script and records what it publishes. The broker
// object owns a folder and a port, which identify the same broker across stop and start. The
// subscriber's callbacks run on libmosquitto's network thread and append to a list under a mutex,
// while the test thread polls copies of that list until a condition holds or time runs out.
int run(const std::string& command, std::string& output) {
    output.clear();
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
    // This is a wait status, not a plain exit code: a script that exits with 1 gives 256. Callers
    // can compare it with 0.
    return ::pclose(pipe);
}

// Inside single quotes the shell interprets nothing, so just the quote itself needs care: it
// closes the word, adds an escaped quote and reopens it. it's becomes 'it'\''s'.
std::string shellWord(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

PrivateBroker::PrivateBroker() {
    const char* script = std::getenv("QUELLMERE_MOSQUITTO_SCRIPT");
    // An unset or empty variable falls back to the path compiled in by the macro of the same name.
    script_ = script != nullptr && *script != '\0' ? script : QUELLMERE_MOSQUITTO_SCRIPT;
    // Under QUELLMERE_MOSQUITTO_DIR when set, where the test command stops
    // whatever a killed test left running.
    const char* base = std::getenv("QUELLMERE_MOSQUITTO_DIR");
    dir_ = std::filesystem::path(base != nullptr && *base != '\0' ? base : std::filesystem::temp_directory_path()) /
           e2e::uniqueName("mosquitto");
    port_ = e2e::freeListeningPort();  // below the ephemeral range: a restart finds it free
    start();
}

PrivateBroker::~PrivateBroker() {
    // The broker is stopped before its folder goes, because the stop command finds it by that
    // folder. The error_code overload keeps a failed removal from throwing out of the destructor.
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// May be called again after stop(): folder and port stay the same, so clients can reconnect to the
// same address.
void PrivateBroker::start() {
    std::string output;
    running_ = true;  // a start that fails half-way may leave a broker to stop
    if (run("bash " + shellWord(script_) + " start " + shellWord(dir_.string()) + " " + std::to_string(port_), output) != 0) {
        throw std::runtime_error("private Mosquitto did not start: " + output);
    }
}

void PrivateBroker::stop() {
    // Makes a second stop harmless, such as the destructor's after a test has stopped the broker
    // itself.
    if (!running_) return;
    std::string output;
    run("bash " + shellWord(script_) + " stop " + shellWord(dir_.string()), output);
    running_ = false;
}

Subscriber::Subscriber(std::uint16_t port, const std::string& filter) : filter_(filter) {
    mosquitto_lib_init();
    // A null id asks the library to generate one, which it allows only with a clean session (the
    // true). The last argument comes back to the callbacks as self.
    client_ = mosquitto_new(nullptr, true, this);
    if (client_ == nullptr) throw std::runtime_error("mosquitto_new failed");
    // Both callbacks are set before connecting, so that the broker's first answer cannot arrive
    // without a handler.
    mosquitto_message_callback_set(client_, &Subscriber::onMessage);
    mosquitto_connect_callback_set(client_, &Subscriber::onConnect);
    if (mosquitto_connect(client_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(client_);
        throw std::runtime_error("the test subscriber cannot connect to the broker on port " + std::to_string(port));
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        {
            // The lock ends with this inner block, before the sleep, so onConnect can take it to
            // set the flag.
            const std::lock_guard<std::mutex> lock(mutex_);
            if (subscribed_) return;
        }
        std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("the test subscriber was not subscribed within 10 s");
}

Subscriber::~Subscriber() {
    mosquitto_disconnect(client_);
    // Waits for the network thread to end, so no callback can use the client or this object's
    // members once they are destroyed.
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
}

// Subscribing here and not in the constructor also covers a reconnect: the clean session makes the
// broker forget the subscription, and this callback makes it again.
void Subscriber::onConnect(mosquitto* client, void* self, int rc) {
    auto* s = static_cast<Subscriber*>(self);
    if (rc != 0) return;
    // Messages sent before the subscription is acknowledged are not lost:
    // the broker delivers in order after SUBACK, and a subscription made on
    // connect is in place before anything the test sends next.
    mosquitto_subscribe(client, nullptr, s->filter_.c_str(), 1);
    const std::lock_guard<std::mutex> lock(s->mutex_);
    s->subscribed_ = true;
}

void Subscriber::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* s = static_cast<Subscriber*>(self);
    // topic and payload belong to the library and are freed after the callback returns, so both
    // are copied. The payload is taken by length because it may hold zero bytes.
    Message m{message->topic, std::string(static_cast<const char*>(message->payload),
                                          static_cast<std::size_t>(message->payloadlen)),
              message->retain};
    const std::lock_guard<std::mutex> lock(s->mutex_);
    s->messages_.push_back(std::move(m));
}

// Returns a copy, so the caller can walk through it while the network thread goes on appending.
std::vector<Message> Subscriber::messages() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::vector<Message> Subscriber::on(const std::string& topic) const {
    std::vector<Message> out;
    for (Message& m : messages()) {
        // Moves out of the temporary copy; the recorded list keeps its messages. The topic must
        // match exactly, without wildcards.
        if (m.topic == topic) out.push_back(std::move(m));
    }
    return out;
}

bool Subscriber::waitFor(const std::function<bool(const std::vector<Message>&)>& done,
                         std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tested before the deadline, so even a zero timeout checks once. done sees the whole
        // history and runs without the mutex held, so it may call messages() or on() itself.
        if (done(messages())) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
}

bool Subscriber::waitForCount(const std::string& topic, std::size_t count, std::chrono::milliseconds timeout) const {
    return waitFor(
        [&](const std::vector<Message>& all) {
            std::size_t n = 0;
            for (const Message& m : all) n += m.topic == topic ? 1U : 0U;
            // Counts from the subscriber's start, not from this call: with 3 messages already
            // recorded, waiting for 2 more means passing 5.
            return n >= count;
        },
        timeout);
}

}  // namespace mqtt_test
