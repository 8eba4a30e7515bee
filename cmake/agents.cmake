# The agents morv can put on other hosts, one per platform, named as the
# agent's own version line names its platform: morv-agent-linux-x86_64,
# morv-agent-linux-arm64. They are gathered in lib/morv/agents of the build
# tree, the same place relative to morv as after installation, so the built
# morv finds them exactly as the installed one does.
set(MORV_AGENTS_DESTINATION lib/morv/agents)
set(MORV_AGENTS_STAGE ${CMAKE_BINARY_DIR}/${MORV_AGENTS_DESTINATION})

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(MORV_NATIVE_PLATFORM linux-x86_64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(MORV_NATIVE_PLATFORM linux-arm64)
endif()

set(MORV_STAGED_AGENTS "")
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
endif()

# The arm64 agent, built with the project's own toolchain file by a nested
# build of the agent alone (the same settings as the arm64 preset), without
# symbols, as it only travels to other hosts.
find_program(MORV_AARCH64_CXX aarch64-linux-gnu-g++)
if(MORV_AARCH64_CXX AND NOT MORV_NATIVE_PLATFORM STREQUAL "linux-arm64" AND NOT CMAKE_CROSSCOMPILING)
  set(cross_default ON)
else()
  set(cross_default OFF)
endif()
option(MORV_ARM64_AGENT "Also build the linux-arm64 agent for other hosts" ${cross_default})

if(MORV_ARM64_AGENT)
  include(ExternalProject)
  set(arm64_build ${CMAKE_BINARY_DIR}/agent-linux-arm64)
  ExternalProject_Add(agent-linux-arm64
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${arm64_build}
    PREFIX ${arm64_build}/ep
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/aarch64-linux-gnu.cmake
      -DCMAKE_BUILD_TYPE=Release
      -DMORV_AGENT_ONLY=ON
      -DMORV_WERROR=${MORV_WERROR}
      -DCMAKE_EXE_LINKER_FLAGS=-s
    # Sources are shared with this build, so the nested one always looks.
    BUILD_ALWAYS ON
    INSTALL_COMMAND ${CMAKE_COMMAND} -E make_directory ${MORV_AGENTS_STAGE}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${arm64_build}/agent/morv-agent ${MORV_AGENTS_STAGE}/morv-agent-linux-arm64
    BUILD_BYPRODUCTS ${MORV_AGENTS_STAGE}/morv-agent-linux-arm64)
  list(APPEND MORV_STAGED_AGENTS ${MORV_AGENTS_STAGE}/morv-agent-linux-arm64)
endif()
