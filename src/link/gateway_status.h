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
// offset allowed), and kept as local time. A position of 0,0 (a forwarder
// without GPS) or outside the globe is no position. Members that are no
// counters of the protocol (such as "temp") are kept as they are in extras.
std::optional<GatewayStatus> readGatewayStatus(std::string_view json);
