#pragma once
// The dashboard's JSON API under /api/ (README, "The dashboard's API"):
// read-only answers from the database over the dashboard's own connections,
// and the live stream of stored uplinks. A bad parameter answers 400, an
// unknown device or gateway 404, a call over its time budget or without a
// database 503, each as {"error": "..."}.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/settings.h"
#include "web/dashboard_db.h"
#include "web/live_feed.h"

class HttpServer;
struct HttpResponse;

namespace web {

class DashboardApi {
public:
    struct Options {
        std::string tileUrl;  // the map tiles' URL template the page is given ("" for none)
        DashboardDb::Options db;
        // The overview and the operators add up the whole of devicelog (a
        // row per device: seconds at a million): they run on a connection of
        // their own under a longer budget, and their answer is kept this long
        // and given to every caller meanwhile, so that the table is scanned
        // at most once per period whatever the number of open pages.
        DashboardDb::Options wholeTableDb{2, std::chrono::seconds(10)};
        std::chrono::seconds keepWholeTableAnswers{15};
        // Between two comments that keep an idle live stream open: shorter
        // than the HTTP server's idle timeout (10 s), which closes a
        // connection that has sent nothing for that long.
        std::chrono::seconds keepAlive{5};
    };

    DashboardApi(const Settings::Database& database, LiveFeed& feed, Options options);

    // GET /api/...; before the static files' catch-all route.
    void addRoutes(HttpServer& server);

private:
    // An answer kept for keepWholeTableAnswers; one caller computes it while
    // the others wait for it.
    struct Kept {
        std::mutex mutex;
        std::chrono::steady_clock::time_point at;
        std::string body;
    };
    HttpResponse keptAnswer(Kept& kept, const std::function<std::string(DashboardDb::Lease&)>& compute);

    DashboardDb db_;
    DashboardDb wholeTableDb_;
    LiveFeed& feed_;
    const Options options_;
    Kept overview_;
    Kept operators_;
};

// {"error": message} with `status`.
HttpResponse jsonError(int status, const std::string& message);

}  // namespace web
