// Multiple-testing adjustment of p-values: the methods of R's p.adjust,
// computed as R computes them, operation for operation wherever the order
// of operations decides the last bit, so that the results agree with R's
// to within a few units in the last place. Hommel's method takes
// O(n log n) steps instead of the O(n^2) of R's loop.
#ifndef KESTRUNE_VELMORA_STATS_P_ADJUST_HPP
#define KESTRUNE_VELMORA_STATS_P_ADJUST_HPP

#include <cstddef>
#include <cstdint>

namespace velmora {

enum class AdjustMethod { holm, hochberg, hommel, bonferroni, bh, by, none };

// The method that `name` (`length` bytes) names, spelt as R's p.adjust
// spells it: "holm", "hochberg", "hommel", "bonferroni", "BH" or its alias
// "fdr", "BY", "none". False when it names none of them.
bool adjust_method_named(const char *name, std::size_t length, AdjustMethod &method);

// A p-value and its index in the input, for sorting.
struct RankedP {
    double value;
    std::int32_t index;
};

// Working storage of adjust_p_values() for `count` p-values. Every method
// but bonferroni and none needs `ranked`; Hommel's method also `indices`
// and `values`, which the others leave alone (they may be null then).
struct AdjustScratch {
    RankedP *ranked;       // count entries
    std::int32_t *indices; // count indices (Hommel)
    double *values;        // hommel_scratch_values(count) doubles (Hommel)
};

inline bool needs_hommel_scratch(AdjustMethod method)
{
    return method == AdjustMethod::hommel;
}

inline std::int64_t hommel_scratch_values(std::int32_t count)
{
    return 2 * std::int64_t{count} + 1;
}

// Adjusts p[0 .. count - 1], each in [0, 1], into adjusted[0 .. count - 1],
// in the same order. The number of tests is `count`. As in R, fewer than
// two p-values are returned as they are, and Hommel's method for two is
// Hochberg's.
void adjust_p_values(AdjustMethod method, const double *p, std::int32_t count, double *adjusted,
                     const AdjustScratch &scratch);

} // namespace velmora

#endif
