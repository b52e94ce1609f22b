# Entry points for people and CI. `make test` is what CI runs.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
ARGS ?=
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)

.PHONY: deps build run install test test-release test-asan test-tsan bench clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/quorlane $(ARGS)

# Does not build: under sudo a build would leave files owned by root in $(BUILD).
install:
	@test -x $(BUILD)/quorlane || { echo "make install: no $(BUILD)/quorlane; run make build first" >&2; exit 1; }
	cmake --install $(BUILD) --prefix $(PREFIX)

test: test-release test-asan

test-release: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORLANE_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORLANE_WERROR=ON \
	  -DQUORLANE_SANITIZE=ON -DQUORLANE_BENCHMARKS=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# Only the tests of the code that runs on several threads: the scheduler and its parts, the
# client that the slots share, the terminal's owner and the real clock's waits.
TSAN_TESTS = processor_tests client_tests base_tests
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORLANE_WERROR=ON \
	  -DQUORLANE_TSAN=ON -DQUORLANE_BENCHMARKS=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(TSAN_BUILD)/tests/processor/processor_tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(TSAN_BUILD)/tests/client/client_tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(TSAN_BUILD)/tests/base/base_tests \
	  --gtest_filter='Terminal*:RealClockWait*'

bench: build
	./scripts/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
