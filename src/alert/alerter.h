#pragma once
// The alerter: a thread with a connection of its own that, every
// check_seconds, reads what the rules need from the database (gateways'
// last_seen and counters, the watched devices' rows and days, the
// operators) and from this instance (journal, drops), feeds the rules
// (rules.h), claims each event they raise (event_store.h) and delivers the
// events this instance owns: the webhook outbox (outbox.h) and the hook.
// Small statements, never a lock the writer waits on: storing goes first.
//
// Events of this instance itself (the database down, the journal, dropped
// uplinks) belong to it: they are delivered at once and their row is
// written when the database can be reached.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alert/event.h"
#include "alert/outbox.h"
#include "alert/rules.h"
#include "base/settings.h"
#include "store/mysql_handles.h"

namespace alert {

// The kinds of events, each a label value of the events counter.
inline constexpr std::array<const char*, 7> kKinds = {
    "gateway", "device", "database", "journal", "uplinks_dropped", "gateway_crc", "operator"};

class Alerter {
public:
    struct Options {
        Settings::Alerts rules;
        std::string instance;              // Journal::instanceOf: the subject of this instance's events
        std::filesystem::path outboxFile;  // in the journal's folder
        std::uint64_t journalLimitBytes = 0;
        std::function<std::uint64_t()> journalBytes;    // the journal's bytes on disk
        std::function<std::uint64_t()> droppedUplinks;  // a running total
        // Called on the alerter's thread with the JSON of each event this
        // instance owns (the MQTT feed's publishEvent).
        std::function<void(const std::string& eventJson)> onEvent;
        // Retention: a round this often, rows per statement.
        std::chrono::milliseconds retentionInterval = std::chrono::minutes(10);
        std::uint32_t stepRows = 1000;
        // The outbox's back-off, first and at most.
        std::chrono::milliseconds firstRetry{1000};
        std::chrono::milliseconds maxRetry{60000};
    };

    Alerter(Settings::Database target, Options options);
    ~Alerter();
    Alerter(const Alerter&) = delete;
    Alerter& operator=(const Alerter&) = delete;

    // Reads the outbox and starts the threads.
    void start();
    // Ends them after the statement or POST under way.
    void stop();

    // Events raised and owned by this instance, by kind (kKinds' order).
    std::uint64_t eventsRaised(std::size_t kind) const { return raised_[kind].load(); }
    std::uint64_t eventsRaised() const;
    std::uint64_t deliveriesOk() const { return outbox_.delivered(); }
    std::uint64_t deliveriesFailed() const { return outbox_.failed(); }
    std::uint64_t pending() const { return outbox_.pending(); }
    std::uint64_t rounds() const { return rounds_.load(); }
    std::uint64_t rowsDeleted() const { return deleted_.load(); }

private:
    void run();
    // One evaluation of every rule at `now`.
    void round(LocalSeconds now);
    bool connect();
    void seed(LocalSeconds now, Events& out);
    void pollGateways(LocalSeconds now, Events& out);
    void pollDevices(LocalSeconds now, Events& out);
    void pollOperators(LocalSeconds now, Events& out);
    void retention(LocalSeconds now);
    // Claims and delivers; events kept for the next round when the
    // connection failed.
    void handle(Events& events);
    void deliver(const Event& event);
    bool isOwnKind(const std::string& kind) const;
    // A query's rows as text; nullopt (the connection dropped when it failed) after a failure.
    std::optional<std::vector<std::vector<std::optional<std::string>>>> rows(const std::string& sql);
    bool pause(std::chrono::milliseconds duration);

    const Settings::Database target_;
    const Options options_;
    Outbox outbox_;
    ConnectionPtr conn_;
    bool seeded_ = false;
    GatewayRule gateways_;
    DeviceRule devices_;
    DatabaseRule database_;
    JournalRule journal_;
    DropRule drops_;
    CrcRule crc_;
    OperatorRule operators_;
    Events waitingClaims_;  // raised, not claimed yet: the connection failed
    Events waitingRows_;    // this instance's, delivered, their row not written yet
    std::chrono::steady_clock::time_point nextRetention_{};
    LocalSeconds daysLearned_ = 0;  // the day the device days were last read

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::array<std::atomic<std::uint64_t>, kKinds.size()> raised_{};
    std::atomic<std::uint64_t> rounds_{0};
    std::atomic<std::uint64_t> deleted_{0};
};

}  // namespace alert
