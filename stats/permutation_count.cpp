#include "permutation_count.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "trace.hpp"

namespace velmora {

namespace {

// Present means >= 0.0f on the stored float: -0.0 and +inf are present;
// negative values, -inf and NaN are not.
inline bool is_present(float value)
{
    return value >= 0.0f;
}

} // namespace

void count_present(const float *const *rows, std::int32_t n, std::int32_t h,
                   const std::int32_t *set_flags, PresentCounts *present)
{
    for (std::int32_t k = 0; k < h; ++k)
        present[k] = PresentCounts{0, 0};
    for (std::int32_t r = 0; r < n; ++r) {
        const float *row = rows[r];
        const bool in_set1 = set_flags[r] != 0;
        for (std::int32_t k = 0; k < h; ++k) {
            if (is_present(row[k]))
                ++(in_set1 ? present[k].set1 : present[k].set0);
        }
    }
}

std::int32_t first_column_without_sample(const PresentCounts *present, std::int32_t h,
                                         const CacheCellView *cells, std::int32_t n)
{
    for (std::int32_t k = 0; k < h; ++k) {
        if (is_eligible(present[k]) &&
            cells[cache_cell_index(n, present[k].set0, present[k].set1)].samples < 1)
            return k;
    }
    return -1;
}

std::int32_t permutation_count(float *const *rows, std::int32_t n, std::int32_t h,
                               const std::int32_t *group_ids, const std::int32_t *set_flags,
                               const PresentCounts *present, const CacheCellView *cells,
                               std::int32_t count, std::int32_t debug,
                               const ScoreScratch &scratch)
{
    const ScoreTable table{rows, n, h, group_ids, set_flags};

    if (debug) {
        std::printf("count = %d\n", count);
        flush_stdout();
    }
    const float observed = group_score(table, debug, scratch);

    std::int32_t reached = 0;
    for (std::int32_t iteration = 0; iteration < count; ++iteration) {
        for (std::int32_t k = 0; k < h; ++k) {
            if (!is_eligible(present[k]))
                continue;
            const std::int32_t a = present[k].set0;
            const std::int32_t b = present[k].set1;
            const CacheCellView &cell = cells[cache_cell_index(n, a, b)];
            const unsigned pick = static_cast<unsigned>(std::rand()) %
                                  static_cast<unsigned>(cell.samples);
            // Entries still present take the sample's floats in row order, the
            // scale row last; bytes are copied as they are, NaN payloads too.
            const unsigned char *next =
                cell.bytes + std::size_t{pick} * std::size_t(sample_width(a, b)) * sizeof(float);
            for (std::int32_t r = 0; r <= n; ++r) {
                float *entry = rows[r] + k;
                if (is_present(*entry)) {
                    std::memcpy(entry, next, sizeof(float));
                    next += sizeof(float);
                }
            }
        }
        if (group_score(table, 0, scratch) >= observed)
            ++reached;
    }

    if (debug) {
        std::printf("over = %d\n", reached);
        flush_stdout();
    }
    return reached;
}

} // namespace velmora
