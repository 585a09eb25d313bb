#pragma once
// The one way data passes between threads: a bounded first-in first-out queue
// with any number of producers that never wait and one consumer that does.
// It is bounded by its count of items and, for items of very different sizes
// (datagrams of up to 64 KiB), by the sum of the weights they were given.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity, std::size_t maxWeight = std::numeric_limits<std::size_t>::max())
        : capacity_(capacity), maxWeight_(maxWeight) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Appends `item` of `weight` unless the queue is full (by count or by
    // weight) or closed; never waits for the consumer (the lock is held only
    // to move one item). False: not taken, `item` is left as it was.
    bool tryPush(T& item, std::size_t weight = 0) {
        bool wasEmpty = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (closed_ || items_.size() >= capacity_ || weight > maxWeight_ - weight_) return false;
            wasEmpty = items_.empty();
            items_.push_back(Entry{std::move(item), weight});
            weight_ += weight;
        }
        // The consumer waits only on an empty queue: a wake-up (a system call)
        // is needed only for the first item after it.
        if (wasEmpty) ready_.notify_one();
        return true;
    }

    // Moves up to `max` items, oldest first, into `out` (which is cleared).
    // Waits until at least one is there, the queue is closed, or `timeout`
    // passes. An empty `out` means closed and drained, or timed out.
    void popBatch(std::vector<T>& out, std::size_t max, std::chrono::milliseconds timeout) {
        out.clear();
        popMore(out, max, timeout);
    }

    // As popBatch, but appends to `out` up to `max` items in all.
    void popMore(std::vector<T>& out, std::size_t max, std::chrono::milliseconds timeout) {
        if (out.size() >= max) return;
        max -= out.size();
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait_for(lock, timeout, [this] { return closed_ || !items_.empty(); });
        const std::size_t n = items_.size() < max ? items_.size() : max;
        out.reserve(out.size() + n);
        for (std::size_t i = 0; i < n; ++i) {
            weight_ -= items_.front().weight;
            out.push_back(std::move(items_.front().item));
            items_.pop_front();
        }
    }

    // No item is taken after this; the consumer still drains what is there.
    void close() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    bool closed() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

    std::size_t size() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }

    std::size_t capacity() const { return capacity_; }

private:
    struct Entry {
        T item;
        std::size_t weight;
    };

    const std::size_t capacity_;
    const std::size_t maxWeight_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Entry> items_;
    std::size_t weight_ = 0;
    bool closed_ = false;
};
