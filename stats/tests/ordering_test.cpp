#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "ordering.hpp"

namespace {

TEST(CompareDesc, OrdersLargestFirstAndTreatsNanAsEqual)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float x, y;
        int expected;
    } cases[] = {{1, 2, 1}, {2, 1, -1}, {2, 2, 0}, {0.0f, -0.0f, 0}, {nan, 1, 0}, {1, nan, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(velmora::compare_desc(&c.x, &c.y), c.expected) << c.x << " vs " << c.y;
}

} // namespace
