#pragma once
// The questions the dashboard asks the database, each answered as the JSON
// of its API endpoint (README, "The dashboard's API"). The parameters come
// checked (dashboard_params.h); free text (an operator's name) is escaped by
// the connection. Times are the database's local time as devicelog keeps
// them; ages in seconds are the database's own NOW() minus the time.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "web/dashboard_db.h"
#include "web/dashboard_params.h"

namespace web {

using Json = nlohmann::ordered_json;

// A gateway counts as up this long after its last datagram.
inline constexpr std::int64_t kQuietAfterSeconds = 300;

Json overviewAnswer(DashboardDb::Lease& db);
Json trafficAnswer(DashboardDb::Lease& db, const TrafficParams& params);
Json operatorsAnswer(DashboardDb::Lease& db);
Json devicesAnswer(DashboardDb::Lease& db, const DeviceListParams& params);
// nullopt when there is no such device.
std::optional<Json> deviceAnswer(DashboardDb::Lease& db, const std::string& deviceAddr);
Json gatewaysAnswer(DashboardDb::Lease& db, const std::string& tileUrl);
// nullopt when there is no such gateway.
std::optional<Json> gatewayHoursAnswer(DashboardDb::Lease& db, const std::string& gatewayEui, int hours);

// "YYYY-MM-DD HH:00:00" plus `hours` (which may be negative), counted as the
// database counts DATETIME arithmetic: every hour of the calendar, no shift
// for daylight saving.
std::string addHours(const std::string& hourText, int hours);

}  // namespace web
