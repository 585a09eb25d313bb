// The one builder of acknowledgements: which datagram is due which answer.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "link/protocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Acknowledgement, DatagramToAnswer) {
    const struct {
        const char* what;
        Bytes datagram;
        std::optional<Bytes> answer;
    } cases[] = {
        {"PUSH_DATA, version 2", {0x02, 0x3A, 0x7C, 0x00, 0xAA, 0x05, 0x00, 0xFF, 0x10, 0x0F, 0xB8, 0x27, '{', '}'},
         Bytes{0x02, 0x3A, 0x7C, 0x01}},
        {"PUSH_DATA, version 1", {0x01, 0x00, 0xFF, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}, Bytes{0x01, 0x00, 0xFF, 0x01}},
        {"PULL_DATA", {0x02, 0xBE, 0xEF, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}, Bytes{0x02, 0xBE, 0xEF, 0x04}},
        {"the version is echoed, not checked", {0x07, 0x12, 0x34, 0x02}, Bytes{0x07, 0x12, 0x34, 0x04}},
        {"four bytes are enough", {0x02, 0x00, 0x01, 0x00}, Bytes{0x02, 0x00, 0x01, 0x01}},
        {"three bytes get nothing", {0x02, 0x00, 0x01}, std::nullopt},
        {"nothing gets nothing", {}, std::nullopt},
        {"PUSH_ACK", {0x02, 0x12, 0x34, 0x01}, std::nullopt},
        {"PULL_RESP", {0x02, 0x12, 0x34, 0x03, '{', '}'}, std::nullopt},
        {"PULL_ACK", {0x02, 0x12, 0x34, 0x04}, std::nullopt},
        {"TX_ACK", {0x02, 0x12, 0x34, 0x05, 1, 2, 3, 4, 5, 6, 7, 8}, std::nullopt},
        {"unknown identifier", {0x02, 0x12, 0x34, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<proto::Ack> ack = proto::ackFor(c.datagram);
        ASSERT_EQ(ack.has_value(), c.answer.has_value());
        if (ack) {
            EXPECT_EQ(Bytes(ack->begin(), ack->end()), *c.answer);
        }
    }
}

}  // namespace
