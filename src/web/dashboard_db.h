#pragma once
// The dashboard's own connections to the database: a small pool, apart from
// the writer's and housekeeping's, so that a slow page never holds up
// storing. Every statement runs under a time budget (the server's
// max_statement_time and the client's read timeout): one that exceeds it,
// like a database that cannot be reached, throws DashboardDbError with
// status 503; any other failure of a statement, status 500.

#include <mysql.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/settings.h"
#include "store/mysql_handles.h"

namespace web {

class DashboardDbError : public std::runtime_error {
public:
    DashboardDbError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// A result's values as text (nullopt for SQL NULL), row by row.
using DbRow = std::vector<std::optional<std::string>>;
using DbRows = std::vector<DbRow>;
// One row as it arrives: its values as text (nullopt for SQL NULL), valid
// during the call that gets it only.
using DbValues = std::span<const std::optional<std::string_view>>;

class DashboardDb {
public:
    struct Options {
        // Connections open at once, at most; a call that finds them all busy
        // waits up to `budget` for one.
        std::size_t maxConnections = 4;
        // A statement's time at most (whole seconds for the server's bound).
        std::chrono::seconds budget{2};
    };

    DashboardDb(Settings::Database target, Options options);
    explicit DashboardDb(Settings::Database target) : DashboardDb(std::move(target), Options{}) {}

    // A connection lent for one call; back to the pool when it ends, unless
    // it failed.
    class Lease {
    public:
        Lease(DashboardDb& pool, ConnectionPtr conn) : pool_(&pool), conn_(std::move(conn)) {}
        ~Lease();
        Lease(Lease&&) = default;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        // Runs `sql` and returns its rows; throws DashboardDbError. For
        // results of a few rows: a result of many goes through each().
        DbRows query(const std::string& sql);
        // Runs `sql` and hands each row to `row` as the server sends it,
        // holding nothing of the result but that row. Throws
        // DashboardDbError, or what `row` throws (the connection is then
        // not used again).
        void each(const std::string& sql, const std::function<void(DbValues)>& row);
        // Runs `reads` in one read-only transaction at REPEATABLE READ that
        // starts with a consistent snapshot: every statement it runs sees the
        // same committed rows, whatever is written meanwhile (the session's
        // own level, READ COMMITTED, gives each statement a snapshot of its
        // own).
        void snapshot(const std::function<void()>& reads);
        // `text` escaped for a quoted SQL string by the connection's character set.
        std::string escape(std::string_view text);

    private:
        // Runs a statement without a result; throws DashboardDbError.
        void run(const std::string& sql);
        // The error of the last call on the connection, thrown (the
        // connection is not used again).
        [[noreturn]] void fail(const std::string& sql);
        [[noreturn]] void fail(const std::string& sql, unsigned int error, const std::string& text);

        DashboardDb* pool_;
        ConnectionPtr conn_;
    };

    // Throws DashboardDbError (503) when no connection can be had in time.
    Lease lease();

private:
    void giveBack(ConnectionPtr conn);
    ConnectionPtr open();

    const Settings::Database target_;
    const Options options_;
    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<ConnectionPtr> idle_;
    std::size_t open_ = 0;  // idle and lent
};

}  // namespace web
