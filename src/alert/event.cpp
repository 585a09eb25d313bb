// The event record: id, JSON, and its values checked against their columns.
#include "alert/event.h"

#include <nettle/sha2.h>

#include <cstdint>

#include "base/column_limits.h"

namespace alert {

// The time, text and details stay out of the hash, so instances that notice the same episode at
// different seconds still get the same id.
std::string eventId(const Event& event) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    // Each value with its length, so that no two tuples give the same input.
    for (const std::string* value : {&event.kind, &event.subject, &event.state, &event.episode}) {
        // "a", "bc" hashes as 1:a2:bc, but "ab", "c" as 2:ab1:c.
        const std::string length = std::to_string(value->size()) + ":";
        sha256_update(&ctx, length.size(), reinterpret_cast<const std::uint8_t*>(length.data()));
        sha256_update(&ctx, value->size(), reinterpret_cast<const std::uint8_t*>(value->data()));
    }
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    // Half of kIdChars in bytes, two digits per byte, high half first: 0xA7 gives "a7".
    for (std::size_t i = 0; i < kIdChars / 2; ++i) {
        id += kHex[digest[i] >> 4];
        id += kHex[digest[i] & 0x0F];
    }
    return id;
}

nlohmann::json eventJson(const Event& event) {
    // The episode is not a member of its own; it shows through the id.
    return nlohmann::json{{"id", eventId(event)},     {"at", datetimeText(event.at)}, {"kind", event.kind},
                          {"subject", event.subject}, {"state", event.state},       {"text", event.text},
                          {"details", event.details}};
}

std::string eventJsonText(const Event& event) {
    return eventJson(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string detailsText(const Event& event) {
    return event.details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Counts the bytes that are not continuation bytes (10xxxxxx): C3 A9 is one character.
std::size_t utf8Chars(std::string_view text) {
    std::size_t chars = 0;
    for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return chars;
}

std::optional<std::string> unfitValue(const Event& event) {
    const struct {
        const char* name;
        const std::string& value;
        std::size_t chars;
    } columns[] = {
        {"kind", event.kind, kKindChars},          {"subject", event.subject, kSubjectChars},
        {"state", event.state, kStateChars},       {"episode", event.episode, kEpisodeChars},
        {"text", event.text, kTextChars},
    };
    for (const auto& c : columns) {
        // Checked before the length, because utf8Chars counts correctly only in well-formed text.
        if (!isValidUtf8(c.value)) return std::string(c.name) + " is not UTF-8";
        if (utf8Chars(c.value) > c.chars) {
            return std::string(c.name) + " has more than " + std::to_string(c.chars) + " characters";
        }
    }
    // An empty subject or episode is accepted.
    if (event.kind.empty() || event.state.empty()) return std::string("kind and state must not be empty");
    if (!isDatetimeText(datetimeText(event.at))) return std::string("the time is out of DATETIME's range");
    // Measured on the serialised text, which is what claimEvent writes to the column.
    if (detailsText(event).size() > kDetailsBytes) {
        return "details have more than " + std::to_string(kDetailsBytes) + " bytes";
    }
    return std::nullopt;
}

// activeEventsQuery spells out the same four states in SQL; a new alerting state must be added in
// both places.
bool isAlerting(std::string_view state) {
    return state == "quiet" || state == "silent" || state == "down" || state == "high";
}

}  // namespace alert
