#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "resample_count.hpp"
#include "test_support.hpp"

namespace {

using velmora_test::draws_taken;
using velmora_test::GuardedFloats;

using velmora_test::inf;
using velmora_test::nan;
using velmora_test::one_up;

// Cells of different sizes for a 2 x 2 grid, so that any other order of the
// draws picks other values and the medians take many values.
const std::vector<std::vector<float>> mixed_cells = {
    {1, 9}, {-8, 2, 7}, {3, -6, 5, 0.5f, 4}, {-2, 8, 6, -1, 10, -9, 0}};

// A side x side grid given column-major: cells[c * side + r] is cell (r, c).
// Each cell's floats start one byte into their buffer, so that nothing relies
// on alignment; a cell without values has no buffer at all.
class Grid {
public:
    Grid(std::int32_t side, std::vector<std::int32_t> draw_counts,
         const std::vector<std::vector<float>> &cells)
        : draw_counts_(std::move(draw_counts))
    {
        for (const auto &cell : cells) {
            std::vector<unsigned char> bytes(1);
            const auto values = velmora_test::packed(cell);
            bytes.insert(bytes.end(), values.begin(), values.end());
            buffers_.push_back(std::move(bytes));
        }
        for (std::size_t i = 0; i < cells.size(); ++i) {
            data_.push_back(cells[i].empty() ? nullptr : buffers_[i].data() + 1);
            value_counts_.push_back(static_cast<std::int32_t>(cells[i].size()));
        }
        grid_ = velmora::ResampleGrid{side, draw_counts_.data(), data_.data(),
                                      value_counts_.data()};
    }

    const velmora::ResampleGrid &grid() const { return grid_; }

    std::int32_t run(std::int32_t n, float threshold)
    {
        GuardedFloats drawn(velmora::draw_total(grid_));
        const std::int32_t result = velmora::resample_count(grid_, n, threshold, drawn.data());
        EXPECT_TRUE(drawn.guards_intact()) << "wrote past the drawn values";
        return result;
    }

