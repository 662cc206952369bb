// Median resampling count: how often the median of a random resample of a
// grid of cached values exceeds a threshold in magnitude.
#ifndef KESTRUNE_VELMORA_STATS_RESAMPLE_COUNT_HPP
#define KESTRUNE_VELMORA_STATS_RESAMPLE_COUNT_HPP

#include <cstdint>

namespace velmora {

// A grid of side x side cells in column-major order: cell (r, c) is entry
// c * side + r. Cell i holds value_counts[i] packed floats starting at
// cell_data[i] (any alignment) and is drawn from draw_counts[i] times per
// iteration.
struct ResampleGrid {
    std::int32_t side;
    const std::int32_t *draw_counts;
    const unsigned char *const *cell_data;
    const std::int32_t *value_counts;
};

// Sum of the grid's draw counts, in 64 bits so that callers can check that
// it fits the 32-bit total that the resampling works with.
std::int64_t draw_total(const ResampleGrid &grid);

// Each iteration draws, cell by cell in column-major order, each cell's draw
// count of values with rand() % value_count, sorts the draws descending and
// takes their median (0 when the total is 0). `drawn` is scratch space for
// draw_total() floats, which must fit an int32_t; every cell with a positive
// draw count must hold at least one value.

// How many of `iterations` medians have |median| > threshold (threshold is
// expected to be non-negative).
std::int32_t resample_count(const ResampleGrid &grid, std::int32_t iterations, float threshold,
                            float *drawn);

// The medians of `iterations` iterations, into medians[0 .. iterations - 1],
// with exactly the draws resample_count() makes.
void resample_medians(const ResampleGrid &grid, std::int32_t iterations, float *drawn,
                      double *medians);

} // namespace velmora

#endif
