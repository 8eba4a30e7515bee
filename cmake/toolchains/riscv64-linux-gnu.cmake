# Cross build for 64-bit RISC-V Linux with the distribution's cross compiler
# (g++-riscv64-linux-gnu). Only the fully static agent is meant to be built
# this way: it is the one program copied onto other hosts.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)

set(MORV_CROSS_TRIPLE riscv64-linux-gnu)
set(CMAKE_CXX_COMPILER ${MORV_CROSS_TRIPLE}-g++)
set(CMAKE_C_COMPILER ${MORV_CROSS_TRIPLE}-gcc)

# Headers and libraries come from the cross sysroot only; build tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MORV_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets CMake (and anyone reading the cache) run the results on this machine.
find_program(MORV_QEMU_RISCV64 qemu-riscv64-static)
if(MORV_QEMU_RISCV64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MORV_QEMU_RISCV64})
endif()
