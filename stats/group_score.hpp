// Group difference score of a value table.
//
// The table has n measured rows and one scale row (row n), h columns each.
// Rows pair within group runs (maximal runs of equal consecutive group ids).
// A pair with different set flags gives between-set differences, a pair with
// the same nonzero flag within-set differences, each divided by the scale
// row. The score is |rmed| - rmad - cmad, from the per-row medians.
#ifndef KESTRUNE_VELMORA_STATS_GROUP_SCORE_HPP
#define KESTRUNE_VELMORA_STATS_GROUP_SCORE_HPP

#include <cstdint>

namespace velmora {

// Caller-owned working arrays of group_score; sizes from score_diff_capacity
// and score_median_capacity. They are plain scratch: nothing is kept in them
// from one call to the next, so one set serves every call on a table, and
// group_score may write any entry within those sizes.
struct ScoreScratch {
    float *rdiffs; // score_diff_capacity floats
    float *cdiffs; // score_diff_capacity floats
    float *rmeds;  // score_median_capacity floats
    float *cmeds;  // score_median_capacity floats
};

// The most differences one row can record of each kind: (longest group run
// - 1) * h. Formed in 64 bits; at least 1 so that the arrays always exist.
std::int64_t score_diff_capacity(const std::int32_t *group_ids, std::int32_t n, std::int32_t h);

// One median of each kind per row: n, at least 1.
std::int64_t score_median_capacity(std::int32_t n);

// The view of a value table that group_score reads: n + 1 row pointers, each
// to h floats, with the group id and set flag of each measured row.
struct ScoreTable {
    const float *const *rows;
    std::int32_t n;
    std::int32_t h;
    const std::int32_t *group_ids;
    const std::int32_t *set_flags;
};

// The score, rounded to float. With trace nonzero it writes the per-row
// between-set differences, the row medians and the summary line to stdout
// and then calls flush_stdout() once.
float group_score(const ScoreTable &table, std::int32_t trace, const ScoreScratch &scratch);

} // namespace velmora

#endif
