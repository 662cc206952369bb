// flush_stdout() for the programs that run the core without perl: the
// fuzzer and the benchmark floor.
#include <cstdio>

#include "trace.hpp"

void velmora::flush_stdout()
{
    std::fflush(stdout);
}