    std::vector<double> medians(std::int32_t n)
    {
        GuardedFloats drawn(velmora::draw_total(grid_));
        const double guard = -12345.5;
        std::vector<double> medians(static_cast<std::size_t>(n) + 1, guard);
        velmora::resample_medians(grid_, n, drawn.data(), medians.data());
        EXPECT_TRUE(drawn.guards_intact()) << "wrote past the drawn values";
        EXPECT_EQ(medians.back(), guard) << "wrote past the medians";
        medians.pop_back();
        return medians;
    }

private:
    std::vector<std::int32_t> draw_counts_;
    std::vector<std::vector<unsigned char>> buffers_;
    std::vector<const unsigned char *> data_;
    std::vector<std::int32_t> value_counts_;
    velmora::ResampleGrid grid_{};
};

TEST(ResampleCount, DeterministicGridsCountStrictlyAboveTheThreshold)
{
    struct Case {
        const char *name;
        std::int32_t side;
        std::vector<std::int32_t> draws;
        std::vector<std::vector<float>> cells;
        float threshold;
        bool every_iteration;
    } cases[] = {
        {"one cell, above", 1, {1}, {{5}}, 4, true},
        {"one cell, equal", 1, {1}, {{5}}, 5, false},
        {"one negative cell", 1, {1}, {{-4}}, 3, true},
        {"four cells, median 2.5", 2, {1, 1, 1, 1}, {{1}, {5}, {3}, {2}}, 2.4f, true},
        {"four cells, equal to 2.5", 2, {1, 1, 1, 1}, {{1}, {5}, {3}, {2}}, 2.5f, false},
        {"three drawn cells", 2, {1, 1, 1, 0}, {{1}, {5}, {3}, {}}, 2.9f, true},
        {"three drawn cells, equal", 2, {1, 1, 1, 0}, {{1}, {5}, {3}, {}}, 3, false},
        {"several draws of one cell", 2, {0, 3, 0, 2}, {{}, {7}, {}, {-1}}, 6.9f, true},
        {"median of adjacent floats kept double", 2, {1, 0, 0, 1}, {{1}, {}, {}, {one_up}}, 1,
         true},
        {"threshold nearest 0.1", 1, {1}, {{0.1f}}, 0.1f, false},
        {"infinite threshold", 1, {1}, {{3}}, inf, false},
        {"NaN threshold", 1, {1}, {{3}}, nan, false},
        {"NaN median", 1, {1}, {{nan}}, 0, false},
        {"infinite median", 1, {1}, {{-inf}}, 1e38f, true},
        {"no draws at all", 2, {0, 0, 0, 0}, {{1}, {}, {}, {2}}, 0, false},
        {"empty grid", 0, {}, {}, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Grid grid(c.side, c.draws, c.cells);
        EXPECT_EQ(grid.run(7, c.threshold), c.every_iteration ? 7 : 0);
        EXPECT_EQ(grid.run(0, c.threshold), 0);
    }
}

TEST(ResampleCount, TakesOneDrawPerValueAndNoneWithoutIterationsOrValues)
{
    struct Case {
        const char *name;
        std::int32_t side;
        std::vector<std::int32_t> draws;
        std::vector<std::vector<float>> cells;
        std::int32_t n;
        int draws_expected;
    } cases[] = {
        {"no iterations", 2, {1, 3, 0, 2}, {{1}, {5, 6}, {}, {2, 3, 4}}, 0, 0},
        {"six draws per iteration", 2, {1, 3, 0, 2}, {{1}, {5, 6}, {}, {2, 3, 4}}, 5, 30},
        {"no draws at all", 2, {0, 0, 0, 0}, {{1}, {}, {}, {2}}, 5, 0},
        {"a one-value cell still takes its draw", 1, {1}, {{9}}, 4, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Grid grid(c.side, c.draws, c.cells);
        EXPECT_EQ(draws_taken(12345u, [&] { grid.run(c.n, 0.5f); }), c.draws_expected);
    }
}

// The count resample_count should give, with its draws re-taken here from
// rand() in the given cell order.
std::int32_t expected_count(const velmora::ResampleGrid &grid, std::int32_t n, float threshold,
                            const std::vector<std::int32_t> &cell_order)
{
    std::int32_t count = 0;
    for (std::int32_t iteration = 0; iteration < n; ++iteration) {
        std::vector<float> drawn;
        for (std::int32_t cell : cell_order) {
            for (std::int32_t d = 0; d < grid.draw_counts[cell]; ++d) {
                const int pick = std::rand() % grid.value_counts[cell];
                float value;
                std::memcpy(&value, grid.cell_data[cell] + pick * sizeof(float), sizeof value);
                drawn.push_back(value);
            }
        }
        std::sort(drawn.begin(), drawn.end(), std::greater<float>());
        const std::size_t m = drawn.size();
        const double median =
            m % 2 ? drawn[m / 2] : (double{drawn[m / 2 - 1]} + double{drawn[m / 2]}) * 0.5;
        if (std::fabs(median) > threshold)
            ++count;
    }
    return count;
}

TEST(ResampleCount, DrawsCellByCellColumnMajorEachCellsDrawsTogether)
{
    Grid grid(2, {2, 1, 3, 1}, mixed_cells);
    const std::int32_t n = 200;
    const float threshold = 3.0f;
    const unsigned seed = 20261221u;

    std::srand(seed);
    const std::int32_t result = grid.run(n, threshold);
    const int after = std::rand();

    std::srand(seed);
    EXPECT_EQ(result, expected_count(grid.grid(), n, threshold, {0, 1, 2, 3}));
    EXPECT_EQ(after, std::rand()) << "one draw per drawn value, nothing else";

    // The data tells the orders apart: row-major order gives another count.
    std::srand(seed);
    EXPECT_NE(result, expected_count(grid.grid(), n, threshold, {0, 2, 1, 3}));
    EXPECT_GT(result, 0);
    EXPECT_LT(result, n);
}

TEST(ResampleMedians, TakesResampleCountsDrawsAndGivesTheMediansItCompares)
{
    struct Case {
        const char *name;
        std::int32_t side;
        std::vector<std::int32_t> draws;
        std::vector<std::vector<float>> cells;
        bool medians_nan; // some of them
    } cases[] = {
        {"odd totals", 2, {2, 1, 3, 1}, mixed_cells, false},
        {"even totals", 2, {2, 1, 2, 1}, mixed_cells, false},
        // Medians between adjacent floats stay double: 1 + 2^-24 is > 1.
        {"medians between adjacent floats", 2, {1, 0, 0, 1}, {{1, one_up}, {}, {}, {one_up, 1, 3}},
         false},
        {"NaN and infinities", 2, {1, 2, 0, 0}, {{nan, 1, 4}, {-inf, 2, nan, inf}, {}, {}}, true},
    };
    const std::int32_t n = 60;
    const unsigned seed = 777u;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Grid grid(c.side, c.draws, c.cells);
        std::vector<double> medians;
        const int draws = n * static_cast<int>(velmora::draw_total(grid.grid()));
        EXPECT_EQ(draws_taken(seed, [&] { medians = grid.medians(n); }), draws);
        EXPECT_EQ(draws_taken(seed, [&] { grid.run(n, 0); }), draws);

        std::vector<float> thresholds = {0, 0.5f, 1, 2, 3, 5, 9, inf, nan};
        for (double m : medians) {
            const float magnitude = static_cast<float>(std::fabs(m));
            thresholds.push_back(magnitude);
            thresholds.push_back(std::nextafter(magnitude, 0.0f));
        }
        for (float threshold : thresholds) {
            const auto exceeding = std::count_if(medians.begin(), medians.end(), [&](double m) {
                return std::fabs(m) > double{threshold};
            });
            std::srand(seed);
            EXPECT_EQ(grid.run(n, threshold), exceeding) << "threshold " << threshold;
        }
        const auto nan_count =
            std::count_if(medians.begin(), medians.end(), [](double m) { return std::isnan(m); });
        EXPECT_EQ(nan_count > 0, c.medians_nan);
    }
}

TEST(ResampleMedians, NoDrawsGiveZeroMediansAndTakeNoRandomNumbers)
{
    struct Case {
        const char *name;
        std::int32_t side;
        std::vector<std::int32_t> draws;
        std::vector<std::vector<float>> cells;
    } cases[] = {
        {"no draws at all", 2, {0, 0, 0, 0}, {{1}, {}, {}, {nan}}},
        {"empty grid", 0, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Grid grid(c.side, c.draws, c.cells);
        std::vector<double> medians;
        EXPECT_EQ(draws_taken(5u, [&] { medians = grid.medians(4); }), 0);
        EXPECT_EQ(medians, std::vector<double>(4, 0.0));
        for (double m : medians)
            EXPECT_FALSE(std::signbit(m));
    }
}

TEST(ResampleCount, IterationsInPiecesEqualOneCall)
{
    Grid grid(2, {2, 1, 3, 1}, mixed_cells);
    const std::int32_t pieces[] = {3, 0, 4, 1};
    const std::int32_t n = 8;
    const float threshold = 3.0f;
    const unsigned seed = 31u;

    std::srand(seed);
    const std::int32_t whole = grid.run(n, threshold);
    const int after_whole = std::rand();
    std::srand(seed);
    const std::vector<double> whole_medians = grid.medians(n);

    std::srand(seed);
    std::int32_t summed = 0;
    for (std::int32_t piece : pieces)
        summed += grid.run(piece, threshold);
    EXPECT_EQ(summed, whole);
    EXPECT_EQ(std::rand(), after_whole);

    std::srand(seed);
    std::vector<double> medians;
    for (std::int32_t piece : pieces) {
        const std::vector<double> part = grid.medians(piece);
        medians.insert(medians.end(), part.begin(), part.end());
    }
    EXPECT_EQ(medians, whole_medians);
    EXPECT_EQ(std::rand(), after_whole);
    EXPECT_GT(whole, 0);
    EXPECT_LT(whole, n);
}

} // namespace
