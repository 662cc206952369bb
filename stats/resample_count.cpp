#include "resample_count.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ordering.hpp"

namespace velmora {

std::int64_t draw_total(const ResampleGrid &grid)
{
    const std::int64_t cells = std::int64_t{grid.k} * grid.k;
    std::int64_t total = 0;
    for (std::int64_t i = 0; i < cells; ++i)
        total += grid.draw_counts[i];
    return total;
}

std::int32_t resample_count(const ResampleGrid &grid, std::int32_t n, float threshold,
                            float *drawn)
{
    const std::int32_t total = static_cast<std::int32_t>(draw_total(grid));
    if (total == 0)
        return 0; // nothing to take a median of: the empty median is 0, never > threshold

    const std::int64_t cells = std::int64_t{grid.k} * grid.k;
    const double limit = threshold;
    std::int32_t exceeded = 0;
    for (std::int32_t iteration = 0; iteration < n; ++iteration) {
        float *out = drawn;
        for (std::int64_t cell = 0; cell < cells; ++cell) {
            const std::int32_t draws = grid.draw_counts[cell];
            const unsigned char *values = grid.cell_data[cell];
            const unsigned values_held = static_cast<unsigned>(grid.value_counts[cell]);
            for (std::int32_t d = 0; d < draws; ++d) {
                const unsigned pick = static_cast<unsigned>(std::rand()) % values_held;
                std::memcpy(out++, values + std::size_t{pick} * sizeof(float), sizeof(float));
            }
        }
        sort_desc(drawn, total);
        if (std::fabs(median_of_sorted(drawn, total)) > limit)
            ++exceeded;
    }
    return exceeded;
}

} // namespace velmora
