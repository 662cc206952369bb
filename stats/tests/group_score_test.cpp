#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "group_score.hpp"
#include "test_support.hpp"

namespace {

using velmora_test::bits_of;
using velmora_test::capture_stdout;
using velmora_test::flush_count;
using velmora_test::GuardedFloats;
using velmora_test::same_value;
using velmora_test::Table;

using velmora_test::inf;
using velmora_test::nan;
using velmora_test::one_up;
const float three_up = std::nextafter(3.0f, 4.0f); // 3 + 2^-22: (three_up - 1) / 2 is one_up

// The trace of two paired rows p and p + 1 of different sets, whose one
// column records the between-set difference d for both.
std::string paired_rows_trace(int p, float d)
{
    std::string text;
    for (const auto &[row, partner] : {std::pair<int, int>{p, p + 1}, {p + 1, p}}) {
        char block[200];
        std::snprintf(block, sizeof block, "rd %d %d 0 = %f\nposortowane:\n%3.3f\nmediana = %f\n",
                      row, partner, double{d}, double{d}, double{d});
        text += block;
    }
    return text;
}

const char *const empty_trace =
    "rdiffs:\t\ncdiffs:\t\nrmed = 0.000 rmad = 0.000 cmad = 0.000 score = 0.000\n";

// The planned score of the table is `expected`, bit for bit, also when the
// plan scores a second time, and it writes within its lists.
void expect_planned_score(const Table &table, float expected)
{
    const velmora_test::Plan plan(table.view());
    ASSERT_TRUE(plan.view().fits);
    for (int round = 0; round < 2; ++round) {
        const auto quiet = capture_stdout([&] {
            EXPECT_EQ(bits_of(velmora::planned_score(table.view(), plan.view(), table.scratch())),
                      bits_of(expected))
                << "round " << round;
        });
        EXPECT_EQ(quiet.text, "");
    }
    EXPECT_TRUE(plan.regions_intact()) << "wrote past the plan's lists";
    EXPECT_TRUE(table.scratch_intact()) << "wrote past a scratch array";
}

struct ScoreCase {
    const char *name;
    std::vector<std::vector<float>> rows; // measured rows, then the scale row
    std::vector<std::int32_t> groups;
    std::vector<std::int32_t> flags;
    float score;
    const char *trace; // nullptr: the trace bytes are not checked
};

// Scores the case untraced and traced: the untraced call prints nothing and
// never flushes, the traced one flushes once, after its last byte, and both
// give the same score, as does a call on scratch carved out of one block the
// way the binding lays it out, and, for set flags of 0 and 1, the planned
// score, twice.
void check(const ScoreCase &c)
{
    SCOPED_TRACE(c.name);
    Table table(c.rows, c.groups, c.flags);

    const int flushes_before = flush_count();
    float quiet = 0.0f;
    const auto untraced = capture_stdout([&] { quiet = table.score(0); });
    EXPECT_EQ(untraced.text, "");
    EXPECT_EQ(flush_count(), flushes_before);
    EXPECT_TRUE(same_value(quiet, c.score)) << quiet << " != " << c.score;

    float traced_score = 0.0f;
    const auto traced = capture_stdout([&] { traced_score = table.score(1); });
    if (c.trace) {
        EXPECT_EQ(traced.text, c.trace);
    }
    EXPECT_EQ(traced.flush_offsets, std::vector<long>{static_cast<long>(traced.text.size())});
    EXPECT_EQ(bits_of(traced_score), bits_of(quiet));
    EXPECT_TRUE(table.scratch_intact()) << "wrote past a scratch array";

    const velmora::ScoreScratchSize size = velmora::score_scratch_size(table.view());
    GuardedFloats block(size.floats());
    const float from_block =
        velmora::group_score(table.view(), 0, velmora::score_scratch_in(block.data(), size));
    EXPECT_EQ(bits_of(from_block), bits_of(quiet));
    EXPECT_TRUE(block.guards_intact()) << "wrote past the scratch block";

    const auto binary = [](std::int32_t flag) { return flag == 0 || flag == 1; };
    if (std::all_of(c.flags.begin(), c.flags.end(), binary))
        expect_planned_score(table, quiet);
}

TEST(GroupScore, WorkedExamples)
{
    const ScoreCase cases[] = {
        {"one pair, scale 2", {{5}, {3}, {2}}, {7, 7}, {0, 1}, 1,
         "rd 0 1 0 = 1.000000\nposortowane:\n1.000\nmediana = 1.000000\n"
         "rd 1 0 0 = 1.000000\nposortowane:\n1.000\nmediana = 1.000000\n"
         "rdiffs:\t1.000\t1.000\t\ncdiffs:\t\n"
         "rmed = 1.000 rmad = 0.000 cmad = 0.000 score = 1.000\n"},
        {"three group runs",
         {{5}, {2}, {6}, {4}, {1}, {2}, {1}}, {1, 1, 2, 2, 3, 3}, {0, 1, 0, 1, 0, 1}, 1,
         "rd 0 1 0 = 3.000000\nposortowane:\n3.000\nmediana = 3.000000\n"
         "rd 1 0 0 = 3.000000\nposortowane:\n3.000\nmediana = 3.000000\n"
         "rd 2 3 0 = 2.000000\nposortowane:\n2.000\nmediana = 2.000000\n"
         "rd 3 2 0 = 2.000000\nposortowane:\n2.000\nmediana = 2.000000\n"
         "rd 4 5 0 = -1.000000\nposortowane:\n-1.000\nmediana = -1.000000\n"
         "rd 5 4 0 = -1.000000\nposortowane:\n-1.000\nmediana = -1.000000\n"
         "rdiffs:\t3.000\t3.000\t2.000\t2.000\t-1.000\t-1.000\t\ncdiffs:\t\n"
         "rmed = 2.000 rmad = 1.000 cmad = 0.000 score = 1.000\n"},
        {"within set 1", {{6}, {2}, {1}}, {0, 0}, {1, 1}, -4,
         "rdiffs:\t\ncdiffs:\t4.000\t-4.000\t\n"
         "rmed = 0.000 rmad = 0.000 cmad = 4.000 score = -4.000\n"},
    };
    for (const ScoreCase &c : cases)
        check(c);
}

TEST(GroupScore, NothingToCompareScoresZero)
{
    const ScoreCase cases[] = {
        {"no measured rows", {{1, 2}}, {}, {}, 0, empty_trace},
        {"no columns", {{}, {}, {}}, {1, 1}, {0, 1}, 0, empty_trace},
        {"every run a single row", {{5}, {3}, {1}}, {1, 2}, {0, 1}, 0, empty_trace},
        {"a run of set 0 only", {{5}, {3}, {1}}, {1, 1}, {0, 0}, 0, empty_trace},
        {"no column positive in both rows",
         {{0, 5, nan, 3, -inf}, {3, -1, 3, 0, 2}, {1, 1, 1, 1, 1}}, {1, 1}, {0, 1}, 0,
         empty_trace},
    };
    for (const ScoreCase &c : cases)
        check(c);
}

TEST(GroupScore, PairsRowsWithinGroupRunsOnly)
{
    const std::string lists_trace =
        paired_rows_trace(0, -1) + paired_rows_trace(2, 3) +
        "rdiffs:\t-1.000\t-1.000\t3.000\t3.000\t\ncdiffs:\t-4.000\t4.000\t\n"
        "rmed = 1.000 rmad = 1.000 cmad = 4.000 score = -4.000\n";
    const ScoreCase cases[] = {
        // Row 3 comes back to group 1 but starts a run of its own.
        {"group ids 1, 1, 2, 1", {{5}, {3}, {10}, {9}, {1}}, {1, 1, 2, 1}, {0, 1, 1, 0}, 2,
         "rd 0 1 0 = 2.000000\nposortowane:\n2.000\nmediana = 2.000000\n"
         "rd 1 0 0 = 2.000000\nposortowane:\n2.000\nmediana = 2.000000\n"
         "rdiffs:\t2.000\t2.000\t\ncdiffs:\t\n"
         "rmed = 2.000 rmad = 0.000 cmad = 0.000 score = 2.000\n"},
        // Only column 4 is positive in both rows.
        {"columns with a non-positive value skipped",
         {{0, 5, nan, 3, 4}, {3, -1, 3, 0, 2}, {1, 1, 1, 1, 1}}, {1, 1}, {0, 1}, 2,
         "rd 0 1 4 = 2.000000\nposortowane:\n2.000\nmediana = 2.000000\n"
         "rd 1 0 4 = 2.000000\nposortowane:\n2.000\nmediana = 2.000000\n"
         "rdiffs:\t2.000\t2.000\t\ncdiffs:\t\n"
         "rmed = 2.000 rmad = 0.000 cmad = 0.000 score = 2.000\n"},
        // Between-set differences are set 0 minus set 1 from either row;
        // within-set ones are the row minus its partner.
        {"run of three, one row in set 0", {{5}, {3}, {1}, {1}}, {4, 4, 4}, {0, 1, 1}, 1,
         "rd 0 1 0 = 2.000000\nrd 0 2 0 = 4.000000\nposortowane:\n4.000\n2.000\n"
         "mediana = 3.000000\n"
         "rd 1 0 0 = 2.000000\nposortowane:\n2.000\nmediana = 2.000000\n"
         "rd 2 0 0 = 4.000000\nposortowane:\n4.000\nmediana = 4.000000\n"
         "rdiffs:\t3.000\t2.000\t4.000\t\ncdiffs:\t2.000\t-2.000\t\n"
         "rmed = 3.000 rmad = 0.000 cmad = 2.000 score = 1.000\n"},
        {"run of three in set 1", {{1}, {2}, {4}, {1}}, {4, 4, 4}, {1, 1, 1}, -2,
         "rdiffs:\t\ncdiffs:\t-2.000\t-0.500\t2.500\t\n"
         "rmed = 0.000 rmad = 0.000 cmad = 2.000 score = -2.000\n"},
        // The two lists keep row order and sign; rmed = (3 + -1) / 2.
        {"lists in row order",
         {{1}, {2}, {5}, {2}, {2}, {6}, {1}}, {1, 1, 2, 2, 3, 3}, {0, 1, 0, 1, 1, 1}, -4,
         lists_trace.c_str()},
    };
    for (const ScoreCase &c : cases)
        check(c);
}

TEST(GroupScore, RmadLooksAcrossZeroFromRmed)
{
    const std::string small_across_trace =
        paired_rows_trace(0, 2) + paired_rows_trace(2, 0) + paired_rows_trace(4, 2) +
        paired_rows_trace(6, -0.25f) +
        "rdiffs:\t2.000\t2.000\t0.000\t0.000\t2.000\t2.000\t-0.250\t-0.250\t\ncdiffs:\t\n"
        "rmed = 1.000 rmad = 0.250 cmad = 0.000 score = 0.750\n";
    const ScoreCase cases[] = {
        // Row medians 3, 3, 0, 0, -1, -1: rmed is 0, so nothing is across.
        {"rmed 0", {{5}, {2}, {4}, {4}, {1}, {2}, {1}}, {1, 1, 2, 2, 3, 3}, {0, 1, 0, 1, 0, 1}, 0,
         nullptr},
        // Row medians 2, 2, 0, 0, 2, 2, -0.25, -0.25: rmed 1; zeros are on
        // neither side, the small negative median is across.
        {"one small median across",
         {{5}, {3}, {4}, {4}, {3}, {1}, {1}, {1.25f}, {1}},
         {1, 1, 2, 2, 3, 3, 4, 4},
         {0, 1, 0, 1, 0, 1, 0, 1},
         0.75f,
         small_across_trace.c_str()},
        // Row medians 1e-23 four times and -1e-23 twice: rmed 1e-23, and
        // -1e-23 is across. The product of the two is -1e-46, which is 0 as
        // a float: only a sign test in double finds it across.
        {"a product of medians too small for a float",
         {{5}, {3}, {5}, {3}, {3}, {5}, {2e23f}},
         {1, 1, 2, 2, 3, 3},
         {0, 1, 0, 1, 0, 1},
         0,
         nullptr},
    };
    for (const ScoreCase &c : cases)
        check(c);
}

TEST(GroupScore, RoundsToFloatExactlyWhereValuesAreStored)
{
    const std::string stored_trace =
        paired_rows_trace(0, 11184810.0f) + "rdiffs:\t11184810.000\t11184810.000\t\ncdiffs:\t\n"
                                            "rmed = 11184810.000 rmad = 0.000 cmad = 0.000 "
                                            "score = 11184810.000\n";
    // The summary line prints cmad and the score as the doubles they are.
    const std::string unrounded_score_trace =
        paired_rows_trace(0, 16777216.0f) +
        "rdiffs:\t16777216.000\t16777216.000\t\ncdiffs:\t1.500\t-1.500\t\n"
        "rmed = 16777216.000 rmad = 0.000 cmad = 1.500 score = 16777214.500\n";
    const std::string unrounded_cmad_trace =
        paired_rows_trace(0, 16777216.0f) +
        "rdiffs:\t16777216.000\t16777216.000\t\n"
        "cdiffs:\t16777216.000\t-16777216.000\t16777218.000\t-16777218.000\t\n"
        "rmed = 16777216.000 rmad = 0.000 cmad = 16777217.000 score = -1.000\n";
    const ScoreCase cases[] = {
        // (2^25 - 1) / 3 is 11184810.33 and is stored as 11184810; float
        // arithmetic would give 2^25 / 3 = 11184811.
        {"difference formed in double, stored as float",
         {{33554432.0f}, {1}, {3}}, {1, 1}, {0, 1}, 11184810.0f,
         stored_trace.c_str()},
        // Rows 0 and 1 have the differences 1 and 1 + 2^-23, whose median
        // 1 + 2^-24 is stored as 1; rows 2 and 3 have the median 1 + 2^-23.
        // rmed = float((1 + (1 + 2^-23)) / 2) = 1, and cmad is 1: score 0.
        // Unrounded row medians would give 2^-23, an unrounded rmed 2^-24.
        {"row medians and rmed stored as float",
         {{2, three_up}, {1, 1}, {0, three_up}, {0, 1}, {2, 0}, {1, 0}, {1, 2}},
         {1, 1, 2, 2, 3, 3},
         {0, 1, 0, 1, 1, 1},
         0.0f,
         nullptr},
        // cmad is the median of 1, 1, 1 + 2^-23, 1 + 2^-23: 1 + 2^-24, kept
        // as a double, so the score is 1 - (1 + 2^-24), not 0.
        {"cmad kept double",
         {{2, 0}, {1, 0}, {2, 0}, {1, 0}, {0, three_up}, {0, 1}, {1, 2}},
         {1, 1, 2, 2, 3, 3},
         {0, 1, 1, 1, 1, 1},
         -0x1p-24f,
         nullptr},
        // rmed 2^24 less cmad 1.5 is 2^24 - 1.5, which no float holds: the
        // trace prints it, and the score returned is its float, 2^24 - 2.
        {"a score between two floats, traced",
         {{3, -1}, {1, -1}, {-1, 2.5f}, {-1, 1}, {0x1p-23f, 1}},
         {1, 1, 2, 2},
         {0, 1, 1, 1},
         16777214.0f,
         unrounded_score_trace.c_str()},
        // Within-set medians of magnitude 2^24 and 2^24 + 2: cmad 2^24 + 1,
        // which no float holds, is traced as it is.
        {"a cmad between two floats, traced",
         {{3}, {1}, {3}, {1}, {three_up}, {1}, {0x1p-23f}},
         {1, 1, 2, 2, 3, 3},
         {0, 1, 1, 1, 1, 1},
         -1.0f,
         unrounded_cmad_trace.c_str()},
    };
    for (const ScoreCase &c : cases)
        check(c);
}

TEST(GroupScore, ScaleRowDividesUnguarded)
{
    const std::string negative_scale_trace =
        paired_rows_trace(0, -1) + "rdiffs:\t-1.000\t-1.000\t\ncdiffs:\t\n"
                                   "rmed = -1.000 rmad = 0.000 cmad = 0.000 score = 1.000\n";
    const ScoreCase cases[] = {
        {"zero scale, different values", {{5}, {3}, {0}}, {1, 1}, {0, 1}, inf,
         "rd 0 1 0 = inf\nposortowane:\ninf\nmediana = inf\n"
         "rd 1 0 0 = inf\nposortowane:\ninf\nmediana = inf\n"
         "rdiffs:\tinf\tinf\t\ncdiffs:\t\n"
         "rmed = inf rmad = 0.000 cmad = 0.000 score = inf\n"},
        {"zero scale, equal values", {{3}, {3}, {0}}, {1, 1}, {0, 1}, nan, nullptr},
        {"NaN scale", {{5}, {3}, {nan}}, {1, 1}, {0, 1}, nan, nullptr},
        {"negative scale", {{5}, {3}, {-2}}, {1, 1}, {0, 1}, 1,
         negative_scale_trace.c_str()},
    };
    for (const ScoreCase &c : cases)
        check(c);
}

TEST(ScoreScratch, SizesAreTheLongestRunsDifferencesAndOneMedianPerRow)
{
    struct Case {
        const char *name;
        std::vector<std::int32_t> groups;
        std::int32_t columns;
        std::int64_t diffs, medians;
    } cases[] = {
        {"no measured rows: one of each", {}, 3, 1, 1},
        {"no columns: one difference", {1, 1, 1}, 0, 1, 3},
        {"single-row runs: one difference", {1, 2, 3}, 4, 1, 3},
        {"a group id coming back starts a new run", {1, 2, 1, 2, 1}, 4, 1, 5},
        {"longest run of three", {1, 1, 2, 2, 2, 1}, 5, 10, 6},
        {"one run of four", {7, 7, 7, 7}, 2, 6, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = static_cast<std::int32_t>(c.groups.size());
        const velmora::ScoreTable table{nullptr, rows, c.columns, c.groups.data(), nullptr};
        const velmora::ScoreScratchSize size = velmora::score_scratch_size(table);
        EXPECT_EQ(size.diffs, c.diffs);
        EXPECT_EQ(size.medians, c.medians);
    }
}

TEST(ScoreScratch, TheFourArraysFillTheBlockWithoutOverlap)
{
    for (const velmora::ScoreScratchSize size :
         {velmora::ScoreScratchSize{1, 1}, velmora::ScoreScratchSize{10, 6},
          velmora::ScoreScratchSize{3, 7}}) {
        SCOPED_TRACE(testing::Message() << size.diffs << " differences, " << size.medians
                                        << " medians");
        GuardedFloats block(size.floats());
        const velmora::ScoreScratch scratch = velmora::score_scratch_in(block.data(), size);
        const struct {
            float *start;
            std::int64_t length;
        } arrays[] = {{scratch.rdiffs, size.diffs},
                      {scratch.cdiffs, size.diffs},
                      {scratch.rmeds, size.medians},
                      {scratch.cmeds, size.medians}};
        // Each array filled with its own number: an overlap leaves a later
        // array's number in an earlier one, a gap leaves an entry unfilled.
        for (std::size_t a = 0; a < 4; ++a)
            std::fill_n(arrays[a].start, arrays[a].length, static_cast<float>(a));
        for (std::size_t a = 0; a < 4; ++a) {
            EXPECT_TRUE(std::all_of(arrays[a].start, arrays[a].start + arrays[a].length,
                                    [&](float v) { return v == static_cast<float>(a); }))
                << "array " << a;
        }
        EXPECT_TRUE(std::all_of(block.data(), block.data() + size.floats(),
                                [](float v) { return v >= 0 && v <= 3; }))
            << "every float of the block belongs to an array";
        EXPECT_TRUE(block.guards_intact()) << "an array runs past the block";
    }
}

TEST(PlannedScore, IsGroupScoreOnRandomTables)
{
    // Group runs of one to six rows with set flags 0 and 1 in any order, one
    // to five columns; values mostly positive, with zeros of both signs,
    // negatives, infinities, NaNs and denormals among them, in the scale row
    // too, and ties.
    const float palette[] = {0.0f, -0.0f, -1.0f, inf, -inf, nan, 0x1p-149f, 1.0f, 2.0f, 3.0f};
    std::mt19937 generator(20240611u);
    auto below = [&](int limit) { return velmora_test::below(generator, limit); };
    auto value = [&] {
        return below(4) == 0 ? palette[below(10)] : static_cast<float>(1 + below(40)) * 0.37f;
    };
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::int32_t> groups, flags;
        const int runs = 1 + below(4);
        for (int run = 0; run < runs; ++run) {
            const int length = 1 + below(6);
            for (int r = 0; r < length; ++r) {
                groups.push_back(run);
                flags.push_back(below(2));
            }
        }
        const int columns = 1 + below(5);
        std::vector<std::vector<float>> rows(groups.size() + 1, std::vector<float>(columns));
        for (auto &row : rows)
            for (float &v : row)
                v = value();
        SCOPED_TRACE(testing::Message() << "round " << round);
        Table table(rows, groups, flags);
        expect_planned_score(table, table.score(0));
        if (HasFailure())
            break;
    }
}

TEST(ScorePlan, SizesArePairsListsAndTheirFloats)
{
    struct Case {
        const char *name;
        std::vector<std::int32_t> groups;
        std::vector<std::int32_t> flags;
        std::int32_t columns;
        bool fits;
        std::int64_t between_pairs, pairs, lists, regions;
    } cases[] = {
        {"three pairs", {1, 1, 2, 2, 3, 3}, {0, 1, 1, 0, 0, 1}, 6, true, 3, 3, 6, 36},
        // Two set-0 rows with a list each; two set-1 rows with two each.
        {"a run of two and two", {4, 4, 4, 4}, {0, 0, 1, 1}, 3, true, 4, 5, 6, 30},
        {"set 1 only", {1, 1, 1}, {1, 1, 1}, 2, true, 0, 3, 3, 12},
        {"set 0 only: nothing to compare", {1, 1}, {0, 0}, 5, true, 0, 0, 0, 0},
        {"single-row runs", {1, 2, 1}, {0, 1, 1}, 4, true, 0, 0, 0, 0},
        {"no rows", {}, {}, 3, true, 0, 0, 0, 0},
        // 2 * 10000 floats are 80 kB.
        {"too many columns", {1, 1}, {0, 1}, 10000, false, 0, 0, 0, 0},
        {"too many rows in a run", std::vector<std::int32_t>(200, 1),
         std::vector<std::int32_t>(200, 1), 1, false, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = static_cast<std::int32_t>(c.groups.size());
        const velmora::ScoreTable table{nullptr, rows, c.columns, c.groups.data(), c.flags.data()};
        const velmora::ScorePlanSize size = velmora::score_plan_size(table);
        EXPECT_EQ(size.fits, c.fits);
        EXPECT_EQ(size.between_pairs, c.between_pairs);
        EXPECT_EQ(size.pairs, c.pairs);
        EXPECT_EQ(size.lists, c.lists);
        EXPECT_EQ(size.regions, c.regions);
    }
}

} // namespace
