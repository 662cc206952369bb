// The subs: their names and usage strings, and the functions that read each
// sub's arguments, check them and run the core. Called between the ENTER
// and LEAVE of the sub's entry, with the arguments held (see scratch.hpp for
// the rule that every one of these functions keeps: it may die at any point).
#ifndef KESTRUNE_VELMORA_BINDING_CALLS_HPP
#define KESTRUNE_VELMORA_BINDING_CALLS_HPP

#include <cstdint>

#define PERL_NO_GET_CONTEXT
#include "EXTERN.h"
#include "perl.h"
#include "XSUB.h"

namespace velmora_binding {

constexpr const char velmora_name[] = "Kestrune::Velmora::velmora";
constexpr const char velmora_usage[] = "pcache, pcounts, n, pthresh";
constexpr const char velmora_v2_name[] = "Kestrune::Velmora::velmora_v2";
constexpr const char velmora_v2_usage[] = "pcache, ptable, n, h, count, pgroup, pset, debug";
constexpr const char velmora_medians_name[] = "Kestrune::Velmora::velmora_medians";
constexpr const char velmora_medians_usage[] = "pcache, pcounts, n";
constexpr const char velmora_v2_scores_name[] = "Kestrune::Velmora::velmora_v2_scores";
constexpr const char velmora_v2_scores_usage[] = "pcache, ptable, n, h, count, pgroup, pset";
constexpr const char seed_rand_name[] = "Kestrune::Velmora::seed_rand";
constexpr const char seed_rand_usage[] = "seed";

// velmora: velmora::resample_count.
std::int32_t call_velmora(pTHX_ SV *pcache, SV *pcounts, SV *n, SV *pthresh);

// velmora_v2: velmora::permutation_begin, permutation_run, permutation_end.
std::int32_t call_velmora_v2(pTHX_ SV *pcache, SV *ptable, SV *n, SV *h, SV *count, SV *pgroup,
                             SV *pset, SV *debug);

// velmora_medians: velmora::resample_medians; a new array of the medians.
AV *call_velmora_medians(pTHX_ SV *pcache, SV *pcounts, SV *n);

// velmora_v2_scores: velmora::permutation_begin and permutation_run; a new
// array of the scores, and the observed score.
AV *call_velmora_v2_scores(pTHX_ SV *pcache, SV *ptable, SV *n, SV *h, SV *count, SV *pgroup,
                           SV *pset, float &observed);

// seed_rand: srand() of the seed, an integer from 0 to 4294967295.
void call_seed_rand(pTHX_ SV *seed);

} // namespace velmora_binding

#endif
