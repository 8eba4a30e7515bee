# libsodium's static archive for the processor the agent is built for: the
# cryptography of the agent's datagram link, linked into the static agent.
# MORV_DATAGRAM chooses whether the agent has that link: ON, OFF, or AUTO
# (where the archive is found). The outcome is MORV_DATAGRAM_BUILT, and with
# it the target morv_sodium.
#
# The archive is looked for in MORV_SODIUM_ROOT when that is given (a build of
# Debian's source package, see cmake/agents.cmake), else where the
# distribution installs it: on this machine, or for a cross build in the
# cross sysroot or the multiarch directory (libsodium-dev:arm64 puts it in
# /usr/lib/aarch64-linux-gnu).
set(MORV_DATAGRAM AUTO CACHE STRING
  "The agent's datagram link: ON, OFF, or AUTO (where libsodium's static archive for the processor is found)")
set_property(CACHE MORV_DATAGRAM PROPERTY STRINGS AUTO ON OFF)
set(MORV_SODIUM_ROOT "" CACHE PATH "libsodium installed for the processor built for (lib/libsodium.a, include/sodium.h)")

string(TOUPPER "${MORV_DATAGRAM}" MORV_DATAGRAM_CHOICE)
if(NOT MORV_DATAGRAM_CHOICE MATCHES "^(AUTO|ON|OFF)$")
  message(FATAL_ERROR "MORV_DATAGRAM is ON, OFF or AUTO, not ${MORV_DATAGRAM}")
endif()

# Looked for afresh each time: the outer build may hand over another root,
# or a package may have come or gone.
unset(MORV_SODIUM_LIBRARY CACHE)
unset(MORV_SODIUM_INCLUDE_DIR CACHE)

set(MORV_DATAGRAM_BUILT OFF)
if(NOT MORV_DATAGRAM_CHOICE STREQUAL "OFF")
  if(MORV_SODIUM_ROOT)
    find_library(MORV_SODIUM_LIBRARY NAMES libsodium.a PATHS ${MORV_SODIUM_ROOT}/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    find_path(MORV_SODIUM_INCLUDE_DIR sodium.h PATHS ${MORV_SODIUM_ROOT}/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  else()
    find_library(MORV_SODIUM_LIBRARY NAMES libsodium.a)
    find_path(MORV_SODIUM_INCLUDE_DIR sodium.h)
    if(CMAKE_CROSSCOMPILING AND NOT MORV_SODIUM_LIBRARY AND MORV_CROSS_TRIPLE)
      find_library(MORV_SODIUM_LIBRARY NAMES libsodium.a PATHS /usr/lib/${MORV_CROSS_TRIPLE}
        NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
      if(MORV_SODIUM_LIBRARY AND NOT MORV_SODIUM_INCLUDE_DIR AND EXISTS /usr/include/sodium.h)
        # Multiarch headers sit among this machine's own C headers, which must
        # not come before the cross compiler's: sodium's alone are linked
        # into a directory of their own.
        set(own ${CMAKE_BINARY_DIR}/sodium-include)
        file(MAKE_DIRECTORY ${own})
        file(CREATE_LINK /usr/include/sodium.h ${own}/sodium.h SYMBOLIC)
        file(CREATE_LINK /usr/include/sodium ${own}/sodium SYMBOLIC)
        set(MORV_SODIUM_INCLUDE_DIR ${own} CACHE PATH "sodium.h for the processor built for" FORCE)
      endif()
    endif()
  endif()
  if(MORV_SODIUM_LIBRARY AND MORV_SODIUM_INCLUDE_DIR)
    set(MORV_DATAGRAM_BUILT ON)
    add_library(morv_sodium INTERFACE)
    target_link_libraries(morv_sodium INTERFACE ${MORV_SODIUM_LIBRARY})
    target_include_directories(morv_sodium SYSTEM INTERFACE ${MORV_SODIUM_INCLUDE_DIR})
    message(STATUS "The agent has the datagram link (libsodium: ${MORV_SODIUM_LIBRARY})")
  elseif(MORV_DATAGRAM_CHOICE STREQUAL "ON")
    message(FATAL_ERROR "MORV_DATAGRAM is ON, but libsodium's static archive for ${CMAKE_SYSTEM_PROCESSOR} is not there "
      "(Debian: libsodium-dev; or give MORV_SODIUM_ROOT)")
  else()
    message(STATUS "The agent is built without the datagram link: no static libsodium for ${CMAKE_SYSTEM_PROCESSOR} "
      "(Debian: libsodium-dev; or give MORV_SODIUM_ROOT)")
  endif()
else()
  message(STATUS "The agent is built without the datagram link: MORV_DATAGRAM is OFF")
endif()
