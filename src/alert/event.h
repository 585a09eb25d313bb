#pragma once
// An event of the alert rules: a gateway gone quiet, a device back, the
// database down. Its record, its JSON (the same for the webhook, the hook
// and GET /api/events), its stable id, and the check of its values against
// the columns of quellmere_event before they reach SQL.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/local_time.h"

namespace alert {

// The columns' sizes in quellmere_event (characters, utf8mb4; the text of
// details in bytes).
inline constexpr std::size_t kKindChars = 16;
inline constexpr std::size_t kSubjectChars = 128;
inline constexpr std::size_t kStateChars = 16;
inline constexpr std::size_t kEpisodeChars = 64;
inline constexpr std::size_t kTextChars = 512;
inline constexpr std::size_t kDetailsBytes = 65535;
inline constexpr std::size_t kIdChars = 32;

struct Event {
    std::string kind;     // gateway, device, database, journal, uplinks_dropped, gateway_crc, operator
    std::string subject;  // gateway EUI, DevAddr, instance name, operator name
    std::string state;    // quiet/back, silent/back, down/up, high/normal, new
    // What makes this event one across instances: the same (kind, subject,
    // state, episode) is the same event, whoever raises it. The event that
    // ends an alert carries the episode of the alert it ends.
    std::string episode;
    LocalSeconds at = 0;  // when it was raised, on Quellmere's clock
    std::string text;     // one line for people
    nlohmann::json details = nlohmann::json::object();
};

// 32 lower-case hex digits of the SHA-256 of kind, subject, state and
// episode: the same on every instance, every retry and after a restart, so
// that a receiver can drop repeats.
std::string eventId(const Event& event);

// {"id","at":"YYYY-MM-DD HH:MM:SS","kind","subject","state","text","details":{...}}.
nlohmann::json eventJson(const Event& event);
// The JSON text of eventJson; invalid UTF-8 replaced, never a failure.
std::string eventJsonText(const Event& event);
// details as the column's text (invalid UTF-8 replaced).
std::string detailsText(const Event& event);

// Why `event` does not fit quellmere_event (a value over its column's
// length, not UTF-8, an empty kind or state, a time DATETIME does not
// hold), or nullopt when it fits.
std::optional<std::string> unfitValue(const Event& event);

// The alerting states, whose subject wears a badge until the event that
// ends it: quiet, silent, down, high.
bool isAlerting(std::string_view state);

// Characters of well-formed UTF-8 `text` (code points).
std::size_t utf8Chars(std::string_view text);

}  // namespace alert
