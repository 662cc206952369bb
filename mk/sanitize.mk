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

# The core tests: g++ or clang++ (SANITIZE_CXX=clang++).
SANITIZE_CXX = $(CXX)
SANITIZE_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1
SANITIZE_CXXFLAGS = -std=c++20 -Wall -Wextra -D_GLIBCXX_ASSERTIONS $(SANITIZE_FLAGS) -Istats
SANITIZE_DIR = build/sanitize-$(notdir $(SANITIZE_CXX))
SANITIZE_TEST_BIN = $(SANITIZE_DIR)/core_tests
SANITIZE_OBJECTS = $(patsubst %.cpp,$(SANITIZE_DIR)/%.o,$(CORE_SOURCES) $(wildcard stats/tests/*.cpp))
SANITIZE_RUN_ENV = ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1 \
	UBSAN_OPTIONS=print_stacktrace=1

# One object per source, so that `make -j` compiles the test files in parallel.
$(SANITIZE_DIR)/%.o : %.cpp $(CORE_HEADERS) $(wildcard stats/tests/*.hpp)
	$(NOECHO) $(MKPATH) $(@D)
	$(SANITIZE_CXX) $(SANITIZE_CXXFLAGS) -c $< -o $@

$(SANITIZE_TEST_BIN) : $(SANITIZE_OBJECTS)
	$(SANITIZE_CXX) $(SANITIZE_FLAGS) -o $@ $(SANITIZE_OBJECTS) -lgtest -lgtest_main -pthread

core_test_sanitized ::
	$(NOECHO) if [ "$(HAVE_GTEST)" = 1 ]; then \
		$(MAKE) $(SANITIZE_TEST_BIN) && $(SANITIZE_RUN_ENV) $(SANITIZE_TEST_BIN); \
	else \
		echo "GoogleTest not found: skipping the sanitized C++ core tests (install libgtest-dev to run them)"; \
	fi

# valgrind: every t/*.t, child perls included; only errors and definite
# leaks count.
VALGRIND = valgrind
VALGRIND_SUPP = build/valgrind.supp
VALGRIND_FLAGS = --quiet --error-exitcode=97 --leak-check=full --errors-for-leak-kinds=definite \
	--trace-children=yes --num-callers=30 --suppressions=$(VALGRIND_SUPP)

# perl's own Cwd (realpath) copies overlapping bytes with memcpy; that is
# perl's, not this module's, and is left out of the report.
$(VALGRIND_SUPP) :
	$(NOECHO) $(MKPATH) build
	$(NOECHO) printf '%s\n' '{' '   perl-cwd-realpath-overlap' '   Memcheck:Overlap' \
		'   fun:__memcpy_chk' '   obj:*/auto/Cwd/Cwd.so' '}' > $@

valgrind_test :: pure_all $(VALGRIND_SUPP)
	$(NOECHO) status=0; for t in t/*.t; do \
		echo "== $$t"; \
		PERL_DESTRUCT_LEVEL=2 $(VALGRIND) $(VALGRIND_FLAGS) $(FULLPERL) -Mblib -It/lib $$t || status=1; \
	done; exit $$status

# The Perl tests against a module built with ASan and UBSan, in a copy of
# the tree under build/asan so that the normal build stays as it is. perl
# itself is not instrumented, so the runtime is preloaded. Leak reports are
# off (perl leaves memory to the exit; valgrind_test checks leaks), and so
# is the quarantine of freed blocks, which would otherwise show up as growth
# in the tests that watch the process size. Huge requests fail as they do
# without ASan (allocator_may_return_null), so they croak as usual.
ASAN_TREE = build/asan
ASAN_MODULE_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
ASAN_MODULE_ENV = LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so):$$($(CXX) -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:quarantine_size_mb=0:thread_local_quarantine_size_kb=0 \
	UBSAN_OPTIONS=print_stacktrace=1

test_asan ::
	$(NOECHO) $(RM_RF) $(ASAN_TREE)
	$(NOECHO) $(MKPATH) $(ASAN_TREE)
	cp -R Makefile.PL binding stats perl mk t $(ASAN_TREE)/
	if [ -d examples ]; then cp -R examples $(ASAN_TREE)/; fi
	find $(ASAN_TREE) -name '*$(OBJ_EXT)' -delete
	cd $(ASAN_TREE) && $(FULLPERL) Makefile.PL OPTIMIZE="-O1 -g $(ASAN_MODULE_FLAGS)" \
		LDDLFLAGS="-shared $(ASAN_MODULE_FLAGS)" && $(MAKE) pure_all
	cd $(ASAN_TREE) && $(ASAN_MODULE_ENV) prove -b -It/lib t/
