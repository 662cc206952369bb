# The core's unit tests built with AddressSanitizer and UndefinedBehavior-
# Sanitizer into their own binary. Any report aborts the run, so a clean exit
# means none of the tests touched memory out of bounds, leaked or hit
# undefined behaviour. g++ and clang++ both work: SANITIZE_CXX=clang++.
#
#   make -j4 core_test_sanitized
#
# valgrind_test runs every t/*.t under valgrind's memcheck instead (slow, so
# not part of `make test`); it needs the valgrind package.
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
