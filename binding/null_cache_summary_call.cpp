#include <cstdint>

#include "../stats/null_cache.hpp"
#include "../stats/permutation_count.hpp"
#include "calls.hpp"
#include "perl_input.hpp"
#include "scratch.hpp"

namespace velmora_binding {

namespace {

SV *counts_hash(pTHX_ const velmora::NullCellCounts &counts)
{
    HV *hash = newHV();
    hv_stores(hash, "samples", newSVuv(static_cast<UV>(counts.samples)));
    hv_stores(hash, "negative", newSVuv(static_cast<UV>(counts.negative)));
    hv_stores(hash, "nan", newSVuv(static_cast<UV>(counts.nan)));
    return newRV_noinc(reinterpret_cast<SV *>(hash));
}

} // namespace

AV *call_null_cache_summary(pTHX_ SV *pcache_arg, SV *n)
{
    const char *const sub = null_cache_summary_sub.name;
    const std::int32_t rows = read_count(aTHX_ n, argument_name(sub, "n"));

    // The cells that velmora_v2 reads for n rows, in its order; each is
    // counted as soon as it is read, so no Perl code runs while its bytes
    // are in use.
    const std::int64_t cell_count = velmora::cache_cell_count(rows);
    auto *counts = scratch_array<velmora::NullCellCounts>(aTHX_ cell_count, sub);
    ArrayArgument pcache = array_argument(pcache_arg, sub, "pcache");
    for (std::int32_t a = 1; a < rows; ++a) {
        for (std::int32_t b = 1; b <= rows - a; ++b) {
            SV *cell = fetch_element(aTHX_ array_of(aTHX_ pcache), a, b,
                                     element_name(sub, "pcache", a, b));
            STRLEN bytes = 0;
            const char *data = SvPV(cell, bytes);
            counts[velmora::cache_cell_index(rows, a, b)] =
                velmora::count_null_cell(reinterpret_cast<const unsigned char *>(data), bytes, a, b);
        }
    }

    // [a][b] as in pcache; [0] and [a][0] stay undef.
    AV *summary = newAV();
    for (std::int32_t a = 1; a < rows; ++a) {
        AV *row = newAV();
        for (std::int32_t b = 1; b <= rows - a; ++b)
            av_store(row, b, counts_hash(aTHX_ counts[velmora::cache_cell_index(rows, a, b)]));
        av_store(summary, a, newRV_noinc(reinterpret_cast<SV *>(row)));
    }
    return summary;
}

} // namespace velmora_binding
