BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: test run build deps clean bench sanitize fuzz fault-load

deps:
	scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: build
	scripts/run $(BUILD)

# The unit benchmarks, then the whole system against the simulator (fixed ports: in a
# network namespace of its own where the machine allows it). SYSTEM_BENCH=--quick shortens it.
bench: build
	scripts/bench $(BUILD)
	scripts/in-netns scripts/system-bench --build $(BUILD) $(SYSTEM_BENCH)

# Checked builds in build-asan and build-tsan (see scripts/sanitize).
sanitize: deps
	JOBS=$(JOBS) scripts/sanitize

# Bounded libFuzzer runs in build-fuzz, FUZZ_SECONDS per target (see scripts/fuzz).
FUZZ_SECONDS ?= 25
fuzz: deps
	JOBS=$(JOBS) scripts/fuzz $(FUZZ_SECONDS)

# The whole system under load while the simulator cycles through faults (see scripts/fault-load);
# FAULT_LOAD=--quick shortens it, FAULT_LOAD_SECONDS bounds the time under load.
FAULT_LOAD_SECONDS ?= 60
fault-load: build
	scripts/in-netns scripts/fault-load --build $(BUILD) --seconds $(FAULT_LOAD_SECONDS) $(FAULT_LOAD)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
