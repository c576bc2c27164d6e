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

test: build test-native test-asan test-ui

test-native: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

$(ASAN_BUILD)/build.ninja:
	@cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DCLIPWREN_SANITIZE=ON > /dev/null

# The unit tests again, under the address and undefined-behaviour sanitizers;
# only the unit test programs and what they start are built there.
test-asan: ui $(ASAN_BUILD)/build.ninja
	@cmake --build $(ASAN_BUILD) -j $(JOBS) --target clipwren_unit_tests
	@ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --test-dir $(ASAN_BUILD) -L unit --output-on-failure -j $(JOBS)

test-ui: ui
	@cd app && npm test --silent

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target $$(ninja -C $(BUILD) -t targets all | sed -n 's/^\(bench_[A-Za-z0-9_]*\): phony$$/\1/p')
	@scripts/run-bench $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) app/dist
