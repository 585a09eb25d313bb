// The queue between the receive thread and the writer: order, the bound,
// closing, and many producers against one consumer (run under
// ThreadSanitizer by the test command).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"

namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, KeepsOrderRefusesWhenFullAndDrainsAfterClose) {
    BoundedQueue<std::string> queue(3);
    for (std::string item : {"a", "b", "c"}) ASSERT_TRUE(queue.tryPush(item));
    std::string refused = "d";
    EXPECT_FALSE(queue.tryPush(refused));
    EXPECT_EQ(refused, "d");  // left to the caller

    std::vector<std::string> out;
    queue.popBatch(out, 2, 0ms);
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(queue.tryPush(refused));

    queue.close();
    std::string late = "e";
    EXPECT_FALSE(queue.tryPush(late));
    queue.popBatch(out, 10, 1s);
    EXPECT_EQ(out, (std::vector<std::string>{"c", "d"}));
    const auto begin = std::chrono::steady_clock::now();
    queue.popBatch(out, 10, 10s);  // closed and empty: returns at once
    EXPECT_TRUE(out.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

TEST(BoundedQueue, ManyProducersOneConsumerLoseNothingAndKeepEachProducersOrder) {
    constexpr int kProducers = 4;
    constexpr int kItems = 20000;
    BoundedQueue<std::pair<int, int>> queue(64);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < kItems; ++i) {
                std::pair<int, int> item{p, i};
                while (!queue.tryPush(item)) std::this_thread::yield();
            }
        });
    }
    std::vector<int> next(kProducers, 0);
    int received = 0;
    std::vector<std::pair<int, int>> batch;
    while (received < kProducers * kItems) {
        queue.popBatch(batch, 50, 1s);
        ASSERT_FALSE(batch.empty()) << "consumer starved after " << received;
        for (const auto& [p, i] : batch) {
            ASSERT_EQ(i, next[static_cast<std::size_t>(p)]) << "producer " << p;
            ++next[static_cast<std::size_t>(p)];
        }
        received += static_cast<int>(batch.size());
    }
    for (std::thread& t : producers) t.join();
    EXPECT_EQ(queue.size(), 0U);
}

}  // namespace
