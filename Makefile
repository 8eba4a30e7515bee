# The two commands of the README: `make demo` (the main job) and `make test`.
JOBS ?= $(shell nproc)

.PHONY: deps build demo test test-asan fuzz bench clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# Attaches this terminal to a local session named demo, creating it.
demo: build
	build/release/morv/morv attach demo

test: build
	ctest --preset release -j $(JOBS)

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# A few minutes of libFuzzer on the frame receiver, the JSON reader and the
# metadata reader (FUZZ_SECONDS per target, default 60).
fuzz:
	@scripts/install-deps.sh fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	scripts/fuzz

bench: deps
	bench/run

clean:
	rm -rf build
