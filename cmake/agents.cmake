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
  # The datagram link where libsodium's archive for that processor is in
  # its cross sysroot or its multiarch directory.
  # An agent asked to have it everywhere (ON) fails its own configure
  # without it.
  set(datagram OFF)
  if(MORV_DATAGRAM_CHOICE STREQUAL "ON"
     OR (MORV_DATAGRAM_CHOICE STREQUAL "AUTO" AND (EXISTS /usr/${triple}/lib/libsodium.a OR EXISTS /usr/lib/${triple}/libsodium.a)))
    set(datagram ON)
  endif()
  if(datagram)
    set(MORV_DATAGRAM_PLATFORMS ${MORV_DATAGRAM_PLATFORMS} linux-${platform} PARENT_SCOPE)
  else()
    message(STATUS "The linux-${platform} agent is built without the datagram link: no static libsodium for ${triple}")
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
      -DCMAKE_EXE_LINKER_FLAGS=-s
    # Sources are shared with this build, so the nested one always looks.
    BUILD_ALWAYS ON
    INSTALL_COMMAND ${CMAKE_COMMAND} -E make_directory ${MORV_AGENTS_STAGE}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${build}/agent/morv-agent ${staged}
    BUILD_BYPRODUCTS ${staged})
  set(MORV_STAGED_AGENTS ${MORV_STAGED_AGENTS} ${staged} PARENT_SCOPE)
  set(MORV_AGENT_TARGETS ${MORV_AGENT_TARGETS} agent-linux-${platform} PARENT_SCOPE)
endfunction()

morv_cross_agent(arm64 aarch64-linux-gnu g++-aarch64-linux-gnu)
morv_cross_agent(riscv64 riscv64-linux-gnu g++-riscv64-linux-gnu)
