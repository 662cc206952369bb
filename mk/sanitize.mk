# Memory and undefined-behaviour checks, none of them part of `make test`:
#
#   make -j4 core_test_sanitized   the core's unit tests built with ASan and
#                                  UBSan into their own binary
#   make test_asan                 the Perl tests against an ASan/UBSan build
#                                  of the module
#   make valgrind_test             the Perl tests under valgrind's memcheck
#                                  (slow; needs the valgrind package)
#
# Any sanitizer report aborts its run, so a clean exit means no test touched
# memory out of bounds, used freed memory, leaked (core tests) or hit
# undefined behaviour.

SANITIZERS_MISSING = $(SKIP_NOTICE) "the sanitizer runtime of $(CXX) not found (for clang++ install libclang-rt-dev)"

# The core tests, one object per source for `make -j`.
SANITIZE_DIR = build/sanitize
SANITIZE_TEST_BIN = $(SANITIZE_DIR)/core_tests
SANITIZE_OBJECTS = $(patsubst %.cpp,$(SANITIZE_DIR)/%.o,$(CORE_SOURCES) $(CORE_TEST_SOURCES))
SANITIZE_RUN_ENV = ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1 \
	UBSAN_OPTIONS=print_stacktrace=1

$(SANITIZE_DIR)/%.o : %.cpp $(CORE_HEADERS) $(CORE_TEST_HEADERS) $(FIRST_MAKEFILE)
	$(NOECHO) $(MKPATH) $(@D)
	$(CXX) $(CORE_TEST_CXXFLAGS) -D_GLIBCXX_ASSERTIONS $(SANITIZE_FLAGS) -c $< -o $@

$(SANITIZE_TEST_BIN) : $(SANITIZE_OBJECTS)
	$(CXX) $(SANITIZE_FLAGS) -o $@ $(SANITIZE_OBJECTS) $(CORE_TEST_LIBS)

core_test_sanitized ::
	$(NOECHO) if [ "$(HAVE_GTEST)" != 1 ]; then \
		$(SKIP_NOTICE) "GoogleTest not found (install libgtest-dev)"; \
	elif [ "$(HAVE_SANITIZERS)" != 1 ]; then \
		$(SANITIZERS_MISSING); \
	else \
		$(MAKE) $(SANITIZE_TEST_BIN) && $(SANITIZE_RUN_ENV) $(SANITIZE_TEST_BIN) $(CORE_TEST_OPTIONS); \
	fi

# valgrind: every t/*.t, side by side as in `make test`, child perls
# included (tools/valgrind_test.pl); only errors and definite leaks count,
# and only they are shown: a process that ends without perl's destruction
# (an MCE worker's _exit, a kill) would list all its memory as possibly lost.
# The programs around the tests that are not perl (ssh, sshd, gnuplot,
# hostname, the compiler) run as they are. Perl runs many times slower under
# memcheck, so the suite's time limits are stretched by VALGRIND_TIME_FACTOR.
VALGRIND = valgrind
# The suppressions by their absolute path: some tests run perl in other
# folders.
VALGRIND_FLAGS = --quiet --error-exitcode=97 --leak-check=full --show-leak-kinds=definite \
	--errors-for-leak-kinds=definite --trace-children=yes \
	--trace-children-skip='*/ssh,*/sshd,*/ssh-keygen,*/gnuplot,*/hostname,*/g++*,*/clang++*' \
	--num-callers=30 --suppressions="$$(pwd)/tools/valgrind.supp"
VALGRIND_TIME_FACTOR = 40

valgrind_test :: pure_all
	$(NOECHO) if ! command -v $(VALGRIND) >/dev/null; then \
		$(SKIP_NOTICE) "$(VALGRIND) not found (install valgrind)"; exit 0; \
	fi; \
	$(FULLPERL) tools/valgrind_test.pl $(TEST_JOBS) $(VALGRIND_TIME_FACTOR) $(VALGRIND) $(VALGRIND_FLAGS) -- $(TEST_FILES)

# The Perl tests against a module built with ASan and UBSan, in a copy of the
# distribution under build/asan (so a file missing from MANIFEST fails here),
# built by the same compiler. perl itself is not instrumented, so the runtime
# is preloaded. Leak reports are off (perl leaves memory to the exit;
# valgrind_test and Test::LeakTrace check leaks). Freed blocks stay in ASan's
# quarantine, so that a use after free is caught; the tests that watch the
# process size skip those checks under ASan. Huge requests fail as they do
# without ASan (allocator_may_return_null), so they croak as usual. The
# instrumented module and perl's allocations through ASan run a few times
# slower, so the suite's time limits are stretched by ASAN_TIME_FACTOR.
ASAN_TREE = build/asan
ASAN_TIME_FACTOR = 3
ASAN_PRELOAD = $$(for lib in $(ASAN_RUNTIME); do printf '%s:' "$$($(CXX) -print-file-name=$$lib)"; done)
ASAN_RUN_ENV = LD_PRELOAD="$(ASAN_PRELOAD)" \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
	VELMORA_TEST_TIME_FACTOR=$(ASAN_TIME_FACTOR)

test_asan ::
	$(NOECHO) if [ "$(HAVE_SANITIZERS)" != 1 ]; then $(SANITIZERS_MISSING); else \
		$(MAKE) distdir DISTVNAME=$(ASAN_TREE) && \
		cd $(ASAN_TREE) && \
		$(FULLPERL) Makefile.PL CC="$(CXX)" LD="$(CXX)" OPTIMIZE="$(SANITIZE_FLAGS)" \
			LDDLFLAGS="-shared $(SANITIZE_FLAGS)" && \
		$(MAKE) pure_all && \
		$(ASAN_RUN_ENV) $(MAKE) test_dynamic; \
	fi
