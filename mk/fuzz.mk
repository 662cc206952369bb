# libFuzzer target for the statistics core (fuzz/core_fuzz.cpp), built with
# AddressSanitizer and UndefinedBehaviorSanitizer. Needs clang++ and its
# runtime libraries (Debian: clang, libclang-rt-dev).
#
#   make fuzz_run    a fixed, short run (seeded, FUZZ_RUNS executions from the
#                    seeds in fuzz/corpus) that finishes in seconds
#   make fuzz_long   FUZZ_SECONDS (default 600) on FUZZ_JOBS processes; new
#                    inputs are kept in build/fuzz/long_corpus for next time
#
# A failing input is written to build/fuzz/crash-*; replay it with
# `build/fuzz/core_fuzz build/fuzz/crash-...`. -close_fd_mask=1 sends the
# core's trace lines to /dev/null; libFuzzer reports on stderr.
FUZZ_SOURCES = $(wildcard fuzz/*.cpp)
FUZZ_FLAGS = $(CXX_STD) $(CXX_WARNINGS) $(FUZZER_FLAG) $(SANITIZE_FLAGS) -Istats
FUZZ_BIN = build/fuzz/core_fuzz
FUZZ_RUNS = 100000
FUZZ_SECONDS = 600
FUZZ_JOBS = 4
FUZZ_OPTIONS = -close_fd_mask=1 -max_len=512 -artifact_prefix=build/fuzz/
FUZZ_ENV = ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
FUZZ_MISSING = $(SKIP_NOTICE) "$(CLANG_CXX) with libFuzzer not found (install clang libclang-rt-dev)"

$(FUZZ_BIN) : $(FUZZ_SOURCES) $(CORE_STANDALONE) $(CORE_SOURCES) $(CORE_HEADERS) $(CORE_TEST_HEADERS) $(FIRST_MAKEFILE)
	$(NOECHO) $(MKPATH) $(@D)
	$(CLANG_CXX) $(FUZZ_FLAGS) -o $@ $(FUZZ_SOURCES) $(CORE_STANDALONE) $(CORE_SOURCES)

fuzz_run ::
	$(NOECHO) if [ "$(HAVE_FUZZER)" != 1 ]; then $(FUZZ_MISSING); else \
		$(MAKE) $(FUZZ_BIN) && \
		$(RM_RF) build/fuzz/run_corpus && $(MKPATH) build/fuzz/run_corpus && \
		$(FUZZ_ENV) $(FUZZ_BIN) $(FUZZ_OPTIONS) -seed=1 -runs=$(FUZZ_RUNS) build/fuzz/run_corpus fuzz/corpus; \
	fi

fuzz_long ::
	$(NOECHO) if [ "$(HAVE_FUZZER)" != 1 ]; then $(FUZZ_MISSING); else \
		$(MAKE) $(FUZZ_BIN) && $(MKPATH) build/fuzz/long_corpus && \
		$(FUZZ_ENV) $(FUZZ_BIN) $(FUZZ_OPTIONS) -max_total_time=$(FUZZ_SECONDS) \
			-fork=$(FUZZ_JOBS) build/fuzz/long_corpus fuzz/corpus; \
	fi
