// The trace flush for the fuzzer, which runs the core without perl.
#include <cstdio>

#include "trace.hpp"

void velmora::flush_stdout()
{
    std::fflush(stdout);
}
