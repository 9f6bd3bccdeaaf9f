# Install layout and the vendor tools' Debian package.
#
#   bin/                           orb-brand, orb-sign, orb-fetch, orb-vendor-sim, orb-reg
#   libexec/orb/kvorb              the generic installer: the base orb-brand brands, and the
#                                  program the polkit action lets pkexec run as root. It is not a
#                                  command anyone types (users run the branded copy they
#                                  downloaded), so it stays off PATH, in the folder for programs
#                                  that other programs run.
#   /usr/share/polkit-1/actions/   the installer's polkit action (packaging/; polkit reads only
#                                  there), naming <prefix>/libexec/orb/kvorb
#   share/man/man1/                one page per tool, made from its --help text (help2man)
#   share/man/man8/kvorb.8         the installer's command line (a root program: section 8)
#   share/doc/orb/                 README.md and the vendor's guide
#
# `cmake --install <build>` (DESTDIR=... for a staging folder) writes this tree; `cpack -G DEB` in
# the build folder makes orb-vendor-tools_<version>_<arch>.deb of it under the same prefix, so
# that the polkit action names the installer where the package puts it (configure with
# -DCMAKE_INSTALL_PREFIX=/usr for a package in /usr).
include(GNUInstallDirs)

set(ORB_VENDOR_TOOLS orb-brand orb-sign orb-fetch orb-vendor-sim orb-reg)
set(ORB_INSTALLER_DIR "${CMAKE_INSTALL_LIBEXECDIR}/orb")

install(TARGETS ${ORB_VENDOR_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kvorb RUNTIME DESTINATION ${ORB_INSTALLER_DIR})

# Manual pages from the tools' --help texts.
find_program(ORB_HELP2MAN help2man)
if(ORB_HELP2MAN)
  set(_pages "")
  set(orb-brand_NAME "write a branded installer from the generic one and a product folder")
  set(orb-sign_NAME "sign a package or installer, or check its signature")
  set(orb-fetch_NAME "download one file with the installer's download engine")
  set(orb-vendor-sim_NAME "the vendor's services on loopback, for tests and trials")
  set(orb-reg_NAME "read and write the installer's registry store")
  foreach(_t ${ORB_VENDOR_TOOLS})
    set(_page ${CMAKE_BINARY_DIR}/man/${_t}.1)
    add_custom_command(OUTPUT ${_page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${ORB_HELP2MAN} --no-info --no-discard-stderr --section=1 "--name=${${_t}_NAME}"
              --version-string=${PROJECT_VERSION} --output=${_page} $<TARGET_FILE:${_t}>
      DEPENDS ${_t}
      COMMENT "Manual page of ${_t}"
      VERBATIM)
    list(APPEND _pages ${_page})
  endforeach()
  add_custom_target(orb-man-pages ALL DEPENDS ${_pages})
  install(FILES ${_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man not found: the tools' manual pages are not made (scripts/setup installs it)")
endif()
install(FILES ${CMAKE_SOURCE_DIR}/docs/kvorb.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/vendor.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package of the vendor tools (with the generic installer they brand).
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "orb-vendor-tools")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Kestrelvane <orb@kestrelvane.test>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ORB vendor tools: brand, sign, test hosts, simulate the service")
set(CPACK_PACKAGE_DESCRIPTION
  "orb-brand, orb-sign, orb-fetch, orb-vendor-sim and orb-reg, with the generic ORB installer\n"
  "they brand and its polkit action.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Fonts for every language of the window's table (the library dependencies come on top), and
# the accessibility bus a screen reader reads the window on.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core, fonts-noto-core, fonts-noto-cjk, at-spi2-core")
set(CPACK_STRIP_FILES ON)
include(CPack)
