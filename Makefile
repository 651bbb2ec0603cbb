BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: test run build deps clean bench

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

clean:
	rm -rf $(BUILD)
