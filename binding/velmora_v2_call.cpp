#include <cstdint>

#include "../stats/group_score.hpp"
#include "../stats/permutation_count.hpp"
#include "calls.hpp"
#include "held_input.hpp"
#include "perl_input.hpp"

namespace velmora_binding {

std::int32_t call_velmora_v2(pTHX_ SV *pcache, SV *ptable, SV *n_arg, SV *h_arg, SV *count_arg,
                             SV *pgroup, SV *pset, SV *debug_arg)
{
    const char *const sub = velmora_v2_name;
    const std::int32_t n = read_count(aTHX_ n_arg, argument_name(sub, "n"));
    const std::int32_t h = read_count(aTHX_ h_arg, argument_name(sub, "h"));
    const std::int32_t count = read_count(aTHX_ count_arg, argument_name(sub, "count"));
    const std::int32_t debug = read_int32(aTHX_ debug_arg, argument_name(sub, "debug"));
    if (n == INT32_MAX) // n + 1 table rows must be countable in 32 bits
        croak_value(aTHX_ argument_name(sub, "n"), "is too large");

    // Group ids and set flags, one row at a time from both arrays.
    auto *group_ids = scratch_array<std::int32_t>(aTHX_ n, sub);
    auto *set_flags = scratch_array<std::int32_t>(aTHX_ n, sub);
    AV *groups = nullptr;
    AV *sets = nullptr;
    for (std::int32_t i = 0; i < n; ++i) {
        if (!groups)
            groups = read_argument_array(aTHX_ pgroup, argument_name(sub, "pgroup"));
        const ValueName group_name = element_name(sub, "pgroup", i);
        group_ids[i] = read_int32(aTHX_ fetch_element(aTHX_ groups, i, group_name), group_name);

        if (!sets)
            sets = read_argument_array(aTHX_ pset, argument_name(sub, "pset"));
        const ValueName set_name = element_name(sub, "pset", i);
        set_flags[i] = read_int32(aTHX_ fetch_element(aTHX_ sets, i, set_name), set_name);
        if (set_flags[i] != 0 && set_flags[i] != 1)
            croak_value(aTHX_ set_name, "is a set flag other than 0 or 1");
    }

    // The value table, row-major for scoring: row r, column k is ptable[k][r]
    // rounded to float, read column by column with the scale row last.
    const std::int32_t row_count = n + 1;
    auto *values = scratch_array<float>(aTHX_ std::int64_t{row_count} * h, sub);
    auto *rows = scratch_array<float *>(aTHX_ row_count, sub);
    for (std::int32_t r = 0; r < row_count; ++r)
        rows[r] = values + std::int64_t{r} * h;
    AV *table = nullptr;
    for (std::int32_t k = 0; k < h; ++k) {
        if (!table)
            table = read_argument_array(aTHX_ ptable, argument_name(sub, "ptable"));
        for (std::int32_t r = 0; r < row_count; ++r) {
            const ValueName entry_name = element_name(sub, "ptable", k, r);
            SV *entry = fetch_element(aTHX_ table, k, r, entry_name); // SvNV evaluates it twice
            rows[r][k] = static_cast<float>(SvNV(entry));
        }
    }

    // The triangle of cache cells a column can select, read in place.
    const std::int64_t cell_count = velmora::cache_cell_count(n);
    auto *cells = scratch_array<velmora::CacheCellView>(aTHX_ cell_count, sub);
    HeldCells &held = *hold_cells(aTHX_ cell_count, sub);
    AV *cache = nullptr;
    for (std::int32_t a = 1; a < n; ++a) {
        for (std::int32_t b = 1; b <= n - a; ++b) {
            if (!cache)
                cache = read_argument_array(aTHX_ pcache, argument_name(sub, "pcache"));
            const ValueName cell_name = element_name(sub, "pcache", a, b);
            SV *cell = fetch_element(aTHX_ cache, a, b, cell_name);
            STRLEN bytes = 0;
            const char *data = read_held_cell(aTHX_ held, cell, a, b, bytes);
            const STRLEN samples = bytes / sizeof(float) / velmora::sample_width(a, b);
            if (samples > static_cast<STRLEN>(INT32_MAX))
                croak_value(aTHX_ cell_name, "holds more than 2147483647 null samples");
            cells[velmora::cache_cell_index(n, a, b)] = velmora::CacheCellView{
                reinterpret_cast<const unsigned char *>(data), static_cast<std::int32_t>(samples)};
        }
    }

    check_held_cells(aTHX_ held, sub, "pcache");

    auto *present = scratch_array<velmora::PresentCounts>(aTHX_ h, sub);
    velmora::count_present(rows, n, h, set_flags, present);
    if (count > 0) {
        const std::int32_t column = velmora::first_column_without_sample(present, h, cells, n);
        if (column >= 0)
            Perl_croak(aTHX_ "%s: pcache[%d][%d] holds no whole null sample of %d floats, "
                             "but column %d of ptable draws from it",
                       sub, present[column].set0, present[column].set1,
                       velmora::sample_width(present[column].set0, present[column].set1), column);
    }

    const std::int64_t diff_capacity = velmora::score_diff_capacity(group_ids, n, h);
    const std::int64_t median_capacity = velmora::score_median_capacity(n);
    const velmora::ScoreScratch scratch{
        scratch_array<float>(aTHX_ diff_capacity, sub),
        scratch_array<float>(aTHX_ diff_capacity, sub),
        scratch_array<float>(aTHX_ median_capacity, sub),
        scratch_array<float>(aTHX_ median_capacity, sub),
    };
    return velmora::permutation_count(rows, n, h, group_ids, set_flags, present, cells, count,
                                      debug, scratch);
}

} // namespace velmora_binding
