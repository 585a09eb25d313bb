// The device log storage against a real MariaDB server (QUELLMERE_TEST_DB_*):
// connection failures, the table set-up, the insert-or-update rules and the
// escaping of values.

#include <gtest/gtest.h>

#include <cstdint>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "store/database_handler.h"
#include "store/mysql_handles.h"
#include "base/log.h"

namespace {

using e2e::DbSettings;
using e2e::TestDatabase;

// Captures what the function under test logs on standard output.
class CapturedLog {
public:
    // GoogleTest allows one capture of standard output at a time, so two of these objects must not
    // be alive together. The tests keep them in short scopes for that reason.
    CapturedLog() { testing::internal::CaptureStdout(); }
    // Ends a capture that take() did not end, for example when a test returns early; otherwise
    // output would stay redirected and the next capture would abort.
    ~CapturedLog() {
        if (!taken_) testing::internal::GetCapturedStdout();
    }
    // A copy would end the same capture a second time.
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
    // Ends the capture and may be called once per object. The flag is set first so that the
    // destructor does not end it again.
    std::string take() {
        taken_ = true;
        return testing::internal::GetCapturedStdout();
    }

private:
    bool taken_ = false;
};

// GoogleTest builds a new fixture object for each test, so each one constructs its own
// TestDatabase and starts without the devicelog table. Tests that need the table call
// createTable() first.
class DatabaseHandler : public testing::Test {
protected:
    // The tests compare log output word for word, so the level is fixed before each of them
    // instead of being inherited from an earlier test.
    void SetUp() override { setLogLevel(3); }
    void TearDown() override { setLogLevel(2); }

    // Opens a connection with the program's own function; fails the test when it cannot.
    MYSQL* open(const std::string& dbname) {
        // Filled by check_db_connection through a reference. The caller owns the returned handle
        // and has to close it.
        MYSQL* handle = nullptr;
        const DbSettings& s = db.settings();
        if (!check_db_connection(s.host, s.user, s.password, dbname, s.port, handle)) {
            // A fatal assertion cannot be used in a function that returns a value, so the failure
            // is recorded here and callers must check for null.
            ADD_FAILURE() << "check_db_connection failed for database " << dbname;
            return nullptr;
        }
        return handle;
    }

    // Creates the table with the program's statement.
    void createTable() {
        MYSQL* handle = open(db.name());
        ASSERT_NE(handle, nullptr);
        const bool ok = check_table_exists(handle, db.name());
        // Closed before the assertion, which returns from the function when it fails and would
        // otherwise leave the connection open. A failed assertion here ends this helper only; the
        // calling test carries on.
        mysql_close(handle);
        ASSERT_TRUE(ok);
    }

    // The defaults describe one complete uplink, so a test sets just the fields it is about. Both
    // signal values are exact in binary and read back without rounding digits.
    struct Write {
        std::string datetime = "2024-03-01 09:05:03";
        std::string device_addr = "260b1234";
        std::string network = "The Things Network";
        std::string fcnt = "5";
        float rssi = -57.0F;
        float snr = 9.5F;
        std::string gateway_eui = "a1b2c3d4e5f60718";
        std::string payload = "0102";
    };

    // One call of db_write_packet on a new connection; returns its result and
    // what it logged.
    std::pair<bool, std::string> write(const Write& w) {
        const ConnectionPtr conn(open(db.name()));
        // open() has already recorded the failure, so the empty result only has to keep the caller
        // from using a null connection.
        if (!conn) return {false, {}};
        // Started after the connection is made, so the returned text holds the output of
        // db_write_packet alone.
        CapturedLog log;
        const bool ok = db_write_packet(conn.get(), w.datetime, w.device_addr, w.network, w.fcnt, "up", w.rssi,
                                        w.snr, w.gateway_eui, w.payload);
        return {ok, log.take()};
    }

    // The generated id is used for the order but left out of the columns, so expected rows can be
    // written down without knowing it.
    std::vector<std::vector<std::string>> rows() {
        return db.rows(
            "SELECT datetime, device_addr, network, fcnt, packet_counter, dir, rssi, snr, gateway_eui, payload "
            "FROM devicelog ORDER BY id");
    }

