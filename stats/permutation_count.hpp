// Null-sample permutation test of the group difference score.
#ifndef KESTRUNE_VELMORA_STATS_PERMUTATION_COUNT_HPP
#define KESTRUNE_VELMORA_STATS_PERMUTATION_COUNT_HPP

#include <cstdint>

#include "group_score.hpp"

namespace velmora {

// A column's present measured entries (value >= 0.0f) in set 0 and in set 1.
struct PresentCounts {
    std::int32_t set0;
    std::int32_t set1;
};

// One cache cell: packed floats at bytes (any alignment), holding `samples`
// whole null samples of the cell's sample width.
struct CacheCellView {
    const unsigned char *bytes;
    std::int32_t samples;
};

// Cell [a][b] serves columns with a present entries in set 0 and b in set 1;
// its null samples are a + b + 1 floats wide, the last for the scale row.
inline std::int32_t sample_width(std::int32_t a, std::int32_t b)
{
    return a + b + 1;
}

// Only cells with a >= 1, b >= 1 and a + b <= n can be selected. They are
// stored as a triangle, row a after row a - 1, row a holding b = 1 .. n - a.
inline std::int64_t cache_cell_count(std::int32_t n)
{
    return n >= 2 ? std::int64_t{n} * (n - 1) / 2 : 0;
}

inline std::int64_t cache_cell_index(std::int32_t n, std::int32_t a, std::int32_t b)
{
    const std::int64_t rows_before = a - 1;
    return rows_before * n - rows_before * (rows_before + 1) / 2 + (b - 1);
}

// Present counts of each of the table's h columns, from its measured rows.
// set_flags must be 0 or 1.
void count_present(const float *const *rows, std::int32_t n, std::int32_t h,
                   const std::int32_t *set_flags, PresentCounts *present);

// A column is eligible (refilled each iteration) when it has present entries
// in both sets.
inline bool is_eligible(const PresentCounts &counts)
{
    return counts.set0 != 0 && counts.set1 != 0;
}

// The first eligible column whose cache cell holds no whole null sample, or
// -1 when every eligible column can draw.
std::int32_t first_column_without_sample(const PresentCounts *present, std::int32_t h,
                                         const CacheCellView *cells, std::int32_t n);

// The permutation test on a value table of n measured rows and a scale row
// (rows[0 .. n], h floats each, changed in place). `present` is what
// count_present() gave for the table as loaded and `cells` the triangle of
// cache cells; every cell an eligible column selects must hold a sample when
// count > 0. Returns how many of `count` refilled tables score at least as
// high as the observed one. With debug nonzero it traces to stdout.
std::int32_t permutation_count(float *const *rows, std::int32_t n, std::int32_t h,
                               const std::int32_t *group_ids, const std::int32_t *set_flags,
                               const PresentCounts *present, const CacheCellView *cells,
                               std::int32_t count, std::int32_t debug,
                               const ScoreScratch &scratch);

} // namespace velmora

#endif
