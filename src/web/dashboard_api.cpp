// The routes of the dashboard's API: parameters checked, questions asked,
// failures answered as JSON.
#include "web/dashboard_api.h"

#include <functional>
#include <string_view>

#include "base/log.h"
#include "web/dashboard_params.h"
#include "web/dashboard_queries.h"
#include "web/http_server.h"

namespace web {
namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

// Invalid UTF-8 from the table (devicelog holds what decoders made of the
// air) is replaced, never a reason to fail the answer.
std::string jsonText(const Json& body) {
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

HttpResponse jsonBody(std::string body) {
    HttpResponse response;
    response.contentType = kJsonType;
    response.body = std::move(body);
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

HttpResponse jsonAnswer(const Json& body) {
    return jsonBody(jsonText(body));
}

// Runs `answer` and turns its failures into JSON errors.
HttpResponse guarded(const std::function<HttpResponse()>& answer) {
    try {
        return answer();
    } catch (const BadParameter& e) {
        return jsonError(400, e.what());
    } catch (const DashboardDbError& e) {
        return jsonError(e.status(), e.what());
    }
}

std::function<std::optional<std::string>(const char*)> lookup(const HttpRequest& request) {
    return [&request](const char* name) { return request.query(name); };
}

}  // namespace

HttpResponse jsonError(int status, const std::string& message) {
    HttpResponse response = jsonAnswer(Json{{"error", message}});
    response.status = status;
    return response;
}

DashboardApi::DashboardApi(const Settings::Database& database, DeviceIndex& devices, LiveFeed& feed,
                           Options options)
    : db_(database, options.db), devices_(devices), feed_(feed), options_(std::move(options)) {}

void DashboardApi::addRoutes(HttpServer& server) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(options_.db.budget);
    server.route("GET", "/api/overview", [this, wait](const HttpRequest&) {
        return guarded([&] {
            const LocalSeconds now = localNow();
            const auto figures = devices_.read(wait, [now](const DeviceTable& t) { return t.overview(now); });
            auto db = db_.lease();
            return jsonAnswer(overviewAnswer(db, figures, now));
        });
    });
    server.route("GET", "/api/traffic", [this](const HttpRequest& request) {
        return guarded([&] {
            const TrafficParams params = trafficParams(lookup(request));
            auto db = db_.lease();
            // Summed from the rows as they came; written a series at a time.
            HttpResponse response = jsonBody({});
            response.stream = trafficAnswer(db, params, localNow());
            return response;
        });
    });
    server.route("GET", "/api/operators", [this, wait](const HttpRequest&) {
        return guarded([&] {
            const LocalSeconds now = localNow();
            const auto operators = devices_.read(wait, [](const DeviceTable& t) { return t.operators(); });
            auto db = db_.lease();
            return jsonAnswer(operatorsAnswer(db, operators, now));
        });
    });
    server.route("GET", "/api/devices", [this, wait](const HttpRequest& request) {
        return guarded([&] {
            const DeviceListParams params = deviceListParams(lookup(request));
            const DeviceTable::Query query = deviceQuery(params);
            const auto listed = devices_.read(wait, [&query](const DeviceTable& t) { return t.list(query); });
            auto db = db_.lease();
            return jsonAnswer(devicesAnswer(db, listed, params, localNow()));
        });
    });
    server.route("GET", "/api/devices/*", [this](const HttpRequest& request) {
        return guarded([&] {
            const std::string addr = deviceAddrParam(request.path().substr(std::string_view("/api/devices/").size()));
            auto db = db_.lease();
            std::optional<Json> answer = deviceAnswer(db, addr, localNow());
            if (!answer) return jsonError(404, "no device " + addr);
            return jsonAnswer(*answer);
        });
    });
    server.route("GET", "/api/gateways", [this](const HttpRequest& request) {
        return guarded([&] {
            const GatewayListParams params = gatewayListParams(lookup(request));
            auto db = db_.lease();
            return jsonAnswer(gatewaysAnswer(db, params, options_.tileUrl, localNow()));
        });
    });
    server.route("GET", "/api/gateways/*", [this](const HttpRequest& request) {
        return guarded([&] {
            // /api/gateways/EUI or /api/gateways/EUI/hours
            const std::string_view rest = request.path().substr(std::string_view("/api/gateways/").size());
            const std::size_t slash = rest.find('/');
            if (slash == std::string_view::npos) {
                const std::string eui = gatewayEuiParam(rest);
                auto db = db_.lease();
                std::optional<Json> answer = gatewayAnswer(db, eui, localNow());
                if (!answer) return jsonError(404, "no gateway " + eui);
                return jsonAnswer(*answer);
            }
            if (rest.substr(slash) != "/hours") {
                return jsonError(404, "no such API path: " + std::string(request.path()));
            }
            const std::string eui = gatewayEuiParam(rest.substr(0, slash));
            const int hours = intParam("hours", request.query("hours"), 1, 720, 48);
            auto db = db_.lease();
            std::optional<Json> answer = gatewayHoursAnswer(db, eui, hours, localNow());
            if (!answer) return jsonError(404, "no gateway " + eui);
            return jsonAnswer(*answer);
        });
    });
    server.route("GET", "/api/live", [this](const HttpRequest& request) {
        return guarded([&] {
            LiveFeed::Filter filter;
            filter.network = networkParam(request.query("network"));
            if (const auto gateway = request.query("gateway"); gateway && !gateway->empty()) {
                filter.gateway = gatewayEuiParam(*gateway);
            }
            HttpResponse response;
            response.contentType = "text/event-stream; charset=utf-8";
            response.headers.emplace_back("Cache-Control", "no-store");
            // Tells a reverse proxy (nginx) not to hold the events back.
            response.headers.emplace_back("X-Accel-Buffering", "no");
            auto subscriber = feed_.subscribe(std::move(filter));
            const auto keepAlive = options_.keepAlive;
            auto lastSent = std::chrono::steady_clock::now();
            bool greeted = false;
            response.stream = [subscriber, keepAlive, lastSent, greeted](std::string& out) mutable {
                if (!greeted) {
                    // The first bytes at once, so that the browser's
                    // EventSource reports the stream open.
                    greeted = true;
                    out += "retry: 3000\n: connected\n\n";
                    lastSent = std::chrono::steady_clock::now();
                    return true;
                }
                std::uint64_t dropped = 0;
                const std::vector<std::string> events = subscriber->take(HttpServer::kStreamWait, dropped);
                if (dropped > 0) out += "event: dropped\ndata: {\"count\":" + std::to_string(dropped) + "}\n\n";
                for (const std::string& event : events) out += "event: uplink\ndata: " + event + "\n\n";
                const auto now = std::chrono::steady_clock::now();
                if (!out.empty()) {
                    lastSent = now;
                } else if (now - lastSent >= keepAlive) {
                    out += ": keep-alive\n\n";
                    lastSent = now;
                }
                return true;
            };
            return response;
        });
    });
    server.route("GET", "/api/*", [](const HttpRequest& request) {
        return jsonError(404, "no such API path: " + std::string(request.path()));
    });
}

}  // namespace web
