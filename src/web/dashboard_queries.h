#pragma once
// The questions the dashboard asks the database, each answered as the JSON
// of its API endpoint (docs/dashboard.md, "The API, for scripts"). The parameters come
// checked (dashboard_params.h); free text (an operator's name) is escaped by
// the connection. Times are Quellmere's local time as devicelog keeps them;
// `now` is a reading of the same clock (base/local_time.h), taken by the
// caller, from which every window, day and age is counted: the database's
// NOW() would be its own time zone's. Ages are never below 0 (secondsAgo).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/dashboard_db.h"
#include "web/dashboard_params.h"
#include "web/device_table.h"

namespace web {

using Json = nlohmann::ordered_json;

// A gateway counts as up this long after its last datagram.
inline constexpr std::int64_t kQuietAfterSeconds = 300;

// The figures of devicelog come from the device table (device_table.h),
// worked out beforehand under its lock; `now` is the time they were taken at.
Json overviewAnswer(DashboardDb::Lease& db, const DeviceTable::Overview& devices, LocalSeconds now);
// An answer too big to hold as text at once, written in parts: each call
// appends the next part to `out` and returns true, false once all is written
// (as HttpResponse::stream takes it).
using AnswerParts = std::function<bool(std::string& out)>;

// Read and summed at once; the parts write what was summed.
AnswerParts trafficAnswer(DashboardDb::Lease& db, const TrafficParams& params, LocalSeconds now);
Json operatorsAnswer(DashboardDb::Lease& db, const std::vector<DeviceTable::Operator>& operators, LocalSeconds now);
// The device table's question for a page of the list; throws BadParameter
// for a cursor that names no position.
DeviceTable::Query deviceQuery(const DeviceListParams& params);
// The page: `listed` is the table's answer to deviceQuery(params), the rows
// are devicelog's.
Json devicesAnswer(DashboardDb::Lease& db, const std::vector<DeviceTable::Position>& listed,
                   const DeviceListParams& params, LocalSeconds now);
// nullopt when there is no such device.
std::optional<Json> deviceAnswer(DashboardDb::Lease& db, const std::string& deviceAddr, LocalSeconds now);
// A page of the gateway list.
Json gatewaysAnswer(DashboardDb::Lease& db, const GatewayListParams& params, const std::string& tileUrl,
                    LocalSeconds now);
// nullopt when there is no such gateway.
std::optional<Json> gatewayAnswer(DashboardDb::Lease& db, const std::string& gatewayEui, LocalSeconds now);
// nullopt when there is no such gateway.
std::optional<Json> gatewayHoursAnswer(DashboardDb::Lease& db, const std::string& gatewayEui, int hours,
                                       LocalSeconds now);

// "YYYY-MM-DD HH:00:00" plus `hours` (which may be negative), counted as the
// database counts DATETIME arithmetic: every hour of the calendar, no shift
// for daylight saving.
std::string addHours(const std::string& hourText, int hours);
// The first hour of a window of `hours` hours that ends with the hour of
// `now`: a window is a run of the wall clock's hours (base/local_time.h), so
// that across a daylight-saving change it spans an hour more of real time in
// autumn (the repeated hour is one of its hours) and an hour less in spring
// (the skipped hour is one of them, empty).
std::string windowStart(LocalSeconds now, int hours);

}  // namespace web