    TestDatabase db{"qm_dbh"};
};

TEST_F(DatabaseHandler, ConnectionFailuresAreLoggedWithTheLibraryText) {
    const DbSettings& s = db.settings();
    struct Case {
        const char* what;
        std::string user, password, dbname;
    };
    // The first two cases spoil one part of otherwise working settings, the password or the
    // database name; the third uses an account the server does not know.
    const std::vector<Case> cases = {
        {"wrong password", s.user, s.password + "-wrong", db.name()},
        {"unknown database", s.user, s.password, db.name() + "_missing"},
        {"unknown user", "qm_nobody_here", "x", db.name()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A handle left from before is replaced, never left pointing at the
        // freed handle of the failed attempt.
        MYSQL* handle = reinterpret_cast<MYSQL*>(std::uintptr_t{0xDEAD});
        CapturedLog log;
        // The handle passed in is an invented address. The function has to overwrite it without
        // reading or closing it; either would touch invalid memory.
        const bool ok = check_db_connection(s.host, c.user, c.password, c.dbname, s.port, handle);
        // Taken before the checks because GoogleTest prints failures to standard output, where the
        // capture would swallow them.
        const std::string text = log.take();
        EXPECT_FALSE(ok);
        EXPECT_EQ(handle, nullptr);
        // The prefix, then the library's own explanation (never empty).
        ASSERT_EQ(text.rfind("DB Connection Error: ", 0), 0U) << text;
        // The text must be longer than the prefix and its newline together, which proves that an
        // explanation stands between them.
        EXPECT_GT(text.size(), std::string("DB Connection Error: \n").size()) << text;
        EXPECT_EQ(e2e::countOccurrences(text, "\n"), 1U) << text;
    }
    // The program never creates the database it was told to use.
    EXPECT_TRUE(db.rows("SHOW DATABASES LIKE " + e2e::quoteLiteral(db.name() + "_missing")).empty());
}

TEST_F(DatabaseHandler, LocalhostIsReachedOverTcp) {
    // The test server listens on loopback TCP at a non-default port; "localhost"
    // must go there, not to a local socket.
    const DbSettings& s = db.settings();
    MYSQL* handle = nullptr;
    // The MySQL client libraries treat the name "localhost" as a request for the local Unix socket
    // and ignore the port, unless TCP is chosen explicitly.
    ASSERT_TRUE(check_db_connection("localhost", s.user, s.password, db.name(), s.port, handle));
    // Copied into a string before the close, because the returned text belongs to the connection.
    const std::string hostInfo = mysql_get_host_info(handle);
    mysql_close(handle);
    EXPECT_NE(hostInfo.find("TCP/IP"), std::string::npos) << hostInfo;
}

TEST_F(DatabaseHandler, CreateStatementHasItsExactText) {
    // Length, first character, ending and line count pin the layout of the statement without
    // repeating it. A deliberate change to the table definition has to update these numbers too.
    EXPECT_EQ(createTableQuery.size(), 806U);
    EXPECT_EQ(createTableQuery.front(), '\n');
    // Nine characters: the newline and eight spaces of indentation.
    EXPECT_EQ(createTableQuery.substr(createTableQuery.size() - 9), "\n        ");
    EXPECT_EQ(e2e::countOccurrences(createTableQuery, "\n"), 14U);
    // Catches converted line endings and indentation turned into tabs.
    EXPECT_EQ(createTableQuery.find_first_of("\r\t"), std::string_view::npos);
}

TEST_F(DatabaseHandler, TableIsCreatedOnceAndThenFound) {
    MYSQL* handle = open(db.name());
    ASSERT_NE(handle, nullptr);
    // Results are collected outside the capture scopes, so the checks run once output is normal
    // again and the connection is closed.
    std::string first;
    std::string second;
    bool firstOk = false;
    bool secondOk = false;
    {
        CapturedLog log;
        firstOk = check_table_exists(handle, db.name());
        first = log.take();
    }
    {
        CapturedLog log;
        secondOk = check_table_exists(handle, db.name());
        second = log.take();
    }
    // The connection is left open: it still answers.
    EXPECT_EQ(mysql_query(handle, "SELECT 1"), 0) << mysql_error(handle);
    // The result of the query has to be fetched and freed before the connection can take another
    // statement.
    if (MYSQL_RES* r = mysql_store_result(handle)) mysql_free_result(r);
    mysql_close(handle);

    EXPECT_TRUE(firstOk);
    // The first call creates the table and then adds the index, one line for each step; the second
    // call reports only that the table is there.
    EXPECT_EQ(first,
              "Table 'devicelog' does not exist. Creating the table...\n"
              "Table 'devicelog' created successfully!\n"
              "Added the index devicelog_device_addr on devicelog (device_addr(8)) for the device lookup.\n");
    EXPECT_TRUE(secondOk);
    EXPECT_EQ(second, "Table 'devicelog' already exists.\n");
    // Eleven columns are the ten that rows() reads plus the id.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() "
                        "AND table_name = 'devicelog'"),
              "11");
}

