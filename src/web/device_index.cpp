// The dashboard's device table, read from devicelog and kept current by the
// writer's commits.
#include "web/device_index.h"

#include <charconv>
#include <cstdio>

#include "base/log.h"

namespace web {
namespace {

template <typename Number>
Number numberOr(const std::optional<std::string>& text, Number fallback) {
    if (!text) return fallback;
    Number value{};
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    return error == std::errc() && end == text->data() + text->size() ? value : fallback;
}

std::string_view textOr(const std::optional<std::string>& text) {
    return text ? std::string_view(*text) : std::string_view();
}

}  // namespace

DeviceIndex::DeviceIndex(const Settings::Database& database, Options options)
    : db_(database, options.db), options_(options) {}

DeviceIndex::~DeviceIndex() {
    stop();
}

void DeviceIndex::start() {
    thread_ = std::thread([this] { run(); });
}

void DeviceIndex::stop() {
    {
        const std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DeviceIndex::stored(const StoredUplinks& stored) {
    const std::lock_guard lock(pendingMutex_);
    for (std::size_t i = 0; i < stored.uplinks.size() && i < stored.packets.size(); ++i) {
        const Uplink& u = stored.uplinks[i];
        const std::optional<std::uint32_t> addr = DeviceTable::addrOf(u.device_addr);
        if (!addr) continue;  // not in devicelog's lists either
        const RowEffect effect = i < stored.effects.size() ? stored.effects[i] : RowEffect::Same;
        if (effect == RowEffect::Late) continue;  // the row is as it was
        const auto [it, added] = pending_.try_emplace(*addr);
        Update& update = it->second;
        update.packets = stored.packets[i];
        if (effect == RowEffect::LateCounted) {
            if (added) update.packetsOnly = true;
            continue;
        }
        update.packetsOnly = false;
        update.network = u.network;
        update.gatewayEui = u.gateway_eui;
        update.lastHeard = localSecondsOf(u.datetime).value_or(0);
        update.rssi = u.rssi;
        update.snr = u.snr;
    }
}

void DeviceIndex::apply(DeviceTable& table, const Updates& updates) {
    for (const auto& [addr, u] : updates) {
        if (u.packetsOnly) {
            table.setPackets(addr, u.packets);
            continue;
        }
        table.put(addr, DeviceTable::Row{{}, u.network, u.gatewayEui, u.lastHeard, u.packets, u.rssi, u.snr});
    }
}

void DeviceIndex::applyPending() {
    Updates updates;
    {
        const std::lock_guard lock(pendingMutex_);
        updates.swap(pending_);
    }
    if (updates.empty()) return;
    apply(table_, updates);
    if (!reading_) return;
    for (auto& [addr, u] : updates) {
        const auto [it, added] = replay_.try_emplace(addr, u);
        if (added) continue;
        if (u.packetsOnly) it->second.packets = u.packets;
        else it->second = std::move(u);
    }
}

void DeviceIndex::awaitFirstRead(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait) {
    if (firstRead_.wait_for(lock, wait, [this] { return loaded_; })) return;
    throw DashboardDbError(503, lastFailure_.empty() ? "the dashboard is still reading devicelog; try again shortly"
                                                     : "the dashboard cannot read devicelog: " + lastFailure_);
}

bool DeviceIndex::reload() {
    {
        const std::lock_guard lock(tableMutex_);
        reading_ = true;
        replay_.clear();
    }
    const auto began = std::chrono::steady_clock::now();
    DeviceTable fresh;
    std::size_t rows = 0;
    std::size_t leftOut = 0;
    std::string failure;
    try {
        auto lease = db_.lease();
        std::string lastId = "0";
        while (true) {
            const DbRows batch = lease.query(
                "SELECT id, device_addr, network, TIMESTAMPDIFF(SECOND, '1970-01-01 00:00:00', datetime), "
                "packet_counter, rssi, snr, gateway_eui FROM devicelog WHERE id > " +
                lastId + " ORDER BY id LIMIT " + std::to_string(options_.rowsPerRead));
            for (const DbRow& row : batch) {
                const bool taken = fresh.put(DeviceTable::Row{textOr(row[1]), textOr(row[2]), textOr(row[7]),
                                                              numberOr<LocalSeconds>(row[3], 0),
                                                              numberOr<std::int64_t>(row[4], 0),
                                                              numberOr<float>(row[5], 0.0F), numberOr<float>(row[6], 0.0F)});
                if (!taken) ++leftOut;
            }
            rows += batch.size();
            if (batch.size() < options_.rowsPerRead) break;
            // The id is an integer the server gave: digits only.
            lastId = batch.back()[0].value_or("0");
            const std::lock_guard lock(stopMutex_);
            if (stopping_) break;
        }
    } catch (const DashboardDbError& e) {
        failure = e.what();
    }

    bool stopping = false;
    {
        const std::lock_guard lock(stopMutex_);
        stopping = stopping_;
    }
    const std::lock_guard lock(tableMutex_);
    reading_ = false;
    if (stopping) {
        replay_.clear();
        return false;
    }
    if (!failure.empty()) {
        replay_.clear();
        if (failure != lastFailure_) {
            logMessage(LogLevel::Error, "Dashboard: cannot read devicelog: " + failure + "; trying again every " +
                                            std::to_string(options_.retryAfter.count()) + " s.");
        }
        lastFailure_ = failure;
        return false;
    }
    apply(fresh, replay_);
    replay_.clear();
    Updates updates;
    {
        const std::lock_guard pendingLock(pendingMutex_);
        updates.swap(pending_);
    }
    apply(fresh, updates);
    table_ = std::move(fresh);
    const bool first = !loaded_;
    loaded_ = true;
    lastFailure_.clear();
    reads_.fetch_add(1, std::memory_order_relaxed);
    firstRead_.notify_all();
    if (first || leftOut > 0) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        char took[32];
        std::snprintf(took, sizeof took, "%.1f", seconds);
        logMessage(LogLevel::Normal, "Dashboard: " + std::to_string(table_.size()) + " devices read from " +
                                         std::to_string(rows) + " rows of devicelog in " + took + " s" +
                                         (leftOut > 0 ? "; " + std::to_string(leftOut) +
                                                            " rows without an address of 8 hex digits left out."
                                                      : "."));
    }
    return true;
}

void DeviceIndex::run() {
    auto nextRead = std::chrono::steady_clock::now();
    while (true) {
        {
            std::unique_lock lock(stopMutex_);
            if (stopping_) return;
        }
        if (std::chrono::steady_clock::now() >= nextRead) {
            const bool replaced = reload();
            nextRead = std::chrono::steady_clock::now() + (replaced ? options_.reloadEvery : options_.retryAfter);
        }
        {
            std::unique_lock lock(stopMutex_);
            wake_.wait_for(lock, options_.applyEvery, [this] { return stopping_; });
            if (stopping_) return;
        }
        const std::lock_guard lock(tableMutex_);
        applyPending();
    }
}

}  // namespace web
