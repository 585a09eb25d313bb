#pragma once
// The connection to the MariaDB/MySQL server and the device log table.

#include <mysql.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "store/mysql_handles.h"

// Seconds that connecting, and every read and write on a connection, may take
// before the connection fails; a server that stops answering cannot hold up
// the receive loop longer than this.
inline constexpr unsigned int kDbTimeoutSeconds = 5;

// The statement that creates the device log table.
extern const std::string_view createTableQuery;

// Opens a new TCP connection and stores its handle in `conn` (whatever `conn`
// held is overwritten). True: `conn` is open and belongs to the caller.
// False: the cause has been logged and `conn` is null.
// `clientFlags` go to mysql_real_connect.
bool check_db_connection(const std::string& server, const std::string& user, const std::string& password,
                         const std::string& dbname, unsigned int port, MYSQL*& conn, unsigned long clientFlags = 0);

// Opens a connection as check_db_connection does, to the first host of
// `db.host` (hostList(): one host, or several separated by commas) that
// accepts it and is ready for statements; every call starts again with the
// first host. A MariaDB Galera node that is not part of the cluster's primary
// component (wsrep_ready OFF) is not ready: its connection is closed with
// "DB Connection Error: host H is not ready for statements (...)." and the next
// host is tried. When the host connected to is not the host of the process's
// previous connection, and `db.host` lists more than one, one Normal line
// names it: "Database host: H (N of M)." True: `conn` is open and belongs to
// the caller. False after every host has failed, each with its lines; `conn`
// is null.
bool connect_database(const Settings::Database& db, MYSQL*& conn, unsigned long clientFlags = 0);

// Runs one statement of the start-up's table set-up, as mysql_real_query
// does (0: done). A statement that loses to another instance's at the same
// moment (a Galera node aborts it for another node's CREATE or ALTER of a
// table: 1213; a lock-wait timeout) is run again, up to 8 times over about
// 3 seconds, before its error counts.
int setUpQuery(MYSQL* conn, std::string_view statement);

// Runs one query of the start-up and takes its whole result, retried as
// setUpQuery retries: a conflict may also come while the rows are read (a
// Galera node reports 1213 there too), and then the query is run again.
// Null after the last failure; mysql_error tells why, and `readFailed`, when
// given, whether the query was taken and its rows then failed.
ResultPtr setUpSelect(MYSQL* conn, std::string_view query, bool* readFailed = nullptr);

// Makes sure `devicelog` exists in `dbname`, creating it when missing and
// then adding the device lookup index; a table (or index) that another
// client has made between the look and the create is there, as asked. The
// connection stays open either way.
bool check_table_exists(MYSQL* conn, const std::string& dbname);

// What one uplink did to its devicelog row (frame_counting.h says when).
enum class RowEffect : std::uint8_t {
    Refused,      // the server refused it: nothing of it is stored
    Inserted,     // the device's first row
    Same,         // the row was rewritten, its frame counter as stored: not counted
    Counted,      // the row was rewritten and packet_counter raised
    Late,         // the row was left as it was, not counted: a copy received before the row's frame, or of a
                  // frame counted before
    LateCounted,  // packet_counter raised, the row left as it was: a frame not counted yet, received before
                  // the row's frame (stored late)
};

// Whether the uplink counted for packet_counter: a frame of the device that
// devicelog had not counted yet.
inline bool countedFrame(RowEffect effect) {
    return effect == RowEffect::Inserted || effect == RowEffect::Counted || effect == RowEffect::LateCounted;
}

// The index that lets a device's row be found without a scan of the table.
extern const std::string_view createIndexQuery;

// Adds the device lookup index to an existing `devicelog` in `dbname` that has
// no index beginning with device_addr (one Normal line); an index of that name
// that another client has just added is there, as asked. When that fails, one
// Error line says why and, for a missing privilege, the statement to run; the
// program goes on without the index. Changes no column, row or other index.
void ensure_device_addr_index(MYSQL* conn, const std::string& dbname);

// Inserts the device's row (packet_counter 1) or overwrites it with the latest
// values, adding 1 to packet_counter when `fcnt` differs from the stored one:
// a lookup and then an update or an insert, on a connection that stays open.
// The writer's path for one uplink at a time. False after an Error line
// naming the statement that failed.
// `effect`, when given, receives what the write did to the row.
bool db_write_packet(MYSQL* conn, const std::string& datetime, const std::string& device_addr,
                     const std::string& network, const std::string& fcnt, const std::string& dir, float rssi,
                     float snr, const std::string& gateway_eui, const std::string& payload,
                     RowEffect* effect = nullptr);

// True for errors of the connection itself (lost, refused, timed out), and
// for a cluster node that stopped taking statements (error 1047, "WSREP has
// not yet prepared node for application use": it left the primary
// component), as opposed to a statement the server refused. Either way the
// work is to be done again on a new connection, to whichever host is ready.
bool isConnectionError(MYSQL* conn);

// True for a transaction that lost to another one (deadlock, lock-wait
// timeout; a cluster refusing it at commit): the server has rolled it back,
// or will with the next ROLLBACK, and the same work can be tried again.
bool isTransactionConflict(MYSQL* conn);

// `text` escaped for use between single quotes in a statement on `conn`.
std::string escapeSqlText(MYSQL* conn, std::string_view text);
// Appends escapeSqlText(conn, text) to `out`.
void appendSqlText(std::string& out, MYSQL* conn, std::string_view text);
// Appends `text` escaped and between single quotes: a string literal.
void appendSqlQuoted(std::string& out, MYSQL* conn, std::string_view text);

// `value` as fixed-point text with six decimals, as "%f" writes it, with a
// '.' in every locale: -57 gives "-57.000000".
std::string sqlFloatText(float value);
