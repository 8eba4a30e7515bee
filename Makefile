# The two commands of the README: `make demo` (the main job) and `make test`.
JOBS ?= $(shell nproc)
# Where `make install` puts things; DESTDIR (empty by default) stages them
# below another root, as packaging does.
PREFIX ?= /usr/local

.PHONY: deps build demo test test-arm64 test-riscv64 test-asan test-tsan install package fuzz bench clean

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

# The agent's tests against the linux-arm64 agent that `make build` also makes,
# under user-mode emulation.
test-arm64: build
	ctest --preset arm64 -j $(JOBS)

# The same against the linux-riscv64 agent.
test-riscv64: build
	ctest --preset riscv64 -j $(JOBS)

install: build
	cmake --install build/release --prefix $(PREFIX)

# build/release/morv_VERSION_ARCH.deb
package: build
	cmake --build --preset release --target package

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# The helper's lock rule checked by clang's thread-safety analysis, then the
# helper's and morv hold's tests with ThreadSanitizer in every process.
test-tsan: deps
	@scripts/install-deps.sh threads
	cmake --preset thread-safety
	cmake --build --preset thread-safety -j $(JOBS)
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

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
