// The cache cells a call reads in place, kept alive and checked.
//
// Cells are read straight from the Perl strings' buffers, long after the
// read that recorded them. Reading later arguments, flushing STDOUT and
// delivering signals can all run Perl code (a tied FETCH, an overloaded
// conversion, an I/O layer, a warning or signal handler), and that code may
// reassign, resize or free a cell already recorded. So each cell's scalar is
// held for the call, and its buffer is checked again after the last point at
// which Perl code can run before the core reads it.
#ifndef KESTRUNE_VELMORA_BINDING_HELD_INPUT_HPP
#define KESTRUNE_VELMORA_BINDING_HELD_INPUT_HPP

#include <cstdint>

#define PERL_NO_GET_CONTEXT
#include "EXTERN.h"
#include "perl.h"
#include "XSUB.h"

namespace velmora_binding {

// One cache cell: its scalar (held), its bytes and length, and its indices
// for messages.
struct HeldCell {
    SV *owner;
    const char *bytes;
    STRLEN length;
    bool in_place; // bytes is the scalar's own buffer, so it must stay put
    std::int32_t first;
    std::int32_t second;
};

struct HeldCells {
    const char *sub;  // for messages and working storage
    const char *what; // the argument the cells come from
    HeldCell *cells;
    std::int64_t count;
};

// Room for `capacity` cells of argument `what`; their scalars are released
// at the call's LEAVE.
HeldCells *hold_cells(pTHX_ std::int64_t capacity, const char *sub, const char *what);

// SvPV of cell [first][second], holding its scalar for the call. A cell with
// get-magic (a tied scalar, an element of a tied array) yields bytes that
// its next FETCH may overwrite in place, for instance when one tied scalar
// sits in two cells; those bytes are copied into working storage. Plain
// cells are read in place and never copied.
const char *read_held_cell(pTHX_ HeldCells &held, SV *cell, std::int32_t first,
                           std::int32_t second, STRLEN &length);

// croak "<sub>: <what>[i][j] <change>" for the first cell whose buffer was
// moved, resized or dropped by Perl code since it was read.
void check_held_cells(pTHX_ const HeldCells &held, const char *change);

// The changes check_held_cells() reports: after the arguments were read, and
// after a signal handler ran between chunks of iterations.
constexpr const char changed_while_reading[] = "was changed while the arguments were read";
constexpr const char changed_by_signal_handler[] =
    "was changed by a signal handler during the call";

} // namespace velmora_binding

#endif
