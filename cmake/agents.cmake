# The agents morv can put on other hosts, one per platform, named as the
# agent's own version line names its platform: morv-agent-linux-x86_64,
# morv-agent-linux-arm64, morv-agent-linux-riscv64. They are gathered in
# lib/morv/agents of the build tree, the same place relative to morv as after
# installation, so the built morv finds them exactly as the installed one does.
set(MORV_AGENTS_DESTINATION lib/morv/agents)
set(MORV_AGENTS_STAGE ${CMAKE_BINARY_DIR}/${MORV_AGENTS_DESTINATION})

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(MORV_NATIVE_PLATFORM linux-x86_64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(MORV_NATIVE_PLATFORM linux-arm64)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "riscv64")
  set(MORV_NATIVE_PLATFORM linux-riscv64)
endif()

# The staged files, the targets that make them, and the platforms whose agent
# has the datagram link.
set(MORV_STAGED_AGENTS "")
set(MORV_AGENT_TARGETS "")
set(MORV_DATAGRAM_PLATFORMS "")
if(MORV_NATIVE_PLATFORM)
  # A sanitizer build's agent is not static: it serves only hosts with the
  # same runtime, such as this one in its own tests.
  set(native ${MORV_AGENTS_STAGE}/morv-agent-${MORV_NATIVE_PLATFORM})
  # Without its symbols: this copy travels over ssh.
  set(strip_native "")
  if(CMAKE_STRIP AND NOT MORV_SANITIZE)
    set(strip_native COMMAND ${CMAKE_STRIP} --strip-all ${native})
  endif()
  add_custom_command(OUTPUT ${native}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${MORV_AGENTS_STAGE}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:morv-agent> ${native}
    ${strip_native}
    DEPENDS morv-agent
    VERBATIM)
  add_custom_target(agent-${MORV_NATIVE_PLATFORM} ALL DEPENDS ${native})
  list(APPEND MORV_STAGED_AGENTS ${native})
  list(APPEND MORV_AGENT_TARGETS agent-${MORV_NATIVE_PLATFORM})
  if(MORV_DATAGRAM_BUILT)
    list(APPEND MORV_DATAGRAM_PLATFORMS ${MORV_NATIVE_PLATFORM})
  endif()
endif()

# The agents for other processors, each built with the project's own
# toolchain file by a nested build of the agent alone (the same settings as
# the preset of that name), without symbols, as they only travel to other
# hosts. One whose cross compiler is missing is left out, and the configure
# output says so.
include(ExternalProject)

# libsodium for a processor the distribution has no build of it for here:
# Debian's own source package (scripts/debian-source), fetched once into the
# build tree when it is configured, then built for that processor as a static
# archive. Gives the installation's root, or empty and why not.
function(morv_sodium_from_source platform triple root_var why_var)
  set(sources ${CMAKE_BINARY_DIR}/sources/libsodium)
  if(NOT EXISTS ${sources}/src/configure)
    message(STATUS "Fetching Debian's source package of libsodium for the linux-${platform} agent")
    execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/debian-source libsodium ${sources}
      RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE said TIMEOUT 300)
    if(failed)
      string(STRIP "${said}" said)
      set(${root_var} "" PARENT_SCOPE)
      set(${why_var} "Debian's source package of it could not be had (${said})" PARENT_SCOPE)
      return()
    endif()
  endif()
  set(root ${CMAKE_BINARY_DIR}/sodium-linux-${platform})
  if(NOT TARGET sodium-linux-${platform})
    ExternalProject_Add(sodium-linux-${platform}
      SOURCE_DIR ${sources}/src
      BINARY_DIR ${root}/build
      PREFIX ${root}/ep
      INSTALL_DIR ${root}
      CONFIGURE_COMMAND ${sources}/src/configure --quiet --host=${triple} --prefix=<INSTALL_DIR>
        --disable-shared --enable-static --disable-dependency-tracking
      BUILD_BYPRODUCTS ${root}/lib/libsodium.a
      # Its own build talks a lot; what it said is kept in ep/src/*-stamp
      # and shown when it fails.
      LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)
  endif()
  set(${root_var} ${root} PARENT_SCOPE)
