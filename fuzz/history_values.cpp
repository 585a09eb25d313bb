// The history's values as the database would take them: an uplink whose
// reception values come from outside (RSSI, SNR, frequency, size, data rate
// and coding rate as a forwarder wrote them, any DevAddr and so any
// operator) and a status report read from any text, summed as the writer
// sums them, and every statement the writer would send for them checked
// value by value against its column as the create statements define it: a
// number a column holds, a DATETIME or DATE that names a real time within
// their range, text within its length in its character set (valid UTF-8 for
// utf8mb4), NULL only where the column takes it. MariaDB in strict mode
// refuses the whole statement for one value that does not fit.
//
// Input: RSSI, SNR and frequency as 4 bytes each (a float's bits), the size
// (4 bytes), the DevAddr (4), the gateway EUI (8), the effect on devicelog
// (1), then the data rate, the coding rate and a PUSH_DATA's JSON text,
// separated by NUL bytes.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/column_limits.h"
#include "fuzz_support.h"
#include "link/gateway_status.h"
#include "link/netid.h"
#include "store/history.h"
#include "store/schema.h"

namespace {

// A column as its create statement defines it.
struct Column {
    std::string type;  // upper case, without its length: VARCHAR, INT, DATETIME, ENUM, ...
    std::size_t length = 0;  // VARCHAR's characters, VARBINARY's bytes
    bool isUnsigned = false;
    bool ascii = false;
    bool nullable = true;
    std::vector<std::string> enumValues;
};
using Table = std::map<std::string, Column>;

// The columns of every history table, from their create statements.
std::map<std::string, Table> historyTables() {
    std::map<std::string, Table> tables;
    for (std::size_t i = 0; i < kHistoryTableCount; ++i) {
        const std::string_view create = createHistoryTablesQueries[i];
        constexpr std::string_view kHead = "CREATE TABLE IF NOT EXISTS ";
        const std::size_t nameEnd = create.find(' ', kHead.size());
        Table& table = tables[std::string(create.substr(kHead.size(), nameEnd - kHead.size()))];
        // The definitions between the outer parentheses, split at commas
        // outside parentheses and quotes.
        std::string_view body = create.substr(create.find('(') + 1);
        body.remove_suffix(1);
        std::vector<std::string_view> parts;
        int depth = 0;
        bool quoted = false;
        std::size_t start = 0;
        for (std::size_t k = 0; k < body.size(); ++k) {
            const char c = body[k];
            if (c == '\'') quoted = !quoted;
            if (quoted) continue;
            if (c == '(') ++depth;
            if (c == ')') --depth;
            if (c == ',' && depth == 0) {
                parts.push_back(body.substr(start, k - start));
                start = k + 1;
            }
        }
        parts.push_back(body.substr(start));
        for (std::string_view part : parts) {
            while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
            if (part.starts_with("PRIMARY KEY") || part.starts_with("KEY ")) continue;
            const std::size_t space = part.find(' ');
            Column column;
            std::string_view type = part.substr(space + 1, part.find(' ', space + 1) - space - 1);
            if (type.starts_with("ENUM(")) {
                type = part.substr(space + 1, part.find(')', space) - space);
                for (std::size_t q = type.find('\''); q != std::string_view::npos; q = type.find('\'', q + 1)) {
                    const std::size_t end = type.find('\'', q + 1);
                    column.enumValues.emplace_back(type.substr(q + 1, end - q - 1));
                    q = end;
                }
                column.type = "ENUM";
            } else if (const std::size_t paren = type.find('('); paren != std::string_view::npos) {
                column.type = std::string(type.substr(0, paren));
                column.length = std::strtoul(std::string(type.substr(paren + 1)).c_str(), nullptr, 10);
            } else {
                column.type = std::string(type);
            }
            column.isUnsigned = part.find(" UNSIGNED") != std::string_view::npos;
            column.ascii = part.find("CHARACTER SET ascii") != std::string_view::npos;
            column.nullable = part.find("NOT NULL") == std::string_view::npos;
            table[std::string(part.substr(0, space))] = column;
        }
    }
    return tables;
}

// Characters of valid UTF-8 text.
std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

bool isInteger(std::string_view text, bool isUnsigned, double min, double max) {
    if (text.empty()) return false;
    std::size_t i = text.front() == '-' ? 1 : 0;
    if (i == text.size() || (isUnsigned && i == 1)) return false;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    const double value = std::strtod(std::string(text).c_str(), nullptr);
    return value >= min && value <= max;
}

// One literal of a VALUES list: the text of a string (escapes undone), a
// number's text, or NULL.
struct Literal {
    bool isNull = false;
    bool isString = false;
    std::string text;
};

void checkValue(const Column& c, const Literal& v) {
    if (v.isNull) {
        FUZZ_CHECK(c.nullable);
        return;
    }
    if (c.type == "VARCHAR" || c.type == "TEXT") {
        FUZZ_CHECK(v.isString);
        if (c.ascii) {
            for (const char ch : v.text) FUZZ_CHECK(static_cast<unsigned char>(ch) < 0x80);
        } else {
            FUZZ_CHECK(isValidUtf8(v.text));
        }
        if (c.type == "VARCHAR") FUZZ_CHECK(characters(v.text) <= c.length);
        else FUZZ_CHECK(v.text.size() <= kTextColumnBytes);
    } else if (c.type == "VARBINARY") {
        FUZZ_CHECK(v.isString && v.text.size() <= c.length);
    } else if (c.type == "DATETIME") {
        FUZZ_CHECK(v.isString && isDatetimeText(v.text));
    } else if (c.type == "DATE") {
        FUZZ_CHECK(v.isString && isDatetimeText(v.text + " 00:00:00"));
    } else if (c.type == "ENUM") {
        FUZZ_CHECK(v.isString);
        bool known = false;
        for (const std::string& e : c.enumValues) known = known || e == v.text;
        FUZZ_CHECK(known);
    } else if (c.type == "DOUBLE" || c.type == "FLOAT") {
        FUZZ_CHECK(!v.isString);
        char* end = nullptr;
        const double d = std::strtod(v.text.c_str(), &end);
        FUZZ_CHECK(end == v.text.c_str() + v.text.size() && !v.text.empty() && std::isfinite(d));
        if (c.type == "FLOAT") FUZZ_CHECK(std::fabs(d) <= std::numeric_limits<float>::max());
    } else {
        FUZZ_CHECK(!v.isString);
        double max = 0;
        if (c.type == "TINYINT") max = c.isUnsigned ? 255 : 127;
        else if (c.type == "SMALLINT") max = c.isUnsigned ? 65535 : 32767;
        else if (c.type == "INT") max = c.isUnsigned ? 4294967295.0 : 2147483647.0;
        else if (c.type == "BIGINT") max = c.isUnsigned ? 18446744073709551615.0 : 9223372036854775807.0;
        else fuzz::fail(__FILE__, __LINE__, "a column type this target does not know");
        FUZZ_CHECK(isInteger(v.text, c.isUnsigned, c.isUnsigned ? 0 : -max - 1, max));
    }
}

// Checks "INSERT INTO table (columns) VALUES (...), (...) ON DUPLICATE KEY
// UPDATE ...", as the history writes it, against the table's columns.
void checkStatement(const std::map<std::string, Table>& tables, const Statement& statement) {
    std::string_view sql = statement.sql;
    constexpr std::string_view kInsert = "INSERT INTO ";
    FUZZ_CHECK(sql.starts_with(kInsert));
    sql.remove_prefix(kInsert.size());
    const std::string name(sql.substr(0, sql.find(' ')));
    FUZZ_CHECK(name == statement.ownTable);
    const auto table = tables.find(name);
    FUZZ_CHECK(table != tables.end());
    sql.remove_prefix(sql.find('(') + 1);
    std::vector<const Column*> columns;
    const std::string_view list = sql.substr(0, sql.find(')'));
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(", ", at), list.size());
        const auto column = table->second.find(std::string(list.substr(at, comma - at)));
        FUZZ_CHECK(column != table->second.end());
        columns.push_back(&column->second);
        at = comma + 2;
    }
    sql.remove_prefix(list.size() + 1);
    constexpr std::string_view kValues = " VALUES ";
    FUZZ_CHECK(sql.starts_with(kValues));
    sql.remove_prefix(kValues.size());
    std::size_t rows = 0;
    while (!sql.empty() && sql.front() == '(') {
        sql.remove_prefix(1);
        for (std::size_t i = 0; i < columns.size(); ++i) {
            Literal v;
            if (sql.front() == '\'') {
                v.isString = true;
                std::size_t k = 1;
                for (; k < sql.size() && sql[k] != '\''; ++k) {
                    if (sql[k] != '\\') {
                        v.text += sql[k];
                        continue;
                    }
                    ++k;
                    FUZZ_CHECK(k < sql.size());
                    switch (sql[k]) {
                    case '0': v.text += '\0'; break;
                    case 'n': v.text += '\n'; break;
                    case 'r': v.text += '\r'; break;
                    case 'Z': v.text += '\x1A'; break;
                    default: v.text += sql[k]; break;
                    }
                }
                FUZZ_CHECK(k < sql.size());
                sql.remove_prefix(k + 1);
            } else {
                const std::size_t end = sql.find_first_of(",)");
                FUZZ_CHECK(end != std::string_view::npos);
                v.text = std::string(sql.substr(0, end));
                v.isNull = v.text == "NULL";
                sql.remove_prefix(end);
            }
            checkValue(*columns[i], v);
            const std::string_view separator = i + 1 < columns.size() ? ", " : ")";
            FUZZ_CHECK(sql.starts_with(separator));
            sql.remove_prefix(separator.size());
        }
        ++rows;
        if (sql.starts_with(", (")) sql.remove_prefix(2);
    }
    FUZZ_CHECK(rows > 0);
    FUZZ_CHECK(sql.starts_with(" ON DUPLICATE KEY UPDATE "));
}

