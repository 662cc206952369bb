// Median resampling count: how often the median of a random resample of a
// grid of cached values exceeds a threshold in magnitude.
#ifndef KESTRUNE_VELMORA_STATS_RESAMPLE_COUNT_HPP
#define KESTRUNE_VELMORA_STATS_RESAMPLE_COUNT_HPP

#include <cstdint>

namespace velmora {

// A grid of k x k cells in column-major order: cell (r, c) is entry c * k + r.
// Cell i holds value_counts[i] packed floats starting at cell_data[i] (any
// alignment) and is drawn from draw_counts[i] times per iteration.
struct ResampleGrid {
    std::int32_t k;
    const std::int32_t *draw_counts;
    const unsigned char *const *cell_data;
    const std::int32_t *value_counts;
};

// Sum of the grid's draw counts, in 64 bits so that callers can check that
// it fits the 32-bit total that resample_count works with.
std::int64_t draw_total(const ResampleGrid &grid);

// Runs n iterations. Each draws, cell by cell in column-major order, each
// cell's draw count of values with rand() % value_count, sorts the draws
// descending and counts the iteration when |median| > threshold (threshold
// is expected to be non-negative). drawn is scratch space for draw_total()
// floats, which must fit an int32_t; every cell with a positive draw count
// must hold at least one value. A total of 0 counts nothing.
std::int32_t resample_count(const ResampleGrid &grid, std::int32_t n, float threshold,
                            float *drawn);

} // namespace velmora

#endif
