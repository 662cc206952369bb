// Reading Perl arguments into plain C values, with a croak that names the sub
// and the offending argument or element when a value is not of the shape the
// computation needs. Only for the binding: everything here talks to perl.
#ifndef KESTRUNE_VELMORA_BINDING_PERL_INPUT_HPP
#define KESTRUNE_VELMORA_BINDING_PERL_INPUT_HPP

#include <cstddef>
#include <cstdint>

#define PERL_NO_GET_CONTEXT
#include "EXTERN.h"
#include "perl.h"
#include "XSUB.h"

namespace velmora_binding {

// Names an argument ("pcounts") or one of its elements ("pcounts[2][0]") for
// error messages; the indices are formatted only when a message is raised.
struct ValueName {
    const char *sub;  // full sub name, e.g. "Kestrune::Velmora::velmora"
    const char *what; // argument name
    SSize_t first;    // -1: the argument itself
    SSize_t second;   // -1: no second index
};

inline ValueName argument_name(const char *sub, const char *what)
{
    return ValueName{sub, what, -1, -1};
}

inline ValueName element_name(const char *sub, const char *what, SSize_t first,
                              SSize_t second = -1)
{
    return ValueName{sub, what, first, second};
}

// croak() with "<sub>: <what>[i][j] <message>".
[[noreturn]] void croak_value(pTHX_ const ValueName &name, const char *message);

// The array a value refers to, after its get-magic (so tied elements work).
AV *read_array_ref(pTHX_ SV *value, const ValueName &name);

// Element index of an array, which must exist.
SV *fetch_element(pTHX_ AV *array, SSize_t index, const ValueName &name);

// Element [i][j] of an array of arrays: one fetch on the outer array, one on
// the inner array that element i refers to.
SV *fetch_element(pTHX_ AV *outer, SSize_t i, SSize_t j, const ValueName &name);

// SvIV, which must fit a signed 32-bit integer.
std::int32_t read_int32(pTHX_ SV *value, const ValueName &name);

// As read_int32, and not negative.
std::int32_t read_count(pTHX_ SV *value, const ValueName &name);

// Working storage for one call: count elements of `size` bytes, released by
// the enclosing ENTER/LEAVE, so also when a Perl error unwinds the call.
// malloc rather than Newx, because Newx ends the process when memory runs
// out, and a too large request should be an error the caller can trap.
void *scratch_alloc(pTHX_ std::int64_t count, std::size_t size, const char *sub);

template <typename T>
T *scratch_array(pTHX_ std::int64_t count, const char *sub)
{
    return static_cast<T *>(scratch_alloc(aTHX_ count, sizeof(T), sub));
}

} // namespace velmora_binding

#endif
