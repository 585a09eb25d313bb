#pragma once
// A packet forwarder's status report, the "stat" object of a PUSH_DATA, read
// leniently: a member that is missing or not of its form is left out without
// a word, since forwarders differ in what they send and how.

#include <optional>
#include <string_view>

#include "link/gateway_report.h"

// The "stat" object of a PUSH_DATA's JSON text; nullopt when there is none
// (or it is no object). Its "time" is read in both forms forwarders write,
// "2024-05-01 10:00:00 GMT" and "2024-05-01T10:00:00Z" (fractions and an
// offset allowed), and kept as local time when a DATETIME column holds it
// (1000-01-01 00:00:00 to 9999-12-31 23:59:59). A position of 0,0 (a
// forwarder without GPS) or outside the globe is no position. Members that
// are no counters of the protocol (such as "temp") are kept as they are in
// extras when they are strict JSON (and so UTF-8), up to 4 KiB in all.
//
// Every value it returns fits its column of quellmere_gateway: the time
// (DATETIME), latitude and longitude (finite, on the globe), altitude (an
// INT, below 100 km), the counters (32 bits), ackr (0 to 100) and extras (a
// JSON object in UTF-8, for utf8mb4 TEXT).
std::optional<GatewayStatus> readGatewayStatus(std::string_view json);
