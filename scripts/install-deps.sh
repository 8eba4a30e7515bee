#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# As root it runs apt-get; otherwise it prints the exact command and stops.
set -euo pipefail

packages=(
  g++ cmake make             # the toolchain; libc6-dev and libstdc++ bring the static archives
  libgtest-dev               # GoogleTest through CTest
  nlohmann-json3-dev         # the helper's JSON, and JSON in the tests
  libvterm-dev pkg-config    # morv's picture of the session's terminal, found through pkg-config
  python3                    # programs run inside sessions by the tests
  zsh                        # a shell morv runs commands in, besides bash and dash
  fish                       # a shell whose hooks morv installs, besides bash, zsh and dash
  asciinema                  # plays back the recordings of morv log --cast in the tests
  openssh-server openssh-client  # the relay through a real remote-shell connection
  tmux                       # the client inside a real terminal emulator; a benchmark peer
  dtach                      # a benchmark peer
  procps                     # ps, for looking at what the tests left behind
  g++-aarch64-linux-gnu      # the static linux-arm64 agent morv offers to arm64 hosts
  g++-riscv64-linux-gnu      # the static linux-riscv64 agent morv offers to riscv64 hosts
  qemu-user-static           # runs those agents under the agent's tests (make test-arm64, test-riscv64)
  dpkg-dev                   # dpkg-shlibdeps: the package's dependencies, worked out by make package;
                             # dpkg-source, and with the three below Debian's libsodium source package
                             # built for an agent whose processor Debian has no libsodium for (riscv64)
  autoconf automake libtool
  iproute2 nftables          # the tests' own network links: a namespace, a veth pair, cuts and blocked ports
  vde-switch vde-wirefilter  # ... and slow ones: a wire between two switches that delays every packet
  libsodium-dev              # the datagram link's sealing (its static archive goes into the agent)
  libsodium-dev:arm64        # ... and into the linux-arm64 agent (Debian multiarch)
)
# bench/slowlink only (scripts/install-deps.sh bench): mosh, the slow-link peer.
if [ "${1:-}" = bench ]; then
  packages+=(mosh)
fi
# `make fuzz` only (scripts/install-deps.sh fuzz): clang's libFuzzer and its
# sanitizer runtimes; the tests replay the fuzz corpora with g++.
if [ "${1:-}" = fuzz ]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi
# `make test-tsan` (scripts/install-deps.sh threads): clang, whose
# thread-safety analysis checks the helper's lock annotations.
if [ "${1:-}" = threads ]; then
  packages+=(clang-14)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "run: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# The arm64 libraries come through Debian's multiarch.
if printf '%s\n' "${missing[@]}" | grep -q ':arm64$' && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
fi
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
