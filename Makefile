# The two commands of the README: `make demo` (the main job) and `make test`.
JOBS ?= $(shell nproc)

.PHONY: deps build demo test test-asan bench clean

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

bench: deps
	bench/run

clean:
	rm -rf build
