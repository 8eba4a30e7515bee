# `make install` / `cmake --install`: the programs in bin, the agents morv
# offers to other hosts in lib/morv/agents, the manual page and the bash
# completion where they exist.
include(GNUInstallDirs)

install(TARGETS morv-agent morv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET morv-helper)
  install(TARGETS morv-helper RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

foreach(agent IN LISTS MORV_STAGED_AGENTS)
  install(PROGRAMS ${agent} DESTINATION ${MORV_AGENTS_DESTINATION})
endforeach()

# Documents of the morv command, picked up as they are added.
file(GLOB_RECURSE MORV_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/morv/*.1)
if(MORV_MAN_PAGES)
  install(FILES ${MORV_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
file(GLOB_RECURSE MORV_BASH_COMPLETION CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/morv/*.bash ${PROJECT_SOURCE_DIR}/morv/*completion*)
list(REMOVE_DUPLICATES MORV_BASH_COMPLETION)
list(LENGTH MORV_BASH_COMPLETION completions)
if(completions EQUAL 1)
  # bash-completion loads a command's completion by the command's name.
  install(FILES ${MORV_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME morv)
elseif(completions GREATER 1)
  message(WARNING "more than one bash completion for morv: ${MORV_BASH_COMPLETION}")
endif()
