# Installing the manual and the format notes, and the Debian package.
#
#   cmake --build build && (cd build && cpack -G DEB)
#
# gives build/vexlan_<version>_<arch>.deb with /usr/bin/vexlan, the manual
# page and the format reference. scripts/package_check.sh builds, installs,
# tries and removes it.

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

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexlan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vexlan developers")
set(CPACK_PACKAGE_CONTACT "Vexlan developers <dev@vexlan.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "interactive one-file compressor with a static Huffman code")
set(CPACK_PACKAGE_DESCRIPTION
  "Vexlan packs one file into a one-file archive and restores it, through a\n"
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