TEST_F(DatabaseHandler, TableCheckLooksOnlyInTheNamedDatabase) {
    // A devicelog table in another database does not count.
    TestDatabase other("qm_dbh_other");
    // A table of the same name with a single column. If the check searched the whole server, it
    // would find this one and skip the creation, and the count below would be 0 instead of 11.
    other.exec("CREATE TABLE devicelog (x INT)");
    createTable();
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() "
                        "AND table_name = 'devicelog'"),
              "11");
}

TEST_F(DatabaseHandler, DatabaseNameWithQuotesWorks) {
    // The name is put into the existence query as a value; a quote or a
    // backslash in it must neither break the statement nor change its meaning.
    TestDatabase odd(db.settings(), e2e::uniqueName("qm_o'hara\\x"));
    MYSQL* handle = nullptr;
    const DbSettings& s = db.settings();
    ASSERT_TRUE(check_db_connection(s.host, s.user, s.password, odd.name(), s.port, handle));
    std::string log1;
    std::string log2;
    bool ok1 = false;
    bool ok2 = false;
    {
        CapturedLog log;
        ok1 = check_table_exists(handle, odd.name());
        log1 = log.take();
    }
    {
        CapturedLog log;
        // The second call matters as much as the first: if quoting altered the name in the lookup,
        // the table just created would not be found and creation would be tried again.
        ok2 = check_table_exists(handle, odd.name());
        log2 = log.take();
    }
    mysql_close(handle);
    EXPECT_TRUE(ok1) << log1;
    EXPECT_NE(log1.find("Table 'devicelog' created successfully!"), std::string::npos) << log1;
    EXPECT_TRUE(ok2) << log2;
    EXPECT_EQ(log2, "Table 'devicelog' already exists.\n");
}

TEST_F(DatabaseHandler, FirstFrameInsertsTheRow) {
    createTable();
    const auto [ok, log] = write({});
    EXPECT_TRUE(ok);
    EXPECT_EQ(log, "Insert Device Log in Database.\n");
    // The packet counter of a new row starts at 1, and the signal values read back in short form,
    // without trailing zeros.
    const std::vector<std::vector<std::string>> expected = {{"2024-03-01 09:05:03", "260b1234", "The Things Network",
                                                             "5", "1", "up", "-57", "9.5", "a1b2c3d4e5f60718",
                                                             "0102"}};
    EXPECT_EQ(rows(), expected);
}

TEST_F(DatabaseHandler, PacketCounterCountsChangesOfTheStoredCounter) {
    struct Case {
        const char* what;
        std::vector<std::string> fcnts;
        std::string expectedCounter;
    };
    // Traces: 5, 6, 5 counts 1, 2, 3, because the earlier 5 is no longer stored when the second
    // arrives. 65535, 0, 0, 1 counts 1, 2, 2, 3. 10 and 010 are the same number but different
    // text, so the second counts as a change.
    const std::vector<Case> cases = {
        {"5, 6, 5: only the stored counter is compared", {"5", "6", "5"}, "3"},
        {"repeats are not counted", {"7", "7", "7"}, "1"},
        {"wrap to 0 and back", {"65535", "0", "0", "1"}, "3"},
        {"compared as text", {"10", "010"}, "2"},
    };
    createTable();
    // Each case takes the next address and so gets a row of its own in the shared table; the final
    // row count checks that no case made a second one.
    std::uint32_t device = 0x26000001;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Write w;
        w.device_addr = e2e::devAddrText(device++);
        for (const std::string& fcnt : c.fcnts) {
            w.fcnt = fcnt;
            ASSERT_TRUE(write(w).first);
        }
        EXPECT_EQ(db.scalar("SELECT packet_counter FROM devicelog WHERE device_addr = '" + w.device_addr + "'"),
                  c.expectedCounter);
        EXPECT_EQ(db.scalar("SELECT fcnt FROM devicelog WHERE device_addr = '" + w.device_addr + "'"),
                  c.fcnts.back());
    }
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM devicelog"), std::to_string(cases.size()));
}

