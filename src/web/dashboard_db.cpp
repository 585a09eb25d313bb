// The dashboard's pool of database connections and its time budget.
#include "web/dashboard_db.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include "base/log.h"

namespace web {
namespace {

// Errors that mean the budget was exceeded or the server is gone (rather
// than a fault in a statement): 503, and the connection is not used again.
bool unavailable(unsigned int error) {
    return error == ER_STATEMENT_TIMEOUT || error == CR_SERVER_LOST || error == CR_SERVER_GONE_ERROR ||
           error == CR_CONN_HOST_ERROR || error == CR_CONNECTION_ERROR || error == ER_QUERY_INTERRUPTED;
}

}  // namespace

DashboardDb::DashboardDb(Settings::Database target, Options options)
    : target_(std::move(target)), options_(options) {}

ConnectionPtr DashboardDb::open() {
    ConnectionPtr conn(mysql_init(nullptr));
    if (!conn) throw DashboardDbError(503, "the database client cannot start");
    const int protocol = MYSQL_PROTOCOL_TCP;
    // The read timeout catches a server that stalls without answering; the
    // server's own bound (below) ends a long statement a moment earlier.
    const unsigned int connectTimeout = static_cast<unsigned int>(options_.budget.count());
    const unsigned int readTimeout = static_cast<unsigned int>(options_.budget.count()) + 1;
    mysql_options(conn.get(), MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(conn.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_options(conn.get(), MYSQL_OPT_READ_TIMEOUT, &readTimeout);
    mysql_options(conn.get(), MYSQL_OPT_WRITE_TIMEOUT, &readTimeout);
    mysql_options(conn.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (mysql_real_connect(conn.get(), target_.host.c_str(), target_.user.c_str(), target_.password.c_str(),
                           target_.dbname.c_str(), target_.port, nullptr, 0) == nullptr) {
        logMessage(LogLevel::Verbose, std::string("Dashboard: cannot reach the database: ") + mysql_error(conn.get()));
        throw DashboardDbError(503, "the database cannot be reached");
    }
    // Reads only: no locks held against the writer, and a bound on every
    // statement so that a heavy page answers 503 instead of running on.
    const std::string setup = "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED, READ ONLY";
    const std::string bound = "SET SESSION max_statement_time = " + std::to_string(options_.budget.count());
    for (const std::string& sql : {setup, bound}) {
        if (mysql_real_query(conn.get(), sql.data(), sql.size()) != 0) {
            logMessage(LogLevel::Error, std::string("Dashboard: ") + sql + ": " + mysql_error(conn.get()));
            throw DashboardDbError(503, "the database refused the dashboard's session settings");
        }
    }
    return conn;
}

DashboardDb::Lease DashboardDb::lease() {
    std::unique_lock lock(mutex_);
    const auto until = std::chrono::steady_clock::now() + options_.budget;
    while (idle_.empty() && open_ >= options_.maxConnections) {
        if (returned_.wait_until(lock, until) == std::cv_status::timeout && idle_.empty() &&
            open_ >= options_.maxConnections) {
            throw DashboardDbError(503, "the dashboard's database connections are all busy");
        }
    }
    if (!idle_.empty()) {
        ConnectionPtr conn = std::move(idle_.back());
        idle_.pop_back();
        return Lease(*this, std::move(conn));
    }
    ++open_;
    lock.unlock();
    try {
        return Lease(*this, open());
    } catch (...) {
        giveBack(nullptr);
        throw;
    }
}

void DashboardDb::giveBack(ConnectionPtr conn) {
    {
        const std::lock_guard lock(mutex_);
        if (conn) {
            idle_.push_back(std::move(conn));
        } else {
            --open_;
        }
    }
    returned_.notify_one();
}

DashboardDb::Lease::~Lease() {
    if (pool_ != nullptr) pool_->giveBack(std::move(conn_));
}

std::string DashboardDb::Lease::escape(std::string_view text) {
    std::string out(text.size() * 2 + 1, '\0');
    const unsigned long n = mysql_real_escape_string(conn_.get(), out.data(), text.data(),
                                                     static_cast<unsigned long>(text.size()));
    out.resize(n);
    return out;
}

void DashboardDb::Lease::fail(const std::string& sql) {
    fail(sql, mysql_errno(conn_.get()), mysql_error(conn_.get()));
}

void DashboardDb::Lease::fail(const std::string& sql, unsigned int error, const std::string& text) {
    conn_.reset();  // its state is unknown: not used again
    if (unavailable(error)) throw DashboardDbError(503, "the database did not answer within the time budget");
    if (error == 0) throw DashboardDbError(503, "the database's answer was cut off");
    logMessage(LogLevel::Error, "Dashboard: a query failed: " + text + " (" + sql.substr(0, 500) + ")");
    throw DashboardDbError(500, "a query of the dashboard failed: " + text);
}

void DashboardDb::Lease::run(const std::string& sql) {
    if (!conn_) throw DashboardDbError(503, "the connection was lost by an earlier failure of this call");
    if (mysql_real_query(conn_.get(), sql.data(), static_cast<unsigned long>(sql.size())) != 0) fail(sql);
}

void DashboardDb::Lease::each(const std::string& sql, const std::function<void(DbValues)>& row) {
    run(sql);
    // Rows as the server sends them: a result of a million rows never sits
    // in this process whole.
    ResultPtr result(mysql_use_result(conn_.get()));
    if (!result) {
        if (mysql_field_count(conn_.get()) != 0) fail(sql);
        return;
    }
    const unsigned int columns = mysql_num_fields(result.get());
    std::vector<std::optional<std::string_view>> values(columns);
    try {
        while (MYSQL_ROW fields = mysql_fetch_row(result.get())) {
            const unsigned long* lengths = mysql_fetch_lengths(result.get());
            for (unsigned int i = 0; i < columns; ++i) {
                values[i] = fields[i] == nullptr ? std::nullopt : std::optional<std::string_view>(std::in_place, fields[i], lengths[i]);
            }
            row(values);
        }
    } catch (...) {
        // The rest of the result is still on its way: the connection goes
        // (the result first, which belongs to it).
        result.reset();
        conn_.reset();
        throw;
    }
    // The end of the rows, or an error amid them (the budget, a lost server).
    if (mysql_errno(conn_.get()) != 0) {
        const unsigned int error = mysql_errno(conn_.get());
        const std::string text = mysql_error(conn_.get());
        result.reset();
        fail(sql, error, text);
    }
}

DbRows DashboardDb::Lease::query(const std::string& sql) {
    DbRows rows;
    each(sql, [&rows](DbValues values) {
        DbRow& row = rows.emplace_back();
        row.reserve(values.size());
        for (const auto& v : values) row.emplace_back(v ? std::optional<std::string>(*v) : std::nullopt);
    });
    return rows;
}

void DashboardDb::Lease::snapshot(const std::function<void()>& reads) {
    // SET TRANSACTION without SESSION sets the level of the next
    // transaction only.
    run("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
    run("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
    try {
        reads();
    } catch (...) {
        // A failed statement has taken the connection already; any other
        // failure leaves the transaction open: the connection goes.
        conn_.reset();
        throw;
    }
    run("COMMIT");
}

}  // namespace web
