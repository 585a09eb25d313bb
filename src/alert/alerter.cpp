// The alerter's thread: polls, rules, claims, deliveries.
#include "alert/alerter.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "alert/event_store.h"
#include "base/log.h"
#include "store/database_handler.h"

namespace alert {
namespace {

Outbox::Options outboxOptions(const Alerter::Options& o) {
    Outbox::Options out;
    out.file = o.outboxFile;
    out.urls = o.rules.webhooks;
    out.header = o.rules.webhookHeader;
    out.firstRetry = o.firstRetry;
    out.maxRetry = o.maxRetry;
    return out;
}

// NULL, an empty text and a text without leading digits give 0, so a missing counter reads as
// zero.
std::uint64_t number(const std::optional<std::string>& text) {
    return text ? std::strtoull(text->c_str(), nullptr, 10) : 0;
}

// The LIKE pattern of a prefix of hex digits (nothing to escape in them).
std::string prefixPattern(const std::string& prefix) {
    return "'" + prefix + "%'";
}

}  // namespace

// Members are initialised in the order the class declares them, so options_ is filled before
// outbox_ and the rules read it; the parameter has been moved from by then. The gateway rule's
// last value is the quiet limit, at most 60: 600 gives 60, 30 gives 30. The drop rule's last value
// is three check intervals, at least 60: checkSeconds 30 gives 90, 10 gives 60.
Alerter::Alerter(Settings::Database target, Options options)
    : target_(std::move(target)),
      options_(std::move(options)),
      outbox_(outboxOptions(options_)),
      gateways_({options_.rules.gatewayQuietSeconds, options_.rules.gatewayBackSeconds,
                 std::min<std::int64_t>(options_.rules.gatewayQuietSeconds, 60)}),
      devices_({options_.rules.deviceSilentSeconds, options_.rules.deviceSilentFactor,
                options_.rules.deviceSilentMarginSeconds}),
      database_(options_.instance, options_.rules.databaseDownSeconds),
      journal_(options_.instance, options_.rules.journalPercent),
      drops_(options_.instance, std::max<std::int64_t>(60, 3 * options_.rules.checkSeconds)),
      crc_(options_.rules.crcRatio) {}

// The thread uses this object's members, so it must be joined before they are destroyed. After an
// explicit stop() the join is skipped, as the thread is no longer joinable.
Alerter::~Alerter() {
    stop();
}

std::uint64_t Alerter::eventsRaised() const {
    std::uint64_t sum = 0;
    for (const auto& n : raised_) sum += n.load();
    return sum;
}

void Alerter::start() {
    // Started first, because the new thread's first round may already add events to the outbox.
    outbox_.start();
    thread_ = std::thread([this] { run(); });
}

void Alerter::stop() {
    {
        // Set under the mutex that pause() waits with; otherwise the notification could fall
        // between its check and its wait, and stop() would wait out the whole interval.
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The thread is joined before the outbox stops, so deliver() cannot run after that.
    if (thread_.joinable()) thread_.join();
    outbox_.stop();
}

// True after the full duration, false as soon as stop() was called, also when that happened before
// the wait began.
bool Alerter::pause(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, duration, [this] { return stopping_; });
    return !stopping_;
}

// An existing handle is taken as reachable without a test. A lost connection shows when a
// statement fails and resets conn_; the next round then connects anew.
bool Alerter::connect() {
    if (conn_) return true;
    MYSQL* handle = nullptr;
    if (!connect_database(target_, handle)) return false;
    conn_.reset(handle);
    mysql_query(conn_.get(), "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED");
    return true;
}

// An empty list means that no row matched, nullopt that the query failed. Callers depend on the
// difference: after a failure they leave the rules as they are instead of feeding them an absence
// of data.
std::optional<std::vector<std::vector<std::optional<std::string>>>> Alerter::rows(const std::string& sql) {
    if (!conn_) return std::nullopt;
    if (mysql_real_query(conn_.get(), sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
        if (isConnectionError(conn_.get())) {
            conn_.reset();
        } else {
            logMessage(LogLevel::Error, "Alerts: " + std::string(mysql_error(conn_.get())));
        }
        return std::nullopt;
    }
    const ResultPtr result(mysql_store_result(conn_.get()));
    if (!result) {
        if (isConnectionError(conn_.get())) conn_.reset();
        return std::nullopt;
    }
    std::vector<std::vector<std::optional<std::string>>> out;
    const unsigned int fields = mysql_num_fields(result.get());
    while (const MYSQL_ROW row = mysql_fetch_row(result.get())) {
        // These lengths belong to the row just fetched, so they are read again for each row.
        // Copying by length keeps values that contain NUL bytes whole.
        const unsigned long* lengths = mysql_fetch_lengths(result.get());
        auto& values = out.emplace_back();
        for (unsigned int i = 0; i < fields; ++i) {
            if (row[i] == nullptr) values.emplace_back(std::nullopt);
            else values.emplace_back(std::string(row[i], lengths[i]));
        }
    }
    return out;
}

void Alerter::run() {
    const auto interval = std::chrono::seconds(options_.rules.checkSeconds);
    // The first round runs at once. The interval counts from the end of a round, so rounds never
    // overlap.
    do {
        round(localNow());
        rounds_.fetch_add(1);
    } while (pause(interval));
}

// The rules about this instance are fed even without a database, and handle() runs in either case,
// so that their events still go out. Each poll tests conn_ again because the step before it may
// have dropped the connection.
void Alerter::round(LocalSeconds now) {
    Events out;
    const bool reachable = connect();
    database_.observe(reachable, now, out);
    if (options_.journalBytes) journal_.observe(options_.journalBytes(), options_.journalLimitBytes, now, out);
    if (options_.rules.uplinksDropped && options_.droppedUplinks) drops_.observe(options_.droppedUplinks(), now, out);
    // Polling waits until seeding has worked: the event that ends an alert carries that alert's
    // episode, which after a restart is known from the table alone.
    if (reachable && !seeded_) seed(now, out);
    if (conn_ && seeded_) pollGateways(now, out);
    if (conn_ && seeded_ && !options_.rules.devices.empty()) pollDevices(now, out);
    if (conn_ && seeded_ && options_.rules.newOperator) pollOperators(now, out);
    handle(out);
    // nextRetention_ starts at the clock's epoch, so the first round with a connection normally
    // cleans up. The next time is set after a failed attempt too.
    if (conn_ && std::chrono::steady_clock::now() >= nextRetention_) {
        retention(now);
        nextRetention_ = std::chrono::steady_clock::now() + options_.retentionInterval;
    }
}

// On failure seeded_ stays false, and the next round tries again.
void Alerter::seed(LocalSeconds now, Events& out) {
    const std::optional<std::vector<Event>> active = activeEvents(conn_.get());
    if (!active) {
        if (conn_ && isConnectionError(conn_.get())) conn_.reset();
        return;
    }
    for (const Event& e : *active) {
        if (e.kind == "gateway") gateways_.seedQuiet(e.subject, e.episode);
        else if (e.kind == "device") devices_.seedSilent(e.subject, e.episode);
        else if (e.kind == "gateway_crc") crc_.seedHigh(e.subject, e.episode);
        else if (e.subject != options_.instance) continue;
        else if (e.kind == "database") database_.seedDown(e.episode);
        else if (e.kind == "journal") journal_.seedHigh(e.episode);
        else if (e.kind == "uplinks_dropped") drops_.seedHigh(e.episode, now);
    }
    seeded_ = true;
    // A database down before a restart is up now.
    database_.observe(true, now, out);
}

void Alerter::pollGateways(LocalSeconds now, Events& out) {
    // Gateways heard within the quiet limit and a day: older ones are no
    // news (rules.h); a gateway quiet already keeps its state meanwhile.
    const LocalSeconds since = now - options_.rules.gatewayQuietSeconds - 86400;
    // With a quiet limit of 600 s the query reaches back 600 + 86400 = 87000 s. The fourth column
    // is the total that the CRC rule gets beside crc_failed.
    const auto result = rows(
        "SELECT gateway_eui, DATE_FORMAT(last_seen, '%Y-%m-%d %H:%i:%s'), crc_failed, "
        "uplinks + crc_failed + join_requests + other_entries FROM quellmere_gateway WHERE last_seen >= '" +
        datetimeText(since) + "'");
    if (!result) return;
    for (const auto& row : *result) {
        if (row.size() < 4 || !row[0] || !row[1]) continue;
        const std::optional<LocalSeconds> lastSeen = localSecondsOf(*row[1]);
        if (!lastSeen) continue;
        gateways_.observe(*row[0], *lastSeen, now, out);
        if (options_.rules.crcRatio > 0) crc_.observe(*row[0], number(row[2]), number(row[3]), now, out);
    }
}

void Alerter::pollDevices(LocalSeconds now, Events& out) {
    std::string where;
    // Prefixes 26 and 27 give "device_addr LIKE '26%' OR device_addr LIKE '27%'". The list must
    // not be empty, or the WHERE clause would be invalid; round() checks that.
    for (const std::string& prefix : options_.rules.devices) {
        where += (where.empty() ? "" : " OR ") + std::string("device_addr LIKE ") + prefixPattern(prefix);
    }
    // The usual intervals from the uplinks per day of the last 7 full days,
    // read again once a day.
    const LocalSeconds today = dayStart(now);
    if (daysLearned_ != today) {
        // Today is left out because its count is still growing.
        const auto days = rows("SELECT device_addr, COUNT(*), SUM(uplinks) FROM quellmere_device_day WHERE (" +
                               where + ") AND day >= '" + dateText(today - 7 * 86400) + "' AND day < '" +
                               dateText(today) + "' GROUP BY device_addr");
        if (!days) return;
        for (const auto& row : *days) {
            if (row.size() < 3 || !row[0]) continue;
            // The uplink sum goes first, then the number of day rows, the reverse of the query's
            // order. A device with rows on 5 of the 7 days passes 5.
            devices_.learnDays(*row[0], number(row[2]), number(row[1]));
        }
        // Set after a successful read, so a failed query is repeated in the next round.
        daysLearned_ = today;
    }
    const auto devices = rows("SELECT device_addr, DATE_FORMAT(datetime, '%Y-%m-%d %H:%i:%s'), packet_counter "
                              "FROM devicelog WHERE " + where);
    if (!devices) return;
    for (const auto& row : *devices) {
        if (row.size() < 3 || !row[0] || !row[1]) continue;
        const std::optional<LocalSeconds> heard = localSecondsOf(*row[1]);
        if (heard) devices_.observe(*row[0], *heard, number(row[2]), now, out);
    }
}

void Alerter::pollOperators(LocalSeconds now, Events& out) {
    const auto names = rows("SELECT DISTINCT name FROM quellmere_traffic_day WHERE kind = 'network'");
    if (!names) return;
    std::set<std::string> set;
    for (const auto& row : *names) {
        if (!row.empty() && row[0]) set.insert(*row[0]);
    }
    operators_.observe(set, now, out);
}

bool Alerter::isOwnKind(const std::string& kind) const {
    return kind == "database" || kind == "journal" || kind == "uplinks_dropped";
}

// A kind missing from kKinds is still delivered, but not counted.
void Alerter::deliver(const Event& event) {
    const auto kind = std::find(kKinds.begin(), kKinds.end(), event.kind);
    if (kind != kKinds.end()) raised_[static_cast<std::size_t>(kind - kKinds.begin())].fetch_add(1);
    const std::string json = eventJsonText(event);
    logMessage(LogLevel::Normal, "Alert: " + event.text);
    outbox_.add(eventId(event), json);
    if (options_.onEvent) {
        // An exception leaving the thread's function would end the process. The outbox already has
        // the event by now, so a failing hook does not cost the webhook delivery.
        try {
            options_.onEvent(json);
        } catch (const std::exception& e) {
            logMessage(LogLevel::Error, std::string("Alerts: the event hook failed: ") + e.what());
        }
    }
}

void Alerter::handle(Events& events) {
    // This instance's own events go out at once; their rows wait for the
    // database.
    for (Event& e : events) {
        if (!isOwnKind(e.kind)) {
            waitingClaims_.push_back(std::move(e));
            continue;
        }
        // These events are delivered before claimEvent sees them, so its check of the values has
        // to be made here as well.
        if (const std::optional<std::string> why = unfitValue(e)) {
            logMessage(LogLevel::Error, "Alerts: event set aside (" + *why + ")");
            continue;
        }
        deliver(e);
        waitingRows_.push_back(std::move(e));
    }
    events.clear();
    if (!conn_) return;
    std::size_t done = 0;
    for (; done < waitingRows_.size(); ++done) {
        // The event is already delivered, so any answer but Retry finishes it, even a refusal.
        if (claimEvent(conn_.get(), waitingRows_[done], options_.instance) == Claim::Retry) {
            conn_.reset();
            break;
        }
    }
    // The events before the failed one are removed: with Retry at index 2 of 5, two go and three
    // stay, in order.
    waitingRows_.erase(waitingRows_.begin(), waitingRows_.begin() + static_cast<std::ptrdiff_t>(done));
    if (!conn_) return;
    for (done = 0; done < waitingClaims_.size(); ++done) {
        const Claim claim = claimEvent(conn_.get(), waitingClaims_[done], options_.instance);
        if (claim == Claim::Retry) {
            conn_.reset();
            break;
        }
        // With Theirs another instance owns the event and delivers it; a refused event is dropped.
        if (claim == Claim::Ours) deliver(waitingClaims_[done]);
    }
    waitingClaims_.erase(waitingClaims_.begin(), waitingClaims_.begin() + static_cast<std::ptrdiff_t>(done));
}

void Alerter::retention(LocalSeconds now) {
    const LocalSeconds before = now - static_cast<LocalSeconds>(options_.rules.keepDays) * 86400;
    for (;;) {
        const std::optional<std::uint64_t> deleted = deleteEventsBefore(conn_.get(), before, options_.stepRows);
        if (!deleted) {
            if (isConnectionError(conn_.get())) {
                conn_.reset();
            } else if (!isTransactionConflict(conn_.get())) {
                logMessage(LogLevel::Error, "Alerts: retention: " + std::string(mysql_error(conn_.get())));
            }
            return;
        }
        deleted_.fetch_add(*deleted);
        // A step that deletes fewer rows than asked was the last: 2500 old rows with stepRows 1000
        // go as 1000, 1000 and 500. The pause lets other statements in between and ends the loop
        // on stop().
        if (*deleted < options_.stepRows || !pause(std::chrono::milliseconds(20))) return;
    }
}

}  // namespace alert
