// Helpers shared by the core's unit tests.
#ifndef KESTRUNE_VELMORA_STATS_TESTS_TEST_SUPPORT_HPP
#define KESTRUNE_VELMORA_STATS_TESTS_TEST_SUPPORT_HPP

namespace velmora_test {

// How often the core has called flush_stdout() in this process.
int flush_count();

} // namespace velmora_test

#endif