endfunction()

function(morv_cross_agent platform triple package)
  string(TOUPPER ${platform} name)
  string(REPLACE "LINUX-" "" name ${name})
  find_program(MORV_${name}_CXX ${triple}-g++)
  if(MORV_${name}_CXX AND NOT MORV_NATIVE_PLATFORM STREQUAL "linux-${platform}" AND NOT CMAKE_CROSSCOMPILING)
    set(cross_default ON)
  else()
    set(cross_default OFF)
  endif()
  option(MORV_${name}_AGENT "Also build the linux-${platform} agent for other hosts" ${cross_default})
  if(NOT MORV_${name}_AGENT)
    if(NOT MORV_${name}_CXX)
      message(STATUS "No linux-${platform} agent: ${triple}-g++ is missing (Debian: ${package})")
    elseif(NOT MORV_NATIVE_PLATFORM STREQUAL "linux-${platform}" AND NOT CMAKE_CROSSCOMPILING)
      message(STATUS "No linux-${platform} agent: MORV_${name}_AGENT is OFF")
    endif()
    return()
  endif()
  # The datagram link where there is libsodium for that processor: in its
  # cross sysroot or its multiarch directory, or else built here from
  # Debian's source package.
  set(datagram OFF)
  set(sodium_root "")
  set(sodium_depends "")
  if(NOT MORV_DATAGRAM_CHOICE STREQUAL "OFF")
    if(EXISTS /usr/${triple}/lib/libsodium.a OR EXISTS /usr/lib/${triple}/libsodium.a)
      set(datagram ON)
    else()
      morv_sodium_from_source(${platform} ${triple} sodium_root why)
      if(sodium_root)
        set(datagram ON)
        set(sodium_depends DEPENDS sodium-linux-${platform})
      endif()
    endif()
  endif()
  if(datagram)
    set(MORV_DATAGRAM_PLATFORMS ${MORV_DATAGRAM_PLATFORMS} linux-${platform} PARENT_SCOPE)
  elseif(MORV_DATAGRAM_CHOICE STREQUAL "ON")
    message(FATAL_ERROR "MORV_DATAGRAM is ON, but there is no libsodium for ${triple}: ${why}")
  elseif(MORV_DATAGRAM_CHOICE STREQUAL "AUTO")
    message(STATUS "The linux-${platform} agent is built without the datagram link: no static libsodium for "
      "${triple}, and ${why}")
  endif()
  set(build ${CMAKE_BINARY_DIR}/agent-linux-${platform})
  set(staged ${MORV_AGENTS_STAGE}/morv-agent-linux-${platform})
  ExternalProject_Add(agent-linux-${platform}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${build}
    PREFIX ${build}/ep
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/${triple}.cmake
      -DCMAKE_BUILD_TYPE=Release
      -DMORV_AGENT_ONLY=ON
      -DMORV_WERROR=${MORV_WERROR}
      -DMORV_DATAGRAM=${datagram}
      -DMORV_SODIUM_ROOT=${sodium_root}
      -DCMAKE_EXE_LINKER_FLAGS=-s
    # Sources are shared with this build, so the nested one always looks.
    BUILD_ALWAYS ON
    INSTALL_COMMAND ${CMAKE_COMMAND} -E make_directory ${MORV_AGENTS_STAGE}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${build}/agent/morv-agent ${staged}
    BUILD_BYPRODUCTS ${staged}
    ${sodium_depends})
  set(MORV_STAGED_AGENTS ${MORV_STAGED_AGENTS} ${staged} PARENT_SCOPE)
  set(MORV_AGENT_TARGETS ${MORV_AGENT_TARGETS} agent-linux-${platform} PARENT_SCOPE)
endfunction()

morv_cross_agent(arm64 aarch64-linux-gnu g++-aarch64-linux-gnu)
morv_cross_agent(riscv64 riscv64-linux-gnu g++-riscv64-linux-gnu)
