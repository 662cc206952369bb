// The core writes its trace with printf()/puts() on C's stdout and calls
// flush_stdout() at fixed points. The program that runs the core defines it:
// it flushes C's stdout and nothing else. The caller's buffers are read in
// place while the core runs, so flush_stdout() must run none of the caller's
// code (a Perl I/O layer, say): whatever has to come out before the trace is
// flushed by the caller before the core starts.
#ifndef KESTRUNE_VELMORA_STATS_TRACE_HPP
#define KESTRUNE_VELMORA_STATS_TRACE_HPP

namespace velmora {

void flush_stdout();

} // namespace velmora

#endif
