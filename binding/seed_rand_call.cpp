#include <cmath>
#include <cstdlib>

#include "calls.hpp"
#include "perl_input.hpp"

namespace velmora_binding {

void call_seed_rand(pTHX_ SV *seed)
{
    // Any number that is a whole value in srand()'s 32-bit range, whether an
    // integer, a float or a numeric string; the range is checked on the
    // double, which holds every such value exactly.
    SvGETMAGIC(seed);
    const bool numeric = SvOK(seed) && looks_like_number(seed);
    const double value = numeric ? SvNV_nomg(seed) : -1.0;
    if (!(value >= 0.0 && value <= 4294967295.0 && std::floor(value) == value))
        croak_value(aTHX_ argument_name(seed_rand_sub.name, "seed"),
                    "is not an integer from 0 to 4294967295");
    std::srand(static_cast<unsigned>(value));
}

} // namespace velmora_binding
