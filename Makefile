# Entry points for people and CI. `make test` is what CI runs.
BUILD ?= build
ASAN_BUILD ?= build-asan
ARGS ?=
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)

.PHONY: deps build run install test test-release test-asan bench clean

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

bench: build
	./scripts/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
