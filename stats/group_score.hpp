// Group difference score of a value table.
//
// The table has `rows` measured rows and one scale row (the last), `columns`
// floats each. Rows pair within group runs (maximal runs of equal
// consecutive group ids). A pair with different set flags gives between-set
// differences, a pair with the same nonzero flag within-set differences,
// each divided by the scale row. The score is |rmed| - rmad - cmad, from the
// per-row medians.
#ifndef KESTRUNE_VELMORA_STATS_GROUP_SCORE_HPP
#define KESTRUNE_VELMORA_STATS_GROUP_SCORE_HPP

#include <cstdint>

namespace velmora {

// The view of a value table: rows + 1 row pointers (the scale row last),
// each to `columns` floats, and the group id and set flag of each measured
// row. group_score only reads the values; the permutation test refills them
// in place, which is why they are not const.
struct ScoreTable {
    float *const *values;
    std::int32_t rows;
    std::int32_t columns;
    const std::int32_t *group_ids;
    const std::int32_t *set_flags;
};

// Caller-owned working arrays of group_score. They are plain scratch:
// nothing is kept in them from one call to the next, so one set serves every
// call on a table, and group_score may write any entry within their sizes.
struct ScoreScratch {
    float *rdiffs; // ScoreScratchSize::diffs floats
    float *cdiffs; // ScoreScratchSize::diffs floats
    float *rmeds;  // ScoreScratchSize::medians floats
    float *cmeds;  // ScoreScratchSize::medians floats
};

// The sizes of a table's scratch arrays: the most differences one row can
// record of each kind, (longest group run - 1) * columns, and one median of
// each kind per row. Both are at least 1, so that every array exists.
struct ScoreScratchSize {
    std::int64_t diffs;
    std::int64_t medians;

    // All four arrays together.
    std::int64_t floats() const { return 2 * diffs + 2 * medians; }
};

ScoreScratchSize score_scratch_size(const ScoreTable &table);

// The four arrays laid out one after the other in `block`, which holds
// size.floats() floats.
ScoreScratch score_scratch_in(float *block, const ScoreScratchSize &size);

// The score, rounded to float. With trace nonzero it writes the per-row
// between-set differences, the row medians and the summary line to stdout
// and then calls flush_stdout() once.
float group_score(const ScoreTable &table, std::int32_t trace, const ScoreScratch &scratch);

} // namespace velmora

#endif
