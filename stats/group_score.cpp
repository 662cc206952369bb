#include "group_score.hpp"

#include <cmath>
#include <cstdio>

#include "ordering.hpp"
#include "trace.hpp"

namespace velmora {

ScoreScratchSize score_scratch_size(const ScoreTable &table)
{
    const std::int32_t *groups = table.group_ids;
    std::int32_t longest = table.rows > 0 ? 1 : 0;
    std::int32_t run = 1;
    for (std::int32_t r = 1; r < table.rows; ++r) {
        run = groups[r] == groups[r - 1] ? run + 1 : 1;
        if (run > longest)
            longest = run;
    }
    const std::int64_t diffs = std::int64_t{longest > 0 ? longest - 1 : 0} * table.columns;
    return ScoreScratchSize{diffs > 0 ? diffs : 1, table.rows > 0 ? table.rows : 1};
}

ScoreScratch score_scratch_in(float *block, const ScoreScratchSize &size)
{
    float *rdiffs = block;
    float *cdiffs = rdiffs + size.diffs;
    float *rmeds = cdiffs + size.diffs;
    float *cmeds = rmeds + size.medians;
    return ScoreScratch{rdiffs, cdiffs, rmeds, cmeds};
}

namespace {

// Differences of row p against partner j, column by column: each column where
// both values are strictly positive contributes (minuend - subtrahend) / scale,
// rounded to float. Between-set pairs trace each difference as it is recorded.
//
// Untraced, every column's quotient is stored at the next free slot and the
// count moves on only where both values are positive: whether a column counts
// depends on the data, and a branch on it is mispredicted often enough to
// cost more than the quotients of the columns that do not count. The slot
// written is never past the columns visited so far for the row, and a row
// visits at most (run length - 1) * columns columns, within the capacity.
std::int32_t record_differences(const float *minuend, const float *subtrahend,
                                const float *p_row, const float *j_row, const float *scale,
                                std::int32_t columns, float *out, bool trace_between,
                                std::int32_t p, std::int32_t j)
{
    std::int32_t recorded = 0;
    if (!trace_between) {
        for (std::int32_t i = 0; i < columns; ++i) {
            const bool both_positive = (j_row[i] > 0.0f) & (p_row[i] > 0.0f);
            const double difference = double{minuend[i]} - double{subtrahend[i]};
            out[recorded] = static_cast<float>(difference / double{scale[i]});
            recorded += both_positive;
        }
        return recorded;
    }
    for (std::int32_t i = 0; i < columns; ++i) {
        if (!(j_row[i] > 0.0f && p_row[i] > 0.0f))
            continue;
        const double difference = double{minuend[i]} - double{subtrahend[i]};
        const float stored = static_cast<float>(difference / double{scale[i]});
        out[recorded++] = stored;
        std::printf("rd %d %d %d = %f\n", p, j, i, double{stored});
    }
    return recorded;
}

} // namespace

float group_score(const ScoreTable &table, std::int32_t trace, const ScoreScratch &scratch)
{
    const std::int32_t rows = table.rows;
    const std::int32_t columns = table.columns;
    const float *const *values = table.values;
    const float *scale = values[rows];
    const std::int32_t *groups = table.group_ids;
    const std::int32_t *flags = table.set_flags;

    std::int32_t rmed_count = 0;
    std::int32_t cmed_count = 0;
    std::int32_t run_start = 0;
    for (std::int32_t p = 0; p < rows; ++p) {
        if (p > 0 && groups[p] != groups[p - 1])
            run_start = p;
        std::int32_t rdiff_count = 0;
        std::int32_t cdiff_count = 0;
        for (std::int32_t j = run_start; j < rows && groups[j] == groups[p]; ++j) {
            if (j == p)
                continue;
            if (flags[p] != flags[j]) {
                // Always the set-0 row minus the set-1 row (for flags 0 and 1),
                // so both rows of the pair record the same difference.
                const float *minuend = flags[j] != 0 ? values[p] : values[j];
                const float *subtrahend = flags[j] != 0 ? values[j] : values[p];
                rdiff_count +=
                    record_differences(minuend, subtrahend, values[p], values[j], scale, columns,
                                       scratch.rdiffs + rdiff_count, trace != 0, p, j);
            } else if (flags[p] != 0) {
                cdiff_count +=
                    record_differences(values[p], values[j], values[p], values[j], scale, columns,
                                       scratch.cdiffs + cdiff_count, false, p, j);
            }
            // Two rows of set 0 compare nothing.
        }
        if (rdiff_count > 0) {
            sort_desc(scratch.rdiffs, rdiff_count);
            const float median = static_cast<float>(median_of_sorted(scratch.rdiffs, rdiff_count));
            scratch.rmeds[rmed_count++] = median;
            if (trace) {
                // The trace's labels ("posortowane:" is "sorted", "mediana"
                // "median") are fixed text that scripts read: keep them as
                // they are, like every byte of the trace.
                std::puts("posortowane:");
                for (std::int32_t d = 0; d < rdiff_count; ++d)
                    std::printf("%3.3f\n", double{scratch.rdiffs[d]});
                std::printf("mediana = %f\n", double{median});
            }
        }
        if (cdiff_count > 0) {
            sort_desc(scratch.cdiffs, cdiff_count);
            scratch.cmeds[cmed_count++] =
                static_cast<float>(median_of_sorted(scratch.cdiffs, cdiff_count));
        }
    }

    if (trace) {
        std::printf("rdiffs:\t");
        for (std::int32_t m = 0; m < rmed_count; ++m)
            std::printf("%3.3f\t", double{scratch.rmeds[m]});
        std::printf("\ncdiffs:\t");
        for (std::int32_t m = 0; m < cmed_count; ++m)
            std::printf("%3.3f\t", double{scratch.cmeds[m]});
    }

    float rmed = 0.0f;
    if (rmed_count > 0) {
        sort_desc(scratch.rmeds, rmed_count);
        rmed = static_cast<float>(median_of_sorted(scratch.rmeds, rmed_count));
    }

    // Largest magnitude among the row medians on the other side of zero from
    // rmed. The product of two floats is exact in double, so the sign test is
    // exact; a NaN never passes it.
    float rmad = 0.0f;
    for (std::int32_t m = 0; m < rmed_count; ++m) {
        const float r = scratch.rmeds[m];
        if (double{r} * double{rmed} < 0.0 && std::fabs(r) > rmad)
            rmad = std::fabs(r);
    }

    double cmad = 0.0;
    if (cmed_count > 0) {
        for (std::int32_t m = 0; m < cmed_count; ++m)
            scratch.cmeds[m] = std::fabs(scratch.cmeds[m]); // clears the sign bit, NaN included
        sort_desc(scratch.cmeds, cmed_count);
        cmad = median_of_sorted(scratch.cmeds, cmed_count);
    }

    const double score = (std::fabs(double{rmed}) - double{rmad}) - cmad;
    if (trace) {
        std::printf("\nrmed = %3.3f rmad = %3.3f cmad = %3.3f score = %3.3f\n", double{rmed},
                    double{rmad}, cmad, score);
        flush_stdout();
    }
    return static_cast<float>(score);
}

} // namespace velmora
