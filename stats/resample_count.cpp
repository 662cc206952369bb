#include "resample_count.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ordering.hpp"

namespace velmora {

std::int64_t draw_total(const ResampleGrid &grid)
{
    const std::int64_t cells = std::int64_t{grid.side} * grid.side;
    std::int64_t total = 0;
    for (std::int64_t i = 0; i < cells; ++i)
        total += grid.draw_counts[i];
    return total;
}

namespace {

// One resample: the draws of every cell into drawn[0 .. total - 1], sorted,
// and their median.
double resampled_median(const ResampleGrid &grid, std::int32_t total, float *drawn)
{
    // First every rand() call of the iteration, each number parked in the
    // slot that its value will take; then the values, cell by cell. rand()
    // takes a lock, and a locked instruction waits for all earlier loads:
    // fetching each value between two draws makes every cache miss on a
    // large grid hold up the next draw, while fetched together the misses
    // overlap. The draws, their order and the values are the same.
    for (std::int32_t d = 0; d < total; ++d) {
        const auto number = static_cast<std::uint32_t>(std::rand());
        std::memcpy(drawn + d, &number, sizeof number);
    }
    const std::int64_t cells = std::int64_t{grid.side} * grid.side;
    float *slot = drawn;
    for (std::int64_t cell = 0; cell < cells; ++cell) {
        const std::int32_t draws = grid.draw_counts[cell];
        const unsigned char *values = grid.cell_data[cell];
        const auto values_held = static_cast<std::uint32_t>(grid.value_counts[cell]);
        for (std::int32_t d = 0; d < draws; ++d, ++slot) {
            std::uint32_t number;
            std::memcpy(&number, slot, sizeof number);
            const std::uint32_t pick = number % values_held;
            std::memcpy(slot, values + std::size_t{pick} * sizeof(float), sizeof(float));
        }
    }
    sort_desc(drawn, total);
    return median_of_sorted(drawn, total);
}

} // namespace

std::int32_t resample_count(const ResampleGrid &grid, std::int32_t iterations, float threshold,
                            float *drawn)
{
    const auto total = static_cast<std::int32_t>(draw_total(grid));
    if (total == 0)
        return 0; // nothing to take a median of: the empty median is 0, never > threshold

    const double limit = threshold;
    std::int32_t exceeded = 0;
    for (std::int32_t iteration = 0; iteration < iterations; ++iteration) {
        if (std::fabs(resampled_median(grid, total, drawn)) > limit)
            ++exceeded;
    }
    return exceeded;
}

void resample_medians(const ResampleGrid &grid, std::int32_t iterations, float *drawn,
                      double *medians)
{
    const auto total = static_cast<std::int32_t>(draw_total(grid));
    for (std::int32_t iteration = 0; iteration < iterations; ++iteration)
        medians[iteration] = total == 0 ? 0.0 : resampled_median(grid, total, drawn);
}

} // namespace velmora
