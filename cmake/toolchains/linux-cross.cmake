# What every cross build for Linux here shares, included by the toolchain
# file of each processor once it has set CMAKE_SYSTEM_PROCESSOR,
# MORV_CROSS_TRIPLE (the distribution's cross compiler is g++-TRIPLE) and
# MORV_CROSS_EMULATOR_NAME (qemu-user-static's emulator for it). Only the
# fully static agent is meant to be built this way: it is the one program
# copied onto other hosts.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_CXX_COMPILER ${MORV_CROSS_TRIPLE}-g++)
set(CMAKE_C_COMPILER ${MORV_CROSS_TRIPLE}-gcc)

# Headers and libraries come from the cross sysroot only; build tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MORV_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets CMake (and anyone reading the cache) run the results on this machine.
find_program(MORV_CROSS_EMULATOR ${MORV_CROSS_EMULATOR_NAME})
if(MORV_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MORV_CROSS_EMULATOR})
endif()
