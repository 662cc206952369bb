// What a null-sample cache holds, for checking it once before a batch of
// permutation tests runs: per cell, its whole null samples and how many of
// their floats would mark a table entry absent.
#ifndef KESTRUNE_VELMORA_STATS_NULL_CACHE_HPP
#define KESTRUNE_VELMORA_STATS_NULL_CACHE_HPP

#include <cstddef>
#include <cstdint>

namespace velmora {

struct NullCellCounts {
    std::uint64_t samples;  // whole null samples
    std::uint64_t negative; // floats below 0, -inf included (-0.0 is not)
    std::uint64_t nan;      // NaN floats
};

// Counts cell [a][b] of `length` bytes: its whole null samples of a + b + 1
// floats, and among their floats (the scale values too) the negative and the
// NaN ones. Floats that fill no whole sample are not counted: no test draws
// them.
NullCellCounts count_null_cell(const unsigned char *bytes, std::size_t length, std::int32_t a,
                               std::int32_t b);

} // namespace velmora

#endif
