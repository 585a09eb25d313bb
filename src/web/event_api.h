#pragma once
// The alerts' events for the dashboard: GET /api/events (the events, newest
// first, filtered) and GET /api/events/active (the alerts still on, for
// badges), read from quellmere_event over a small pool of connections of
// their own. Bad parameters answer 400 {"error": "..."}.

#include <functional>
#include <optional>
#include <string>

#include "base/settings.h"
#include "web/dashboard_db.h"

class HttpServer;

namespace web {

struct EventParams {
    std::optional<std::string> kind;     // one of alert::kKinds
    std::optional<std::string> subject;  // the subjects that start with it; UTF-8, at most 128 characters
    std::optional<std::string> state;    // lower-case letters, at most 16
    std::optional<std::string> from;     // "YYYY-MM-DD HH:MM:SS", inclusive
    std::optional<std::string> to;       // inclusive
    int limit = 100;                     // 1 to 1000
};

// The parameters checked; throws BadParameter (dashboard_params.h).
EventParams eventParams(const std::function<std::optional<std::string>(const char*)>& query);

class EventApi {
public:
    explicit EventApi(const Settings::Database& database);
    // Before DashboardApi's routes, whose "/api/*" answers 404.
    void addRoutes(HttpServer& server);

private:
    DashboardDb db_;
};

}  // namespace web
