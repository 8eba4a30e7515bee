# Cross build for 64-bit Arm Linux with the distribution's cross compiler
# (g++-aarch64-linux-gnu).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MORV_CROSS_TRIPLE aarch64-linux-gnu)
set(MORV_CROSS_EMULATOR_NAME qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
