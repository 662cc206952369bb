# `make test_all`: `make test` and every check around it, one after the other.
# A check whose tool is missing prints one line starting "Skipped make" and
# lets the others run.
#
#   make test_clang   the distribution built and tested with clang++ in
#                     build/clang, its warnings turned into errors
CLANG_TREE = build/clang

test_clang ::
	$(NOECHO) if [ "$(HAVE_CLANG)" != 1 ]; then \
		$(SKIP_NOTICE) "$(CLANG_CXX) not found (install clang)"; \
	else \
		$(MAKE) distdir DISTVNAME=$(CLANG_TREE) && \
		cd $(CLANG_TREE) && \
		$(FULLPERL) Makefile.PL CC="$(CLANG_CXX)" && \
		$(MAKE) CXX_WARNINGS="$(CXX_WARNINGS) -Werror" test; \
	fi

test_all ::
	$(MAKE) test
	$(MAKE) core_test_sanitized
	$(MAKE) fuzz_run
	$(MAKE) test_asan
	$(MAKE) test_clang
	$(MAKE) check_versions
	$(MAKE) kwalitee
