// The argument reading of each sub: converts the Perl values in the order
// the computation defines, validates them, sets up the working storage on the
// save stack and runs the core. Called between ENTER and LEAVE.
#ifndef KESTRUNE_VELMORA_BINDING_CALLS_HPP
#define KESTRUNE_VELMORA_BINDING_CALLS_HPP

#include <cstdint>

#define PERL_NO_GET_CONTEXT
#include "EXTERN.h"
#include "perl.h"
#include "XSUB.h"

namespace velmora_binding {

constexpr const char velmora_name[] = "Kestrune::Velmora::velmora";
constexpr const char velmora_v2_name[] = "Kestrune::Velmora::velmora_v2";

std::int32_t call_velmora(pTHX_ SV *pcache, SV *pcounts, SV *n, SV *pthresh);

std::int32_t call_velmora_v2(pTHX_ SV *pcache, SV *ptable, SV *n, SV *h, SV *count, SV *pgroup,
                             SV *pset, SV *debug);

} // namespace velmora_binding

#endif
