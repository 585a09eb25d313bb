// The dashboard's device table, read from devicelog and kept current by the
// writer's commits.
#include "web/device_index.h"

#include <charconv>
#include <cstdio>

#include "base/log.h"

namespace web {
namespace {

// Rows put into the table under one hold of its lock.
constexpr std::size_t kChunkRows = 1024;

template <typename Number, typename Text>
Number numberOr(const std::optional<Text>& text, Number fallback) {
    if (!text) return fallback;
    Number value{};
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    return error == std::errc() && end == text->data() + text->size() ? value : fallback;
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
        table_.mark();
    }
    const auto began = std::chrono::steady_clock::now();
    std::size_t rows = 0;
    std::size_t leftOut = 0;
    std::string failure;
    // devicelog's rows go into the table as it stands, a chunk at a time
    // under its lock (readers wait for a chunk at most): no second table is
    // built beside it, so that a read costs the table's memory once. A row
    // read before a commit and put after it is put right at the end (replay_).
    struct Read {
        std::uint32_t addr;
        std::string network;
        std::string gateway;
        LocalSeconds lastHeard;
        std::int64_t packets;
        float rssi;
        float snr;
    };
    std::vector<Read> chunk;
    chunk.reserve(kChunkRows);
    const auto putChunk = [&] {
        const std::lock_guard lock(tableMutex_);
        for (const Read& r : chunk) {
            table_.put(r.addr, DeviceTable::Row{{}, r.network, r.gateway, r.lastHeard, r.packets, r.rssi, r.snr});
        }
        chunk.clear();
    };
    try {
        auto lease = db_.lease();
        // The table's room at once: growing it as rows come would copy it
        // (the estimate may be off; room reserved is not memory used).
        const DbRows estimate = lease.query(
            "SELECT TABLE_ROWS FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'devicelog'");
        if (!estimate.empty()) {
            const auto n = numberOr<std::size_t>(estimate[0][0], 0);
            const std::lock_guard lock(tableMutex_);
            table_.reserve(n + n / 8);
        }
        std::string lastId = "0";
        while (true) {
            std::size_t batch = 0;
            lease.each("SELECT id, device_addr, network, TIMESTAMPDIFF(SECOND, '1970-01-01 00:00:00', datetime), "
                       "packet_counter, rssi, snr, gateway_eui FROM devicelog WHERE id > " +
                           lastId + " ORDER BY id LIMIT " + std::to_string(options_.rowsPerRead),
                       [&](DbValues row) {
                           ++batch;
                           // The id is an integer the server gave: digits only.
                           if (row[0]) lastId.assign(*row[0]);
                           const std::optional<std::uint32_t> addr =
                               row[1] ? DeviceTable::addrOf(*row[1]) : std::nullopt;
                           if (!addr) {
                               ++leftOut;
                               return;
                           }
                           chunk.push_back(Read{*addr, std::string(row[2].value_or("")),
                                                std::string(row[7].value_or("")), numberOr<LocalSeconds>(row[3], 0),
                                                numberOr<std::int64_t>(row[4], 0), numberOr<float>(row[5], 0.0F),
                                                numberOr<float>(row[6], 0.0F)});
                           if (chunk.size() == kChunkRows) putChunk();
                       });
            putChunk();
            rows += batch;
            if (batch < options_.rowsPerRead) break;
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
    // Rows read before the commits handed over meanwhile may be older than
    // theirs: the commits' rows again, then what waits.
    apply(table_, replay_);
    replay_.clear();
    applyPending();
    if (stopping || !failure.empty()) {
        // Part read: what was read is as new as devicelog was; a device
        // that was not read stays until a whole read.
        table_.unmark();
        if (!stopping && failure != lastFailure_) {
            logMessage(LogLevel::Error, "Dashboard: cannot read devicelog: " + failure + "; trying again every " +
                                            std::to_string(options_.retryAfter.count()) + " s.");
        }
        if (!stopping) lastFailure_ = failure;
        return false;
    }
    const std::size_t removed = table_.sweep();
    const bool first = !loaded_;
    loaded_ = true;
    lastFailure_.clear();
    reads_.fetch_add(1, std::memory_order_relaxed);
    firstRead_.notify_all();
    if (first || leftOut > 0 || removed > 0) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        char took[32];
        std::snprintf(took, sizeof took, "%.1f", seconds);
        logMessage(LogLevel::Normal,
                   "Dashboard: " + std::to_string(table_.size()) + " devices read from " + std::to_string(rows) +
                       " rows of devicelog in " + took + " s" +
                       (removed > 0 ? "; " + std::to_string(removed) + " no longer there left out" : "") +
                       (leftOut > 0 ? "; " + std::to_string(leftOut) + " rows without an address of 8 hex digits left out."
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
