// Working storage of a call, on perl's save stack.
//
// Every sub can die half-way: a croak of its own, or a Perl error raised by
// code that a read runs (a tied FETCH, an overloaded conversion, a signal
// handler). croak unwinds with longjmp, straight past the C++ frames in
// between, so no destructor of theirs ever runs. Hence the rule for every
// function of the binding that can die: no object with a destructor
// (std::vector, std::string, a smart pointer) lives in it, and all memory
// comes from here, released by the LEAVE of the sub's scope, on return and
// on a croak alike.
#ifndef KESTRUNE_VELMORA_BINDING_SCRATCH_HPP
#define KESTRUNE_VELMORA_BINDING_SCRATCH_HPP

#include <cstddef>
#include <cstdint>

#define PERL_NO_GET_CONTEXT
#include "EXTERN.h"
#include "perl.h"
#include "XSUB.h"

namespace velmora_binding {

// count elements of `size` bytes, freed at the enclosing LEAVE. malloc
// rather than Newx, because Newx ends the process when memory runs out, and
// a too large request should be an error the caller can trap: it croaks
// "<sub>: out of memory for N bytes of working storage".
void *scratch_alloc(pTHX_ std::int64_t count, std::size_t size, const char *sub);

template <typename T>
T *scratch_array(pTHX_ std::int64_t count, const char *sub)
{
    return static_cast<T *>(scratch_alloc(aTHX_ count, sizeof(T), sub));
}

} // namespace velmora_binding

#endif
