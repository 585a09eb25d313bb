#pragma once
// The dashboard's JSON API under /api/ (docs/dashboard.md, "The API, for scripts"):
// read-only answers from the database over the dashboard's own connections,
// and the live stream of stored uplinks. A bad parameter answers 400, an
// unknown device or gateway 404, a call over its time budget or without a
// database 503, each as {"error": "..."}.

#include <chrono>
#include <string>

#include "base/settings.h"
#include "web/dashboard_db.h"
#include "web/device_index.h"
#include "web/live_feed.h"

class HttpServer;
struct HttpResponse;

namespace web {

class DashboardApi {
public:
    struct Options {
        std::string tileUrl;  // the map tiles' URL template the page is given ("" for none)
        DashboardDb::Options db;
        // Between two comments that keep an idle live stream open: shorter
        // than the HTTP server's idle timeout (10 s), which closes a
        // connection that has sent nothing for that long.
        std::chrono::seconds keepAlive{5};
    };

    // The overview, the operators and the device list count and sort
    // devicelog's rows in `devices`.
    DashboardApi(const Settings::Database& database, DeviceIndex& devices, LiveFeed& feed, Options options);

    // GET /api/...; before the static files' catch-all route.
    void addRoutes(HttpServer& server);

private:
    DashboardDb db_;
    DeviceIndex& devices_;
    LiveFeed& feed_;
    const Options options_;
};

// {"error": message} with `status`.
HttpResponse jsonError(int status, const std::string& message);

}  // namespace web
