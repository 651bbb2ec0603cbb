BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: test run build deps clean bench sanitize fuzz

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

bench: build
	scripts/bench $(BUILD)

# Checked builds in build-asan and build-tsan (see scripts/sanitize).
sanitize: deps
	JOBS=$(JOBS) scripts/sanitize

# Bounded libFuzzer runs in build-fuzz, FUZZ_SECONDS per target (see scripts/fuzz).
FUZZ_SECONDS ?= 25
fuzz: deps
	JOBS=$(JOBS) scripts/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
