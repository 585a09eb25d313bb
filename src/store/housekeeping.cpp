// The database chores: filling the device table, and the history's retention.
#include "store/housekeeping.h"

#include <cstdlib>
#include <string>

#include "base/local_time.h"
#include "base/log.h"
#include "store/database_handler.h"
#include "store/mysql_handles.h"
#include "store/schema.h"

namespace {

// The single number of a query, or nullopt after the statement failed.
std::optional<std::uint64_t> scalar(MYSQL* conn, const std::string& sql) {
    if (mysql_real_query(conn, sql.data(), static_cast<unsigned long>(sql.size())) != 0) return std::nullopt;
    const ResultPtr result(mysql_store_result(conn));
    if (!result) return std::nullopt;
    const MYSQL_ROW row = mysql_fetch_row(result.get());
    if (row == nullptr || row[0] == nullptr) return std::uint64_t{0};
    return std::strtoull(row[0], nullptr, 10);
}

}  // namespace

Housekeeping::Housekeeping(Settings::Database target, Options options)
    : target_(std::move(target)), options_(options) {}

Housekeeping::~Housekeeping() {
    stop();
}

void Housekeeping::start() {
    MYSQL* handle = nullptr;
    if (connect_database(target_, handle)) {
        conn_.reset(handle);
        // No gap locks: the chores read ranges the writer may insert next
        // to, and must not hold it up.
        mysql_query(conn_.get(), "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED");
    }
    thread_ = std::thread([this] { run(); });
}

bool Housekeeping::connect() {
    while (!conn_) {
        if (!pause(std::chrono::seconds(5))) return false;
        MYSQL* handle = nullptr;
        if (connect_database(target_, handle)) {
            conn_.reset(handle);
            mysql_query(conn_.get(), "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED");
        }
    }
    return true;
}

void Housekeeping::stop() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool Housekeeping::pause(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, duration, [this] { return stopping_; });
    return !stopping_;
}

void Housekeeping::run() {
    ConnectionPtr& conn = conn_;
    // Runs one statement of a chore; a conflict with the writer or a lost
    // connection is tried again after a pause. False once stopped.
    const auto step = [&](const std::string& sql, std::uint64_t& affected) -> bool {
        for (;;) {
            if (!connect()) return false;
            if (mysql_real_query(conn.get(), sql.data(), static_cast<unsigned long>(sql.size())) == 0) {
                affected = mysql_affected_rows(conn.get());
                return pause(options_.stepPause);
            }
            if (isConnectionError(conn.get())) {
                conn.reset();
            } else if (!isTransactionConflict(conn.get())) {
                logMessage(LogLevel::Error, "Housekeeping: " + std::string(mysql_error(conn.get())));
                affected = 0;
                return pause(std::chrono::seconds(5));
            }
            if (!pause(std::chrono::seconds(1))) return false;
        }
    };

    // The device table from a devicelog written before it existed: every
    // device address with its lowest id, range by range of ids. Devices the
    // writer creates meanwhile are there already and keep their row.
    if (!connect()) return;
    const std::optional<std::uint64_t> maxId = scalar(conn.get(), "SELECT MAX(id) FROM devicelog");
    const std::optional<std::uint64_t> devices = scalar(conn.get(), "SELECT COUNT(*) FROM quellmere_device");
    const std::optional<std::uint64_t> distinct =
        maxId && *maxId > 0 && devices ? scalar(conn.get(), "SELECT COUNT(DISTINCT device_addr) FROM devicelog")
                                       : std::optional<std::uint64_t>(0);
    if (maxId && distinct && devices && *devices < *distinct) {
        logMessage(LogLevel::Normal, "Device table: filling it from devicelog (" + std::to_string(*distinct) +
                                         " devices), while storing goes on.");
        for (std::uint64_t from = 0; from < *maxId; from += options_.stepRows) {
            const std::string sql =
                "INSERT INTO quellmere_device (device_addr, devicelog_id, first_seen) "
                "SELECT device_addr, MIN(id), NULL FROM devicelog WHERE id > " + std::to_string(from) +
                " AND id <= " + std::to_string(from + options_.stepRows) +
                " AND CHAR_LENGTH(device_addr) <= 64 GROUP BY device_addr "
                "ON DUPLICATE KEY UPDATE devicelog_id = LEAST(devicelog_id, VALUES(devicelog_id))";
            std::uint64_t affected = 0;
            if (!step(sql, affected)) return;
            filled_.fetch_add(affected);
        }
        logMessage(LogLevel::Normal, "Device table: filled.");
    }
    fillDone_.store(true);

    if (!options_.history) return;
    const struct {
        const char* table;
        const char* column;
        int days;
    } retained[] = {
        {"quellmere_traffic_hour", "hour", options_.hourlyDays},
        {"quellmere_traffic_all_hour", "hour", options_.hourlyDays},
        {"quellmere_datarate_hour", "hour", options_.hourlyDays},
        {"quellmere_frequency_hour", "hour", options_.hourlyDays},
        {"quellmere_traffic_day", "day", options_.dailyDays},
        {"quellmere_datarate_day", "day", options_.dailyDays},
        {"quellmere_frequency_day", "day", options_.dailyDays},
        {"quellmere_device_day", "day", options_.deviceDays},
    };
    do {
        // The hours and days are those of Quellmere's clock, which stamped
        // them; the database's NOW() runs in its own time zone.
        const LocalSeconds now = localNow();
        for (const auto& r : retained) {
            // Everything older than the first hour or day kept.
            const bool hourly = std::string(r.column) == "hour";
            const LocalSeconds kept =
                (hourly ? hourStart(now) : dayStart(now)) - static_cast<LocalSeconds>(r.days) * 86400;
            const std::string sql = "DELETE FROM " + std::string(r.table) + " WHERE " + r.column + " < '" +
                                    (hourly ? datetimeText(kept) : dateText(kept)) + "' LIMIT " +
                                    std::to_string(options_.stepRows);
            for (;;) {
                std::uint64_t affected = 0;
                if (!step(sql, affected)) return;
                deleted_.fetch_add(affected);
                if (affected < options_.stepRows) break;
            }
        }
        rounds_.fetch_add(1);
    } while (pause(options_.retentionInterval));
}
