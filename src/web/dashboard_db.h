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
#include <memory>
#include <mutex>
#include <optional>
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

        // Runs `sql` and returns its rows; throws DashboardDbError.
        DbRows query(const std::string& sql);
        // `text` escaped for a quoted SQL string by the connection's character set.
        std::string escape(std::string_view text);

    private:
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
