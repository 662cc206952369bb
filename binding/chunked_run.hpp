// Running a call's iterations in chunks, with Perl's signals delivered in
// between.
//
// Perl runs a signal handler only between operations, and a call of these
// subs is one operation: left alone, a call of many seconds would hold back
// an alarm or an interrupt until it ends. So the iterations run in chunks of
// a few milliseconds of work each, and pending signals are delivered between
// chunks. A handler that dies ends the call there (its storage is on the
// save stack); one that returns lets the call go on with the same state, so
// that the result is the one it would have been without the signal.
#ifndef KESTRUNE_VELMORA_BINDING_CHUNKED_RUN_HPP
#define KESTRUNE_VELMORA_BINDING_CHUNKED_RUN_HPP

#include <algorithm>
#include <cstdint>

#define PERL_NO_GET_CONTEXT
#include "EXTERN.h"
#include "perl.h"
#include "XSUB.h"

#include "held_input.hpp"

namespace velmora_binding {

// Runs any pending signal handlers. A handler is Perl code, so afterwards the
// cells read in place are checked again; with a trace, what a handler printed
// is flushed first, to keep its place before the trace lines that follow.
inline void deliver_signals(pTHX_ const HeldCells &cells, bool flush_perl_stdout)
{
    if (!PL_sig_pending)
        return;
    PERL_ASYNC_CHECK();
    if (flush_perl_stdout)
        PerlIO_flush(PerlIO_stdout());
    check_held_cells(aTHX_ cells, changed_by_signal_handler);
}

// Calls run(first, count) for consecutive chunks of `chunk` iterations (the
// last may be shorter; velmora::*_chunk() size them) that cover iterations
// 0 .. iterations - 1, delivering signals between chunks. `run` must not
// own anything with a destructor (see scratch.hpp): a handler may die.
template <typename Run>
void run_in_chunks(pTHX_ std::int32_t iterations, std::int32_t chunk, const HeldCells &cells,
                   bool flush_perl_stdout, Run run)
{
    for (std::int32_t first = 0; first < iterations;) {
        const std::int32_t count = std::min(chunk, iterations - first);
        run(first, count);
        first += count;
        if (first < iterations)
            deliver_signals(aTHX_ cells, flush_perl_stdout);
    }
}

} // namespace velmora_binding

#endif