TEST_F(DatabaseHandler, UpdatesOverwriteEveryValueAndLogTheirForm) {
    createTable();
    ASSERT_TRUE(write({}).first);

    Write sameCounter;  // the same uplink heard by a second gateway
    sameCounter.datetime = "2024-03-01 09:05:04";
    sameCounter.network = "Other";
    sameCounter.rssi = -101.25F;
    sameCounter.snr = -7.5F;
    sameCounter.gateway_eui = "0000000000000001";
    sameCounter.payload = "ff";
    // The frame counter is still 5, so the packet counter stays at 1 while the other changed
    // columns are replaced, the reception time and gateway included.
    const auto [ok1, log1] = write(sameCounter);
    EXPECT_TRUE(ok1);
    EXPECT_EQ(log1, "Update Device Log without incrementing packet counter.\n");
    EXPECT_EQ(rows(), (std::vector<std::vector<std::string>>{{"2024-03-01 09:05:04", "260b1234", "Other", "5", "1",
                                                              "up", "-101.25", "-7.5", "0000000000000001", "ff"}}));

    Write next;
    next.datetime = "2024-03-01 09:06:00";
    // Differs from the stored 5, so the packet counter rises to 2. The fields not set here return
    // to the defaults of Write and replace the second gateway's values.
    next.fcnt = "6";
    // An empty payload must overwrite the stored ff, not be taken as "no change".
    next.payload = "";
    const auto [ok2, log2] = write(next);
    EXPECT_TRUE(ok2);
    EXPECT_EQ(log2, "Update Device Log with incremented packet counter.\n");
    EXPECT_EQ(rows(), (std::vector<std::vector<std::string>>{{"2024-03-01 09:06:00", "260b1234",
                                                              "The Things Network", "6", "2", "up", "-57", "9.5",
                                                              "a1b2c3d4e5f60718", ""}}));
}

TEST_F(DatabaseHandler, ValuesAreStoredUnchangedWhateverTheyHold) {
    createTable();
    Write w;
    // Ends in a backslash, which would swallow the closing quote of the SQL literal if it were not
    // escaped. The other text values try quotes, comment marks and whole statements.
    w.device_addr = "o'hara\\";
    w.network = "it's \"quoted\" \\ and ; DROP TABLE devicelog; --";
    w.fcnt = "1'";
    w.gateway_eui = "\\'";
    w.payload = "'); DELETE FROM devicelog; ('";
    ASSERT_TRUE(write(w).first);
    // The same values again: the row is found by its odd address and the odd
    // counter text matches, so nothing is counted.
    const auto [ok, log] = write(w);
    EXPECT_TRUE(ok);
    EXPECT_EQ(log, "Update Device Log without incrementing packet counter.\n");
    EXPECT_EQ(rows(), (std::vector<std::vector<std::string>>{{"2024-03-01 09:05:03", w.device_addr, w.network,
                                                              w.fcnt, "1", "up", "-57", "9.5", w.gateway_eui,
                                                              w.payload}}));
}

TEST_F(DatabaseHandler, RefusedStatementsReturnFalseWithTheirMessage) {
    // No table: the existence query is refused.
    {
        const auto [ok, log] = write({});
        EXPECT_FALSE(ok);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the server's own message follows and is not pinned.
        EXPECT_EQ(log.rfind("Error checking for existing device_addr: ", 0), 0U) << log;
    }
    createTable();
    // A value the server cannot take: non-finite signal values.
    struct Case {
        const char* what;
        bool existing;
        const char* prefix;
    };
    // Whether the device already has a row decides which statement is refused: dead0001 is written
    // once with valid values and then updated, while dead0002 goes straight to the insert.
    for (const Case& c : {Case{"insert", false, "Error inserting Device Log: "},
                          Case{"update", true, "Error updating Device Log: "}}) {
        SCOPED_TRACE(c.what);
        Write w;
        w.device_addr = std::string("dead") + (c.existing ? "0001" : "0002");
        if (c.existing) {
            ASSERT_TRUE(write(w).first);
        }
        // Differs from the default 5, so for the existing device the refused statement is the
        // update that also raises the packet counter.
        w.fcnt = "9";
        w.rssi = std::numeric_limits<float>::quiet_NaN();
        const auto [ok, log] = write(w);
        EXPECT_FALSE(ok);
        EXPECT_EQ(log.rfind(c.prefix, 0), 0U) << log;
    }
    // The one row is the valid first write of dead0001; the refused insert left nothing behind.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM devicelog"), "1");
}

