#pragma once
// quellmere_event: the events' table, and the claim that makes each event
// one row across every instance on the database (or Galera cluster). Every
// instance evaluates the rules and tries to insert what they raise; the
// UNIQUE KEY (kind, subject, state, episode) lets one insert take the row,
// and only the instance whose insert took it delivers the event.

#include <mysql.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alert/event.h"

namespace alert {

extern const std::string_view createEventTableQuery;

// The columns read back, in this order, by eventFromRow.
extern const std::string_view kEventColumns;

enum class Claim {
    Ours,     // this insert took the row: deliver
    Theirs,   // the row was there: another instance (or an earlier run) has it
    Refused,  // a value does not fit, or the server refused it (logged): set aside
    Retry,    // the connection failed: try again on a new one
};

// INSERT IGNORE of `event`'s row, taken by `instance`. A conflict (deadlock,
// a Galera certification failure) is looked at again: a row that is there
// now is another instance's.
Claim claimEvent(MYSQL* conn, const Event& event, const std::string& instance);

// An event from a row of kEventColumns (values as text); nullopt when odd.
std::optional<Event> eventFromRow(const std::vector<std::optional<std::string>>& row);

// The query of the alerts still on: each subject's latest event, where it
// is an alerting state (quiet, silent, down, high). Ordered newest first.
std::string activeEventsQuery();

// activeEventsQuery's events; nullopt after a failed statement.
std::optional<std::vector<Event>> activeEvents(MYSQL* conn);

// Deletes up to `rows` events older than `before`; the number deleted, or
// nullopt after a failed statement (mysql_error tells).
std::optional<std::uint64_t> deleteEventsBefore(MYSQL* conn, LocalSeconds before, std::uint32_t rows);

}  // namespace alert
