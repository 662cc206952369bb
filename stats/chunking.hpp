// Splitting a run of iterations into chunks of about equal work, so that a
// caller can do something between chunks (Perl delivers its signals there)
// a few milliseconds apart, whatever the size of one iteration.
#ifndef KESTRUNE_VELMORA_STATS_CHUNKING_HPP
#define KESTRUNE_VELMORA_STATS_CHUNKING_HPP

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "permutation_count.hpp"
#include "resample_count.hpp"

namespace velmora {

// Iterations per chunk for iterations that each cost about
// `work_per_iteration` units (one unit: a draw, a comparison or an entry
// visited, a few nanoseconds), so that a chunk takes a few milliseconds.
inline std::int32_t iterations_per_chunk(double work_per_iteration)
{
    constexpr double work_per_chunk = 1 << 18;
    const double chunk = work_per_chunk / std::max(work_per_iteration, 1.0);
    return chunk >= INT32_MAX ? INT32_MAX : std::max(static_cast<std::int32_t>(chunk), 1);
}

// A resample draws every value, sorts them, and visits every cell.
inline std::int32_t resample_chunk(const ResampleGrid &grid)
{
    const auto total = static_cast<double>(draw_total(grid));
    return iterations_per_chunk(total * std::log2(total + 2) +
                                static_cast<double>(grid.side) * grid.side);
}

// A permutation refills the table and scores it: every pair of rows in a
// group run compares its columns, and each row sorts its differences.
inline std::int32_t permutation_chunk(const PermutationTest &test)
{
    const ScoreTable &table = test.table;
    const auto diffs = static_cast<double>(score_scratch_size(table).diffs);
    return iterations_per_chunk(table.rows * diffs * std::log2(diffs + 2) +
                                (table.rows + 1.0) * table.columns);
}

} // namespace velmora

#endif
