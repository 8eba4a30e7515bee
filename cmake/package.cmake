# `make package`: a Debian package of what `make install` installs, under /usr.
# Its dependencies are worked out by dpkg-shlibdeps from the programs
# themselves; none is listed by hand.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Morv maintainers <maintainers@morv.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "shell sessions that outlive the terminal, here or over ssh")
set(CPACK_PACKAGE_DESCRIPTION
  "morv-agent keeps shell sessions on pseudo-terminals with their output in capped logs, so a client that comes back gets exactly what it missed. morv attaches a terminal to them, locally or through ssh, and can put the static agent on a host that lacks it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ssh carries morv to other hosts; it still works on this one without it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "openssh-client")
include(CPack)
