#include <gtest/gtest.h>

#include "src/functions.h"

TEST(Smoke, Base64) {
    EXPECT_EQ(base64ToHexArray("QA==").size(), 1U);
}
