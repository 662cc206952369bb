#include "test_support.hpp"

#include <cstdio>

#include "trace.hpp"

namespace {
int flushes = 0;
}

// The core's trace flush, as the host would do it without perl's own stream.
void velmora::flush_stdout()
{
    ++flushes;
    std::fflush(stdout);
}

int velmora_test::flush_count()
{
    return flushes;
}
