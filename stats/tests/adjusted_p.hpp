// adjust_p_values() over std::vector, for the core's tests and the fuzzer.
#ifndef KESTRUNE_VELMORA_STATS_TESTS_ADJUSTED_P_HPP
#define KESTRUNE_VELMORA_STATS_TESTS_ADJUSTED_P_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include "p_adjust.hpp"

namespace velmora_test {

// The adjusted p-values for a family of `tests`, in working storage of
// exactly the sizes adjust_scratch_size() asks for, each its own block (so
// that a sanitizer sees any access past one), and null where it asks for
// none.
inline std::vector<double> adjusted_p(velmora::AdjustMethod method, const std::vector<double> &p,
                                      std::int32_t tests)
{
    const auto count = static_cast<std::int32_t>(p.size());
    const velmora::AdjustScratchSize size = velmora::adjust_scratch_size(method, count, tests);
    std::vector<velmora::RankedP> ranked(static_cast<std::size_t>(size.ranked));
    std::vector<std::int32_t> indices(static_cast<std::size_t>(size.indices));
    std::vector<double> values(static_cast<std::size_t>(size.values));
    std::vector<double> result(p.size());
    velmora::adjust_p_values(method, p.data(), count, tests, result.data(),
                             velmora::AdjustScratch{size.ranked ? ranked.data() : nullptr,
                                                    size.indices ? indices.data() : nullptr,
                                                    size.values ? values.data() : nullptr});
    return result;
}

} // namespace velmora_test

#endif
