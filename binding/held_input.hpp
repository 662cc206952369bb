// Keeping what a call reads in place alive while the rest of its arguments
// are read. Reading can run Perl code (a tied FETCH, an overloaded
// conversion, a warning handler), and that code may drop or reassign an
// argument array or a cache cell whose buffer the call has already recorded.
#ifndef KESTRUNE_VELMORA_BINDING_HELD_INPUT_HPP
#define KESTRUNE_VELMORA_BINDING_HELD_INPUT_HPP

#include <cstdint>

#define PERL_NO_GET_CONTEXT
#include "EXTERN.h"
#include "perl.h"
#include "XSUB.h"

#include "perl_input.hpp"

namespace velmora_binding {

// read_array_ref for an argument, with the array held until the call's LEAVE.
AV *read_argument_array(pTHX_ SV *value, const ValueName &name);

// One cache cell read in place: its scalar (held), its bytes and length, and
// its indices for messages.
struct HeldCell {
    SV *owner;
    const char *bytes;
    STRLEN length;
    bool own_buffer; // the bytes are the scalar's own string buffer
    std::int32_t first;
    std::int32_t second;
};

struct HeldCells {
    HeldCell *cells;
    std::int64_t count;
};

// Room for `capacity` cells; their scalars are released at the call's LEAVE.
HeldCells *hold_cells(pTHX_ std::int64_t capacity, const char *sub);

// SvPV of cell [first][second], holding its scalar for the call.
const char *read_held_cell(pTHX_ HeldCells &held, SV *cell, std::int32_t first,
                           std::int32_t second, STRLEN &length);

// After all arguments are read: croak if Perl code run meanwhile moved or
// resized the buffer of a cell read earlier, since its recorded bytes would
// no longer be the cell's.
void check_held_cells(pTHX_ const HeldCells &held, const char *sub, const char *what);

} // namespace velmora_binding

#endif
