// The core writes its trace with printf()/puts() on C's stdout and calls
// flush_stdout() at fixed points. The host side defines it; the core's own
// unit tests link a stand-in.
#ifndef KESTRUNE_VELMORA_STATS_TRACE_HPP
#define KESTRUNE_VELMORA_STATS_TRACE_HPP

namespace velmora {

void flush_stdout();

} // namespace velmora

#endif
