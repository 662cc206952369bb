// The perl-free half of running a call's iterations in chunks (the loop
// itself is binding/iteration_loop.hpp): how many iterations make a chunk,
// and the checksum that tells whether a cell read in place was rewritten
// while Perl's signal handlers ran between two chunks. Kept free of perl.h
// so that the benchmark (bench/floor.cpp) times the very chunks and
// checksums the binding runs.
#ifndef KESTRUNE_VELMORA_BINDING_BETWEEN_CHUNKS_HPP
#define KESTRUNE_VELMORA_BINDING_BETWEEN_CHUNKS_HPP

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../stats/permutation_count.hpp"
#include "../stats/resample_count.hpp"

namespace velmora_binding {

// Iterations per chunk for iterations that each cost about
// `work_per_iteration` units (one unit: a draw, a comparison or an entry
// visited, a few nanoseconds), so that a chunk takes a few milliseconds and
// a pending signal waits no longer than that: from 1 to 2^18 iterations.
// Never less than one, even when one iteration is more than a chunk's work:
// a chunk of none would never end the loop.
inline std::int32_t iterations_per_chunk(double work_per_iteration)
{
    constexpr double work_per_chunk = 1 << 18;
    const double chunk = work_per_chunk / std::max(work_per_iteration, 1.0);
    return std::max(static_cast<std::int32_t>(chunk), 1);
}

// The work of one resample: it draws every value, sorts them, and visits
// every cell.
inline double resample_work(const velmora::ResampleGrid &grid)
{
    const auto total = static_cast<double>(velmora::draw_total(grid));
    return total * std::log2(total + 2) + static_cast<double>(grid.side) * grid.side;
}

// The work of one permutation: it refills the table and scores it; every
// pair of rows in a group run compares its columns, and each row sorts its
// differences.
inline double permutation_work(const velmora::PermutationTest &test)
{
    const velmora::ScoreTable &table = test.table;
    const auto diffs = static_cast<double>(velmora::score_scratch_size(table).diffs);
    return table.rows * diffs * std::log2(diffs + 2) + (table.rows + 1.0) * table.columns;
}

// A 64-bit checksum of `length` bytes. Each 8-byte word goes through a step
// that is one-to-one in the running state and in the word, so any change
// confined to one word always changes the result; the rotation carries the
// high bits of every word down, so that changes in several words (two sign
// bits, say) do not cancel out. Bytes are read with memcpy: cells have any
// alignment.
inline std::uint64_t checksum(const unsigned char *bytes, std::size_t length)
{
    constexpr std::uint64_t odd_multiplier = 0x9E3779B97F4A7C15u;
    std::uint64_t state = length;
    const auto step = [&](std::uint64_t word) {
        state = (state ^ word) * odd_multiplier;
        state = state << 29 | state >> 35;
    };
    std::size_t at = 0;
    for (; length - at >= sizeof(std::uint64_t); at += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, bytes + at, sizeof word);
        step(word);
    }
    if (at < length) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + at, length - at);
        step(word);
    }
    return state;
}

} // namespace velmora_binding

#endif
