// GET /api/events and /api/events/active: parameters checked, rows as JSON.
#include "web/event_api.h"

#include <algorithm>

#include "alert/alerter.h"
#include "alert/event.h"
#include "alert/event_store.h"
#include "base/column_limits.h"
#include "web/dashboard_api.h"
#include "web/dashboard_params.h"
#include "web/http_server.h"

namespace web {
namespace {

// Turns a request into one SELECT on quellmere_event and its rows into a JSON answer. For
// /api/events, eventParams checks the parameters first, then each one given adds a condition to
// the WHERE clause; /api/events/active takes no filters and runs a ready query. Both routes send
// their rows through eventsJson and answer. A row without an id, or one that eventFromRow cannot
// read, is left out instead of failing the list, so a page can hold fewer events than its limit.
nlohmann::json eventsJson(const DbRows& rows) {
    nlohmann::json list = nlohmann::json::array();
    for (const DbRow& row : rows) {
        if (row.empty() || !row[0]) continue;
        const std::optional<alert::Event> event = alert::eventFromRow(row);
        if (!event) continue;
        nlohmann::json j = alert::eventJson(*event);
        j["id"] = *row[0];  // as stored
        list.push_back(std::move(j));
    }
    return nlohmann::json{{"events", std::move(list)}};
}

HttpResponse answer(const nlohmann::json& body) {
    HttpResponse response;
    response.contentType = "application/json; charset=utf-8";
    // The replace handler puts U+FFFD in place of bytes that are not valid UTF-8. With the default
    // handler dump would throw nlohmann's type_error, which neither route catches.
    response.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

// `text` as a LIKE pattern of the values that start with it: its own % and _
// (and the escape character) stand for themselves.
std::string likePrefix(const std::string& text) {
    std::string pattern;
    for (const char c : text) {
        // The text 50%_a becomes 50\%\_a%, where only the last % is a wildcard.
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    return pattern + '%';
}

std::string printable(const std::string& value) {
    std::string out;
    // The cast matters where char is signed: a byte from 0x80 up would be negative there, count as
    // less than 0x20 and turn every non-ASCII letter into question marks.
    for (const char c : value.substr(0, 40)) out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    return out;
}

}  // namespace

// Stops at the first bad parameter, so the answer names one fault at a time. The texts that pass
// are kept exactly as given; escaping them for SQL is left to the route.
EventParams eventParams(const std::function<std::optional<std::string>(const char*)>& query) {
    EventParams p;
    const auto given = [&query](const char* name) -> std::optional<std::string> {
        std::optional<std::string> value = query(name);
        // An empty value, as in "?kind=", counts as not given and so sets no filter. limit does
        // not go through here: intParam gets it as it came.
        if (value && value->empty()) value.reset();
        return value;
    };
    if ((p.kind = given("kind"))) {
        // The message below spells the kinds out, so a change to kKinds needs the same change
        // there.
        if (std::find(alert::kKinds.begin(), alert::kKinds.end(), *p.kind) == alert::kKinds.end()) {
            throw BadParameter("kind must be one of gateway, device, database, journal, uplinks_dropped, "
                               "gateway_crc, operator, not \"" + printable(*p.kind) + "\"");
        }
    }
    if ((p.subject = given("subject"))) {
        // The validity test comes first, so utf8Chars counts valid text alone. The limit is in
        // characters, not bytes: 128 letters of two bytes each, 256 bytes, still pass.
        if (!isValidUtf8(*p.subject) || alert::utf8Chars(*p.subject) > alert::kSubjectChars) {
            throw BadParameter("subject must be UTF-8 text of at most 128 characters");
        }
    }
    if ((p.state = given("state"))) {
        // The form of the word is checked, not whether such a state exists: "Quiet" is refused for
        // its capital, while an unknown lower-case word passes and simply matches no event.
        const bool word = p.state->size() <= alert::kStateChars &&
                          std::all_of(p.state->begin(), p.state->end(), [](char c) { return c >= 'a' && c <= 'z'; });
        if (!word) throw BadParameter("state must be a word such as quiet or back, not \"" + printable(*p.state) + "\"");
    }
    for (const auto& [name, field] : {std::pair<const char*, std::optional<std::string>*>{"from", &p.from},
                                      {"to", &p.to}}) {
        // This check is also what lets the route put both times into its SQL without escaping
        // them; loosen it and they must be escaped there. A from later than to is not refused and
        // gives an empty list.
        if ((*field = given(name)) && !isDatetimeText(**field)) {
            throw BadParameter(std::string(name) + " must be a time as YYYY-MM-DD HH:MM:SS, not \"" +
                               printable(**field) + "\"");
        }
    }
    p.limit = intParam("limit", query("limit"), 1, 1000, 100);
    return p;
}

EventApi::EventApi(const Settings::Database& database) : db_(database, DashboardDb::Options{2, std::chrono::seconds(2)}) {}

void EventApi::addRoutes(HttpServer& server) {
    // The handler keeps `this`, so the EventApi must outlive the server's use of its routes.
    server.route("GET", "/api/events", [this](const HttpRequest& request) {
        try {
            // Comes before the lease, so that a bad parameter is answered without taking a
            // connection from the pool.
            const EventParams p = eventParams([&request](const char* name) { return request.query(name); });
            auto db = db_.lease();
            std::string where;
            // The first condition opens the clause and later ones extend it: kind and state
            // together give " WHERE kind = 'gateway' AND state = 'quiet'".
            const auto condition = [&where](const std::string& c) { where += (where.empty() ? " WHERE " : " AND ") + c; };
            if (p.kind) condition("kind = '" + db.escape(*p.kind) + "'");
            // The order matters: likePrefix works on the plain text and escape on the finished
            // pattern. The other way round, likePrefix would escape whatever backslashes escape
            // had added.
            if (p.subject) condition("subject LIKE '" + db.escape(likePrefix(*p.subject)) + "'");
            if (p.state) condition("state = '" + db.escape(*p.state) + "'");
            if (p.from) condition("at >= '" + *p.from + "'");
            // Keeps the whole last second: with to at 12:00:00, a time of 12:00:00.750 would still
            // pass and 12:00:01 would not.
            if (p.to) condition("at < '" + *p.to + "' + INTERVAL 1 SECOND");
            // The id orders events of the same time, so that LIMIT cuts at a definite place among
            // them.
            return answer(eventsJson(db.query("SELECT " + std::string(alert::kEventColumns) + " FROM quellmere_event" +
                                              where + " ORDER BY at DESC, id DESC LIMIT " + std::to_string(p.limit))));
        } catch (const BadParameter& e) {
            return jsonError(400, e.what());
        } catch (const DashboardDbError& e) {
            return jsonError(e.status(), e.what());
        }
    });
    server.route("GET", "/api/events/active", [this](const HttpRequest&) {
        try {
            auto db = db_.lease();
            // These rows are read by eventsJson as well, so the query must give the columns
            // eventFromRow expects, with the id first.
            return answer(eventsJson(db.query(alert::activeEventsQuery())));
        } catch (const DashboardDbError& e) {
            return jsonError(e.status(), e.what());
        }
    });
}

}  // namespace web