float floatAt(const std::uint8_t* data) {
    float f = 0;
    std::memcpy(&f, data, sizeof f);
    return f;
}

std::string hexOf(const std::uint8_t* data, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
    }
    return out;
}

const std::map<std::string, Table>* tables = nullptr;
MYSQL* conn = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz::quietOutput();
    tables = new std::map<std::string, Table>(historyTables());
    // Escaping needs a handle, not a connection.
    conn = mysql_init(nullptr);
    return conn == nullptr ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kFixed = 29;
    if (size < kFixed) return 0;
    Uplink u;
    u.datetime = "2026-12-17 10:11:12";
    u.rssi = floatAt(data);
    u.snr = floatAt(data + 4);
    u.freq = floatAt(data + 8);
    std::memcpy(&u.size, data + 12, sizeof u.size);
    u.device_addr = hexOf(data + 16, 4);
    u.network = getNetId(u.device_addr);
    u.gateway_eui = hexOf(data + 20, 8);
    u.fcnt = "1";
    u.mic = hexOf(data + 24, 4);
    const auto effect = static_cast<RowEffect>(data[28] % 6);
    const fuzz::ExactCopy rest(data + kFixed, size - kFixed);
    std::string_view text = rest.view();
    const auto field = [&text] {
        const std::size_t nul = std::min(text.find('\0'), text.size());
        const std::string value(text.substr(0, nul));
        text.remove_prefix(std::min(nul + 1, text.size()));
        return value;
    };
    u.datr = field();
    u.codr = field();

    PendingHistory history;
    history.add(u, effect);
    GatewayReport report;
    report.gateway_eui = u.gateway_eui;
    report.datetime = u.datetime;
    report.address = "[2001:db8::ffff:ffff:ffff:ffff]:65535";
    report.protocolVersion = 2;
    report.crcFailed = 4294967295U;
    report.status = readGatewayStatus(text);
    history.add(report);
    Statements statements;
    history.appendStatements(statements, conn, 65535);
    FUZZ_CHECK(!statements.empty());
    for (const Statement& statement : statements) checkStatement(*tables, statement);
    return 0;
}
