// The writer thread of the device log: one kept connection, batches of what
// waits in the queue, reconnects with bounded back-off.
#include "device_log_writer.h"

#include <memory>
#include <span>
#include <vector>

#include "database_handler.h"
#include "device_log_batch.h"
#include "functions.h"

namespace {

struct ConnectionDeleter {
    void operator()(MYSQL* conn) const { mysql_close(conn); }
};
using ConnectionPtr = std::unique_ptr<MYSQL, ConnectionDeleter>;

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

DeviceLogWriter::DeviceLogWriter(DbTarget target, BoundedQueue<Uplink>& queue, Options options)
    : target_(std::move(target)), queue_(queue), options_(options) {}

DeviceLogWriter::~DeviceLogWriter() {
    if (thread_.joinable()) stop(std::chrono::milliseconds(0));
}

void DeviceLogWriter::start() {
    thread_ = std::thread([this] { run(); });
}

std::uint64_t DeviceLogWriter::stop(std::chrono::milliseconds grace) {
    deadlineNs_.store(steadyNowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(grace).count());
    stopping_.store(true);
    queue_.close();
    if (thread_.joinable()) thread_.join();
    return left_.load();
}

bool DeviceLogWriter::pastDeadline() const {
    return stopping_.load() && steadyNowNs() >= deadlineNs_.load();
}

bool DeviceLogWriter::pause(std::chrono::milliseconds duration) {
    // Short steps, so that a stop ends the wait within 10 ms of its deadline.
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
        if (pastDeadline()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !pastDeadline();
}

void DeviceLogWriter::run() {
    ConnectionPtr conn;
    std::vector<Uplink> batch;
    std::size_t done = 0;  // uplinks at the front of `batch` already stored or given up
    auto backoff = options_.backoffMin;

    for (;;) {
        if (done == batch.size()) {
            queue_.popBatch(batch, options_.maxBatch, std::chrono::milliseconds(200));
            done = 0;
            if (batch.empty()) {
                if (queue_.closed()) break;
                continue;
            }
        }
        if (pastDeadline()) break;

        if (!conn) {
            MYSQL* handle = nullptr;
            // Logs its failure once for this attempt.
            if (!check_db_connection(target_.server, target_.user, target_.password, target_.dbname, target_.port,
                                     handle, CLIENT_MULTI_STATEMENTS)) {
                if (!pause(backoff)) break;
                backoff = std::min(backoff * 2, options_.backoffMax);
                continue;
            }
            conn.reset(handle);
            connects_.fetch_add(1, std::memory_order_relaxed);
            backoff = options_.backoffMin;
        }

        const std::span<const Uplink> pending(batch.data() + done, batch.size() - done);
        const BatchOutcome outcome = storeUplinkBatch(conn.get(), pending);
        if (outcome == BatchOutcome::Stored) {
            stored_.fetch_add(pending.size(), std::memory_order_relaxed);
            batches_.fetch_add(1, std::memory_order_relaxed);
            done = batch.size();
            continue;
        }
        if (outcome == BatchOutcome::ConnectionLost) {
            // The batch stays; it is sent again on the next connection.
            logMessage(LogLevel::Error, "DB Connection Error: " + std::string(mysql_error(conn.get())));
            conn.reset();
            continue;
        }
        // A statement was refused: store the batch one uplink at a time, so
        // that only the uplinks the server refuses are lost, each with the
        // messages of the one-by-one path.
        for (; done < batch.size(); ++done) {
            const Uplink& u = batch[done];
            if (db_write_packet(conn.get(), u.datetime, u.device_addr, u.network, u.fcnt, kUplinkDir, u.rssi, u.snr,
                                u.gateway_eui, u.payload)) {
                stored_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (isConnectionError(conn.get())) {
                conn.reset();
                break;
            }
            logMessage(LogLevel::Error, "Failed to insert Packet!");
            failed_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    std::uint64_t left = batch.size() - done;
    std::vector<Uplink> rest;
    for (;;) {
        queue_.popBatch(rest, options_.maxBatch, std::chrono::milliseconds(0));
        if (rest.empty()) break;
        left += rest.size();
    }
    left_.store(left);
}
