# Installing the manual, the format notes, the bash completion and the
# copyright and changelog, and the Debian package.
#
#   cmake --build build && (cd build && cpack -G DEB)
#
# gives build/vexlan_<version>_<arch>.deb with /usr/bin/vexlan, the manual
# page, the completion, the format reference and the package's copyright and
# changelog. scripts/package_check.sh builds it, runs lintian on it, and tries
# the program and the manual unpacked into a scratch folder.

include(GNUInstallDirs)

# Debian keeps manual pages compressed with gzip -9n (no name or time stamp in
# the header, so the package is the same from one build to the next).
find_program(VEXLAN_GZIP gzip)
set(manualSource ${PROJECT_SOURCE_DIR}/docs/vexlan.1)
if(VEXLAN_GZIP)
  set(manualGz ${PROJECT_BINARY_DIR}/vexlan.1.gz)
  add_custom_command(OUTPUT ${manualGz}
    COMMAND ${VEXLAN_GZIP} -9 -n -c ${manualSource} > ${manualGz}
    DEPENDS ${manualSource}
    COMMENT "Compressing the manual page")
  add_custom_target(vexlan_manual ALL DEPENDS ${manualGz})
  install(FILES ${manualGz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${manualSource} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/docs/format.md ${PROJECT_SOURCE_DIR}/docs/errors.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The license, as the Debian copyright file, and the changelog under the name
# and compression a distribution keeps it.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(changelogSource ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)
if(VEXLAN_GZIP)
  set(changelogGz ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
  add_custom_command(OUTPUT ${changelogGz}
    COMMAND ${VEXLAN_GZIP} -9 -n -c ${changelogSource} > ${changelogGz}
    DEPENDS ${changelogSource}
    COMMENT "Compressing the changelog")
  add_custom_target(vexlan_changelog ALL DEPENDS ${changelogGz})
  install(FILES ${changelogGz} DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${changelogSource} DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME changelog.Debian)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME vexlan)

install(FILES ${PROJECT_SOURCE_DIR}/completion/vexlan
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The compilers' identification strings in .comment are of no use in an
# installed program; distribution tools remove them when they strip.
if(CMAKE_OBJCOPY)
  install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vexlan\" COMMAND_ERROR_IS_FATAL ANY)")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexlan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vexlan developers")
set(CPACK_PACKAGE_CONTACT "Vexlan developers <dev@vexlan.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "one-file compressor with a static Huffman code")
set(CPACK_PACKAGE_DESCRIPTION
  "Vexlan packs files into one-file archives and restores them, from the\n"
  "command line with the options of the common compressors, or through a\n"
  "short dialogue on the console with a ten-cell progress gauge. It measures\n"
  "two byte models (the byte values, and the differences between neighbouring\n"
  "bytes), keeps the cheaper static Huffman code or stores the file unchanged.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# Library dependencies come from the binary itself when dpkg-shlibdeps
# (package dpkg-dev) is there; otherwise the C++ runtime is named by hand.
find_program(VEXLAN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VEXLAN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

include(CPack)
