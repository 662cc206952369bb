// Returning numbers to Perl.
#ifndef KESTRUNE_VELMORA_BINDING_PERL_OUTPUT_HPP
#define KESTRUNE_VELMORA_BINDING_PERL_OUTPUT_HPP

#include <cstdint>

#define PERL_NO_GET_CONTEXT
#include "EXTERN.h"
#include "perl.h"
#include "XSUB.h"

namespace velmora_binding {

// A new array (reference count 1) of `count` numbers, each widened to an NV.
template <typename Number>
AV *new_number_array(pTHX_ const Number *numbers, std::int32_t count)
{
    AV *array = newAV();
    if (count > 0) {
        av_extend(array, count - 1);
        SV **slots = AvARRAY(array);
        for (std::int32_t i = 0; i < count; ++i)
            slots[i] = newSVnv(static_cast<NV>(numbers[i]));
        AvFILLp(array) = count - 1;
    }
    return array;
}

} // namespace velmora_binding

#endif
