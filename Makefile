# Clipwren: `make run` builds and starts the program, `make test` builds and runs every test.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps ui build run test test-native test-asan test-ui bench clean

all: build

deps:
	@scripts/install-deps

# The page bundle that gets compressed into the binary.
ui: deps
	@scripts/build-ui

$(BUILD)/build.ninja:
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) > /dev/null

build: ui $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/clipwren

# Every group runs even when one fails; scripts/run-groups lists the failures
# and each phase's time at the end, and fails when anything did.
RUN_GROUPS = BUILD='$(BUILD)' ASAN_BUILD='$(ASAN_BUILD)' JOBS='$(JOBS)' CMAKE_FLAGS='$(CMAKE_FLAGS)' scripts/run-groups

test:
	@$(RUN_GROUPS)

# One part of it: the native test programs (unit, window, layers), the unit
# tests again under the address and undefined-behaviour sanitizers (only the
# unit test programs and what they start are built there), the page tests.
test-native:
	@$(RUN_GROUPS) unit window layers

test-asan:
	@$(RUN_GROUPS) asan

test-ui:
	@$(RUN_GROUPS) ui vitest

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target $$(ninja -C $(BUILD) -t targets all | sed -n 's/^\(bench_[A-Za-z0-9_]*\): phony$$/\1/p')
	@scripts/run-bench $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) app/dist
