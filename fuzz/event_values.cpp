// The alerts' events as the database would take them: events built by the
// rules from any subject (a gateway EUI, a DevAddr or an operator's name as
// they come from outside) and any time, and events made of arbitrary
// values, each either refused by unfitValue or fitting every column of
// quellmere_event as its create statement defines it: text within its
// length in characters and valid UTF-8, details within TEXT's bytes, a time
// DATETIME holds. Whatever the values, the event's JSON is valid UTF-8 that
// reads back, and its id is 32 lower-case hex digits.
//
// Input: 8 bytes of a time (seconds, any value), then the subject, kind,
// state, episode, text and a details value, separated by NUL bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "alert/event.h"
#include "alert/event_store.h"
#include "alert/rules.h"
#include "base/column_limits.h"
#include "fuzz_support.h"

namespace {

// Characters of each VARCHAR column of the create statement.
std::map<std::string, std::size_t> varcharColumns() {
    std::map<std::string, std::size_t> out;
    const std::string_view sql = alert::createEventTableQuery;
    std::size_t at = 0;
    while ((at = sql.find(" VARCHAR(", at)) != std::string_view::npos) {
        const std::size_t nameStart = sql.rfind(' ', at - 1) + 1;
        const std::string name(sql.substr(nameStart, at - nameStart));
        out[name] = std::stoul(std::string(sql.substr(at + 9, sql.find(')', at) - at - 9)));
        ++at;
    }
    return out;
}

void checkFits(const alert::Event& e) {
    static const std::map<std::string, std::size_t> columns = varcharColumns();
    const std::string json = alert::eventJsonText(e);
    FUZZ_CHECK(isValidUtf8(json));
    FUZZ_CHECK(!nlohmann::json::parse(json, nullptr, false).is_discarded());
    const std::string id = alert::eventId(e);
    FUZZ_CHECK(fuzz::isLowerHex(id, 32));
    if (alert::unfitValue(e)) return;  // refused: logged and set aside, never sent
    const std::pair<const char*, const std::string*> values[] = {
        {"kind", &e.kind}, {"subject", &e.subject}, {"state", &e.state}, {"episode", &e.episode}, {"text", &e.text}};
    for (const auto& [name, value] : values) {
        FUZZ_CHECK(columns.count(name) == 1);
        FUZZ_CHECK(isValidUtf8(*value));
        FUZZ_CHECK(alert::utf8Chars(*value) <= columns.at(name));
    }
    const std::string details = alert::detailsText(e);
    FUZZ_CHECK(isValidUtf8(details) && details.size() <= kTextColumnBytes);
    FUZZ_CHECK(isDatetimeText(datetimeText(e.at)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (fuzz::quietOutput(), true);
    (void)quiet;
    if (size < 8) return 0;
    std::int64_t time = 0;
    std::memcpy(&time, data, 8);
    // Times the rules meet: the clock's, give or take; and any for the record.
    const LocalSeconds now = 1700000000 + time % 4000000000;
    std::vector<std::string> parts;
    const fuzz::ExactCopy rest(data + 8, size - 8);
    std::string_view text = rest.view();
    for (int i = 0; i < 6; ++i) {
        const std::size_t nul = text.find('\0');
        parts.emplace_back(text.substr(0, nul));
        text = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
    }
    const std::string& subject = parts[0];

    // The rules with the subject from outside.
    alert::Events events;
    alert::GatewayRule gateways({600, 120, 60});
    gateways.observe(subject, now - 700, now, events);
    gateways.observe(subject, now + 10, now + 10, events);
    gateways.observe(subject, now + 200, now + 200, events);
    alert::DeviceRule devices({300, 2.0, 1800});
    devices.observe(subject, now - 400, 7, now, events);
    devices.observe(subject, now + 5, 8, now + 5, events);
    alert::CrcRule crc(0.1, 1);
    crc.observe(subject, 0, 0, now, events);
    crc.observe(subject, 5, 10, now + 10, events);
    alert::OperatorRule operators;
    operators.observe({}, now, events);
    operators.observe({subject}, now, events);
    alert::DatabaseRule database(subject, 1);
    database.observe(false, now, events);
    database.observe(false, now + 2, events);
    for (const alert::Event& e : events) checkFits(e);

    // Any values at all.
    alert::Event e;
    e.at = time;
    e.subject = subject;
    e.kind = parts[1];
    e.state = parts[2];
    e.episode = parts[3];
    e.text = parts[4];
    e.details = nlohmann::json{{"value", parts[5]}, {parts[5], 1}};
    checkFits(e);
    return 0;
}
