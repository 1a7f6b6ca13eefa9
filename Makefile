# Thin wrapper around CMake; see README.md.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all build test test-asan test-tsan test-fuzz fuzz fuzz-build run bench soak clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory test-tsan
	$(MAKE) --no-print-directory test-fuzz

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer; any report, leaks
# included, makes its test exit non-zero.
ASAN_BUILD ?= build-asan
test-asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE=address
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The concurrency and end-to-end tests under ThreadSanitizer: only their targets are built.
TSAN_BUILD ?= build-tsan
TSAN_LABELS ?= concurrency|e2e|soak
test-tsan:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target \
	  $$(cd $(TSAN_BUILD) && ctest -N -L '$(TSAN_LABELS)' | sed -n 's/^ *Test *#[0-9]*: *//p')
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -L '$(TSAN_LABELS)'

# The libFuzzer targets, in a clang tree of their own. test-fuzz replays every committed seed and
# fuzzes each target for TEST_FUZZ_SECONDS; fuzz runs each for FUZZ_SECONDS (FUZZ_TARGETS=ioctl
# for one of them).
FUZZ_BUILD ?= build-fuzz
FUZZ_CXX ?= $(shell command -v clang++ || command -v clang++-14)
FUZZ_SECONDS ?= 1800
TEST_FUZZ_SECONDS ?= 15
FUZZ_TARGETS ?=
fuzz-build:
	CXX=$(FUZZ_CXX) cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
test-fuzz: fuzz-build
	fuzz/run.sh short $(FUZZ_BUILD) $(TEST_FUZZ_SECONDS) $(FUZZ_TARGETS)
fuzz: fuzz-build
	fuzz/run.sh long $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The soak test for SOAK_SECONDS (default ten minutes); SOAK_SEED=N replays a run.
SOAK_SECONDS ?= 600
soak: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target soak_test
	SOAK_SECONDS=$(SOAK_SECONDS) $(BUILD)/tests/e2e/soak/soak_test

# Boots the default machine (machines/default.reg) and bridges its ports to pseudo-terminals.
# Builds zelsim alone, with the platform library it links and the driver libraries it loads.
run: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target zelsim
	$(BUILD)/tools/zelsim/zelsim $(ARGS)

# Benchmarks in a Release tree of their own; BENCH_ARGS go to zelbench (e.g. "--seconds 5"),
# ZELSIM_BENCH_ARGS to the zelsim line-rate script (e.g. "--cable-bytes 1048576 --real-time").
# -O2: GCC 12 reports a false -Wrestrict in std::string at -O3.
BENCH_BUILD ?= build-bench
BENCH_ARGS ?=
ZELSIM_BENCH_ARGS ?=
bench:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -g -DNDEBUG"
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target zelbench zelmicro zelser zelkor zelsim
	bench/scripts/run.sh $(BENCH_BUILD) $(BENCH_ARGS)
	python3 bench/scripts/zelsim_lines.py $(BENCH_BUILD) $(ZELSIM_BENCH_ARGS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)
