# Thin wrapper over the CMake presets; all build logic lives in CMake.
JOBS ?= $(shell nproc)
# Tests run twice as many at once as the build's jobs, and two more: most of a
# test's time is waiting (children, sockets, a window), and at JOBS at a time the
# cores sat a third idle; on two cores four at a time still left a sixth idle
# (DEVELOPING.md, "Where a test run's time goes").
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 + 2 )))
# ctest's JUnit report of make test's run, which run-tests reads for the skipped tests.
TEST_REPORT := $(CURDIR)/build/ci/ctest-junit.xml
# GoogleTest's reports of the entries that run a whole suite (testing/suite_tests.cmake).
SUITE_REPORTS := $(CURDIR)/build/ci/gtest-results

.PHONY: setup setup-build build run run-engine test bench fuzz clean

setup:
	@bash scripts/setup

# What the programs' build needs (not the provider CLIs, which only the tests run).
setup-build:
	@bash scripts/setup build

build: setup-build
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# The desktop application; it starts its engine through its keeper. Without a
# display there is no window to show: run-engine runs the engine alone.
run:
ifeq ($(DISPLAY)$(WAYLAND_DISPLAY),)
	$(error vantory needs a display (DISPLAY or WAYLAND_DISPLAY is unset); `make run-engine` runs the engine alone)
endif
	@$(MAKE) --no-print-directory build
	build/default/app/vantory

# Only the engine and what it links: not the window application, the page
# nor the host engines.
run-engine: setup-build
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target corrald
	@bash scripts/run-engine build/default/engine/corrald

test: setup
	cmake --preset ci
	cmake --build --preset ci -j $(JOBS)
	@# Every test ends what it started: run-tests fails the run when a process is left behind.
	@# It names the skipped tests from ctest's JUnit report and the suites' GoogleTest reports, and with CI=true fails for one
	@# that testing/allowed_skips.txt does not allow. The tests get a /tmp of their own (a tmpfs, where run-tests may mount one).
	scripts/run-tests --private-tmp --junit $(TEST_REPORT) --gtest-xml $(SUITE_REPORTS) ctest --preset ci --output-on-failure -j $(TEST_JOBS) --output-junit $(TEST_REPORT)

# make bench BRIEF=1: every benchmark for a moment only, to show each still
# runs to its end (CI does this); the figures then are no measurements.
BENCH_FLAGS := $(if $(BRIEF),--benchmark_min_time=0.001,)
bench: setup
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS) --target benchmarks
	@# A benchmark that errs fails the run, named with its message (scripts/run-bench).
	@VANTORY_BENCH_BRIEF=$(if $(BRIEF),1,) scripts/run-bench --benchmark_counters_tabular=true $(BENCH_FLAGS) -- build/bench/bench/*_bench

# make fuzz SECONDS=N: each fuzz target for N seconds, JOBS at a time (scripts/run-fuzz).
SECONDS ?= 60
fuzz: setup
	@bash scripts/run-fuzz $(SECONDS) $(JOBS)

clean:
	rm -rf build
