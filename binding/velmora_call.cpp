#include <cmath>
#include <cstdint>

#include "../stats/resample_count.hpp"
#include "calls.hpp"
#include "held_input.hpp"
#include "perl_input.hpp"

namespace velmora_binding {

namespace {

// k * k cells must be countable in 32 bits.
constexpr SSize_t largest_grid_side = 46340;

} // namespace

std::int32_t call_velmora(pTHX_ SV *pcache, SV *pcounts, SV *n_arg, SV *pthresh)
{
    const char *const sub = velmora_name;
    const std::int32_t n = read_count(aTHX_ n_arg, argument_name(sub, "n"));

    AV *counts = read_argument_array(aTHX_ pcounts, argument_name(sub, "pcounts"));
    const SSize_t side = av_len(counts) + 1;
    if (side > largest_grid_side)
        Perl_croak(aTHX_ "%s: pcounts has %" IVdf " rows; at most %" IVdf " are supported", sub,
                   static_cast<IV>(side), static_cast<IV>(largest_grid_side));
    const std::int32_t k = static_cast<std::int32_t>(side);
    const std::int64_t cells = std::int64_t{k} * k;
    auto *draw_counts = scratch_array<std::int32_t>(aTHX_ cells, sub);
    auto *cell_data = scratch_array<const unsigned char *>(aTHX_ cells, sub);
    auto *value_counts = scratch_array<std::int32_t>(aTHX_ cells, sub);
    HeldCells &held = *hold_cells(aTHX_ cells, sub);

    const float threshold = static_cast<float>(std::fabs(SvNV(pthresh)));

    // Column by column, each cell's draw count and then its cache cell; the
    // cells' bytes stay in the Perl strings and are read in place.
    AV *cache = nullptr;
    std::int64_t total = 0;
    for (std::int32_t c = 0; c < k; ++c) {
        for (std::int32_t r = 0; r < k; ++r) {
            const std::int64_t cell = std::int64_t{c} * k + r;
            const ValueName count_name = element_name(sub, "pcounts", r, c);
            const std::int32_t draws =
                read_count(aTHX_ fetch_element(aTHX_ counts, r, c, count_name), count_name);

            if (!cache)
                cache = read_argument_array(aTHX_ pcache, argument_name(sub, "pcache"));
            const ValueName cache_name = element_name(sub, "pcache", r, c);
            SV *cache_cell = fetch_element(aTHX_ cache, r, c, cache_name);
            STRLEN bytes = 0;
            const char *data = read_held_cell(aTHX_ held, cache_cell, r, c, bytes);
            if (bytes / sizeof(float) > static_cast<STRLEN>(INT32_MAX))
                croak_value(aTHX_ cache_name, "holds more than 2147483647 values");
            const auto values = static_cast<std::int32_t>(bytes / sizeof(float));
            if (draws > 0 && values == 0)
                croak_value(aTHX_ cache_name, "holds no whole value but is drawn from");

            draw_counts[cell] = draws;
            cell_data[cell] = reinterpret_cast<const unsigned char *>(data);
            value_counts[cell] = values;
            total += draws;
            if (total > INT32_MAX)
                Perl_croak(aTHX_ "%s: the draw counts of pcounts add up to more than %d", sub,
                           INT32_MAX);
        }
    }

    check_held_cells(aTHX_ held, sub, "pcache");

    float *drawn = scratch_array<float>(aTHX_ total, sub);
    const velmora::ResampleGrid grid{k, draw_counts, cell_data, value_counts};
    return velmora::resample_count(grid, n, threshold, drawn);
}

} // namespace velmora_binding
