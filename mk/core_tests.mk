# Unit tests of the host-free statistics core (GoogleTest).
CORE_TEST_SOURCES = stats/tests/*.cpp
CORE_TEST_BIN = build/core_tests

$(CORE_TEST_BIN) : $(CORE_SOURCES) $(CORE_HEADERS) $(CORE_TEST_SOURCES) stats/tests/*.hpp
	$(NOECHO) $(MKPATH) build
	$(CXX) $(CORE_CXXFLAGS) -Istats -o $@ $(CORE_SOURCES) $(CORE_TEST_SOURCES) -lgtest -lgtest_main -pthread

core_test :: pure_all
	$(NOECHO) if [ "$(HAVE_GTEST)" = 1 ]; then \
		$(MAKE) $(CORE_TEST_BIN) && $(CORE_TEST_BIN); \
	else \
		echo "GoogleTest not found: skipping the C++ core tests (install libgtest-dev to run them)"; \
	fi

test :: core_test
