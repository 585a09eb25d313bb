#pragma once
// What a batch adds to the history: the gateway table, the uplinks of each
// device per day, and the traffic per hour and per day by gateway and by
// operator (uplinks, time on air, RSSI and SNR, data rates, frequencies, new
// devices). Summed in memory per batch and written with the batch's devicelog
// rows and journal position, in its transaction, so that the history is as
// exact as the rows through outages, restarts and crashes.
//
// What counts: for a gateway, every reception by it; for an operator and a
// device day, every frame that devicelog counts (a new frame counter), so
// that the same frame heard by several gateways is one uplink of its
// operator; a device is new with the uplink that inserts its devicelog row.

#include <mysql.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "link/gateway_report.h"
#include "link/uplink.h"
#include "store/database_handler.h"

// Appends to `statements` the statements (one each, without a ';') that
// store what `uplinks`, with the effect of each on devicelog in the same
// order, and `reports` add to the history, as rows of writer `writer`
// (schema.h, writerKey). Appends nothing when there is nothing to add.
void appendHistoryStatements(std::vector<std::string>& statements, MYSQL* conn, std::span<const Uplink> uplinks,
                             std::span<const RowEffect> effects, std::span<const GatewayReport> reports,
                             unsigned int writer);
