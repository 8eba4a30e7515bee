# Cross build for 64-bit RISC-V Linux with the distribution's cross compiler
# (g++-riscv64-linux-gnu).
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(MORV_CROSS_TRIPLE riscv64-linux-gnu)
set(MORV_CROSS_EMULATOR_NAME qemu-riscv64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
