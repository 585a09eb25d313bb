#pragma once
// The dashboard's device table (device_table.h) kept current: read from
// devicelog on a thread of its own at start and every `reloadEvery` after
// (what other instances store reaches it that way), and brought up to date
// between reads with what this instance's writer commits.
//
// The writer only hands over the rows its commits left (stored()); the index
// thread, or a reader before it reads, applies them. Each is a device's whole
// row as the commit left it (the counter included), so that applying one
// twice, or once more after a read of devicelog that already saw it, changes
// nothing, and only a device's latest one needs keeping: what waits is at
// most a row per device.
//
// A read of devicelog puts its rows into the table as it stands, a chunk at a
// time, so that the table's memory is held once, not twice; meanwhile the
// table holds a mix of rows read and rows not yet read, each a device's whole
// row. The commits that arrive meanwhile are applied again once it is read (a
// row read before a commit may be put after it), and the devices that the
// read did not meet (rows deleted from devicelog) are removed then.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/settings.h"
#include "store/device_log_writer.h"
#include "web/dashboard_db.h"
#include "web/device_table.h"

namespace web {

class DeviceIndex {
public:
    struct Options {
        // devicelog is read again this often.
        std::chrono::seconds reloadEvery{600};
        // ... and after a failed read, this much later.
        std::chrono::seconds retryAfter{5};
        // Rows per statement while reading devicelog.
        std::size_t rowsPerRead = 50000;
        // Commits wait at most this long before the index thread applies them.
        std::chrono::milliseconds applyEvery{1000};
        // Its connection; a read of rowsPerRead rows takes well under a second.
        DashboardDb::Options db{1, std::chrono::seconds(30)};
    };

    DeviceIndex(const Settings::Database& database, Options options);
    explicit DeviceIndex(const Settings::Database& database) : DeviceIndex(database, Options{}) {}
    ~DeviceIndex();
    DeviceIndex(const DeviceIndex&) = delete;
    DeviceIndex& operator=(const DeviceIndex&) = delete;

    void start();
    void stop();

    // On the writer thread after a commit: copies the rows it left; never
    // waits for a reader or the index thread.
    void stored(const StoredUplinks& stored);

    // Runs `read` on the table brought up to date with every commit handed
    // over so far, holding it meanwhile. Before devicelog has been read once,
    // waits up to `wait` for it, then throws DashboardDbError (503).
    template <typename Read>
    auto read(std::chrono::milliseconds wait, Read&& read) {
        std::unique_lock lock(tableMutex_);
        awaitFirstRead(lock, wait);
        applyPending();
        return read(static_cast<const DeviceTable&>(table_));
    }

    // devicelog has been read in full this many times.
    std::uint64_t reads() const { return reads_.load(std::memory_order_relaxed); }

private:
    // A device's row as a commit left it.
    struct Update {
        std::string network;
        std::string gatewayEui;
        LocalSeconds lastHeard = 0;
        std::int64_t packets = 0;
        float rssi = 0.0F;
        float snr = 0.0F;
        // Only the packets changed (frames stored late leave the row's
        // other values as they were).
        bool packetsOnly = false;
    };

    void run();
    // Reads devicelog into a new table; true when it replaced the old one.
    bool reload();
    // Under tableMutex_.
    void awaitFirstRead(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait);
    void applyPending();
    // By device address (as a number): the latest row of each.
    using Updates = std::unordered_map<std::uint32_t, Update>;
    static void apply(DeviceTable& table, const Updates& updates);

    DashboardDb db_;
    const Options options_;

    std::mutex pendingMutex_;
    Updates pending_;

    std::mutex tableMutex_;
    std::condition_variable firstRead_;
    DeviceTable table_;
    bool loaded_ = false;
    bool reading_ = false;         // devicelog is being read into table_
    Updates replay_;               // applied to table_ while reading_: applied again after it
    std::string lastFailure_;      // why the last read of devicelog failed

    std::atomic<std::uint64_t> reads_{0};
    std::mutex stopMutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace web
