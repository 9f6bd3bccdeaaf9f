# Install layout and the vendor tools' Debian package.
#
#   bin/                           orb-brand, orb-sign, orb-fetch, orb-vendor-sim, orb-reg
#   libexec/orb/kvorb              the generic installer: the base orb-brand brands, and the
#                                  program the polkit action lets pkexec run as root. It is not a
#                                  command anyone types (users run the branded copy they
#                                  downloaded), so it stays off PATH, in the folder for programs
#                                  that other programs run.
#   share/polkit-1/actions/        the installer's polkit action (packaging/), naming
#                                  <prefix>/libexec/orb/kvorb; polkit reads only
#                                  /usr/share/polkit-1/actions, so outside /usr one root command
#                                  copies it there (docs/vendor.md, "Install layout")
#   share/man/man1/                one page per tool (docs/man/)
#   share/man/man8/kvorb.8         the installer's command line (a root program: section 8)
#   share/doc/orb/                 README.md and the vendor's guide
#
# `cmake --install <build> [--prefix <folder>]` (DESTDIR=... for a staging folder) writes this
# tree and nothing outside it, after `cmake --build <build>` (the target orb-install-set builds
# exactly what it installs); `cpack -G DEB` in the build folder makes
# orb-vendor-tools_<version>_<arch>.deb of it under the configured prefix (configure with
# -DCMAKE_INSTALL_PREFIX=/usr for a package in /usr).
#
# The programs are installed stripped: kvorb is the base every branded installer is copied from,
# and a download installer's size is the first thing its users meet.
include(GNUInstallDirs)
option(ORB_INSTALL_STRIPPED "Strip the installed programs (kvorb is the base of every branded installer)" ON)

set(ORB_VENDOR_TOOLS orb-brand orb-sign orb-fetch orb-vendor-sim orb-reg)
set(ORB_INSTALLER_DIR "${CMAKE_INSTALL_LIBEXECDIR}/orb")

install(TARGETS ${ORB_VENDOR_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kvorb RUNTIME DESTINATION ${ORB_INSTALLER_DIR})
if(ORB_INSTALL_STRIPPED AND CMAKE_STRIP)
  set(_installed "")
  foreach(_t ${ORB_VENDOR_TOOLS})
    string(APPEND _installed " \"${CMAKE_INSTALL_BINDIR}/${_t}\"")
  endforeach()
  string(APPEND _installed " \"${ORB_INSTALLER_DIR}/kvorb\"")
  install(CODE "
    foreach(_orb_f ${_installed})
      set(_orb_p \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${_orb_f}\")
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-all \"\${_orb_p}\" RESULT_VARIABLE _orb_rc)
      if(NOT _orb_rc EQUAL 0)
        message(FATAL_ERROR \"cannot strip \${_orb_p}\")
      endif()
    endforeach()
  ")
endif()

# Manual pages, written by hand in docs/man/ (SYNOPSIS, DESCRIPTION, OPTIONS, EXIT STATUS, SEE ALSO).
foreach(_t ${ORB_VENDOR_TOOLS})
  install(FILES ${CMAKE_SOURCE_DIR}/docs/man/${_t}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/docs/kvorb.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/vendor.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Everything `cmake --install` needs, for builds that make only some targets (scripts/demo).
add_custom_target(orb-install-set DEPENDS ${ORB_VENDOR_TOOLS} kvorb)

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