TEST(SqlText, FloatsAsFixedPointWithSixDecimals) {
    // Each value is exact as a float, 1e10 included, so the six decimals show no rounding. Large
    // values must be written out in full, without an exponent.
    const std::vector<std::pair<float, std::string>> cases = {
        {-57.0F, "-57.000000"}, {9.5F, "9.500000"},   {0.0F, "0.000000"},
        {-0.25F, "-0.250000"},  {-120.5F, "-120.500000"}, {1e10F, "10000000000.000000"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(sqlFloatText(value), text) << value;
}

TEST(SqlText, EscapedTextReadsBackUnchanged) {
    e2e::DbConnection connection(DbSettings::fromEnvironment());
    // The explicit length 8 keeps the text after the NUL byte, where a plain literal would end.
    // The last entry holds LIKE wildcards: these must not be escaped, since MariaDB keeps the
    // backslash of \% in an ordinary string.
    const std::vector<std::string> texts = {
        "", "plain", "it's", "back\\slash", "\\'", "'", "\"double\"", std::string("nul\0byte", 8),
        "line\nfeed\r", "ctrl-z\x1a", "Ungültig", "%_",
    };
    for (const std::string& text : texts) {
        const std::string escaped = escapeSqlText(connection.get(), text);
        // The cast to BINARY makes the server return the bytes as they are, so the comparison is
        // not affected by a character set conversion.
        EXPECT_EQ(connection.scalar("SELECT CAST('" + escaped + "' AS BINARY)"), text) << escaped;
        std::string statement = "SELECT CAST('";  // escaped in place, after what is there
        appendSqlText(statement, connection.get(), text);
        EXPECT_EQ(statement, "SELECT CAST('" + escaped);
    }
}

}  // namespace

namespace {

// A start-up query whose rows lose to another transaction (a lock-wait
// timeout while the rows are sent, as a Galera node reports a conflict while
// an information_schema result is read) is run again, result and all, until
// the other transaction is done.
TEST_F(DatabaseHandler, AStartUpQueryWhoseRowsLoseToAnotherTransactionIsRunAgain) {
    db.exec("CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB");
    db.exec("INSERT INTO t VALUES (1), (2), (3)");
    // The lock needs a session of its own, because a transaction never waits for its own locks.
    e2e::DbConnection holder = db.connect();
    holder.exec("START TRANSACTION");
    // Locks the middle row, so the query under test can pass row 1 but has to wait at row 2.
    holder.exec("SELECT id FROM t WHERE id = 2 FOR UPDATE");
    const ConnectionPtr conn(open(db.name()));
    ASSERT_NE(conn, nullptr);
    // A wait gives up after 1 s, while the lock is held for about 1.5 s: the first try is meant to
    // time out and a later one to succeed.
    ASSERT_EQ(mysql_query(conn.get(), "SET SESSION innodb_lock_wait_timeout = 1"), 0);
    // This thread has the holder connection to itself until it is joined; a connection must not be
    // used by two threads at once.
    std::thread release([&holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        holder.exec("COMMIT");
    });
    // Starts as true so that the check below proves the function cleared it.
    bool readFailed = true;
    const ResultPtr result = setUpSelect(conn.get(), "SELECT id FROM t ORDER BY id FOR UPDATE", &readFailed);
    // Joined before the assertion, because returning from the test with a running thread object
    // would terminate the program.
    release.join();
    ASSERT_NE(result, nullptr) << mysql_error(conn.get());
    EXPECT_FALSE(readFailed);
    std::vector<std::string> ids;
    while (const MYSQL_ROW row = mysql_fetch_row(result.get())) ids.emplace_back(row[0]);
    // Each row appears once: nothing read in a lost attempt may be kept and then repeated by the
    // next.
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
}

}  // namespace
