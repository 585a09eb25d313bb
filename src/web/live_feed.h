#pragma once
// The live feed of stored uplinks (GET /api/live): the writer hands over each
// committed batch, every subscriber (an open Server-Sent Events stream) gets
// the uplinks that match its filter in a buffer of its own.
//
// publish() never waits for a subscriber: it formats the events once, then
// takes each subscriber's lock only to append to its bounded buffer (a
// subscriber holds that lock only to take the buffer out, never while it
// sends). A subscriber that does not keep up loses its oldest events; it is
// told how many with its next read.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "link/uplink.h"

namespace web {

class LiveFeed {
public:
    // Events kept per subscriber, at most.
    static constexpr std::size_t kBufferEvents = 512;

    struct Filter {
        std::optional<std::string> network;  // exact operator name
        std::optional<std::string> gateway;  // 16 lower-case hex digits
    };

    class Subscriber {
    public:
        explicit Subscriber(Filter filter) : filter_(std::move(filter)) {}
        // Waits up to `wait` for events; returns those buffered (JSON of each
        // uplink) and, through `dropped`, how many were lost since the last call.
        std::vector<std::string> take(std::chrono::milliseconds wait, std::uint64_t& dropped);

    private:
        friend class LiveFeed;
        void offer(const std::string& event);

        const Filter filter_;
        std::mutex mutex_;
        std::condition_variable ready_;
        std::deque<std::string> events_;
        std::uint64_t dropped_ = 0;
    };

    // A new subscriber; it stops receiving once the last shared_ptr to it ends.
    std::shared_ptr<Subscriber> subscribe(Filter filter);

    // Called by the writer after a commit with the uplinks just stored.
    void publish(std::span<const Uplink> uplinks);

    std::size_t subscribers();

    // The JSON of one stored uplink's event ("data:" of "event: uplink").
    static std::string eventJson(const Uplink& uplink, const std::string& storedAt);

private:
    std::mutex mutex_;  // the list only
    std::vector<std::weak_ptr<Subscriber>> subscribers_;
};

}  // namespace web
