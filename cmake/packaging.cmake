# Installing the manual, the format notes, the bash completion, the MIME
# type and magic(5) fragment of archives, the copyright and changelog, and
# the Debian packages.
#
#   cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build && (cd build && cpack -G DEB)
#
# gives three packages in build/, one per install component (the /usr prefix
# at configure time puts the library in Debian's multiarch directory):
#
#   vexlan_<version>-1_<arch>.deb         the program, its manual page, its
#       completion, the format notes, the MIME type and the magic(5)
#       fragment: the component "Unspecified", as the top CMakeLists.txt
#       installs the program without naming one
#   libvexlan1_<version>-1_<arch>.deb     the shared library under its soname,
#       with its symbols and shlibs files and the ldconfig trigger: the
#       component "library" (cmake/library.cmake)
#   libvexlan-dev_<version>-1_<arch>.deb  the header, the static library, the
#       unversioned link, vexlan.pc, the CMake package, the interface notes
#       and the example: the component "development"
#
# Each carries the copyright and changelog under its own name.
# scripts/package_check.sh builds them, runs lintian on them, checks what the
# library exports, builds the example against them, and tries the program,
# the manual and the completion unpacked into a scratch folder.

include(GNUInstallDirs)

set(vexlanLibraryPackages OFF)
if(TARGET vexlan_shared)
  set(vexlanLibraryPackages ON)
  get_target_property(vexlanSoversion vexlan_shared SOVERSION)
  set(vexlanLibraryPackage libvexlan${vexlanSoversion})
  set(vexlanDevPackage libvexlan-dev)
endif()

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
# and compression a distribution keeps it, in every package's own folder.
set(changelogSource ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)
if(VEXLAN_GZIP)
  set(changelogGz ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
  add_custom_command(OUTPUT ${changelogGz}
    COMMAND ${VEXLAN_GZIP} -9 -n -c ${changelogSource} > ${changelogGz}
    DEPENDS ${changelogSource}
    COMMENT "Compressing the changelog")
  add_custom_target(vexlan_changelog ALL DEPENDS ${changelogGz})
endif()
function(vexlan_package_docs package component)
  set(docDir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright DESTINATION ${docDir} COMPONENT ${component})
  if(VEXLAN_GZIP)
    install(FILES ${changelogGz} DESTINATION ${docDir} COMPONENT ${component})
  else()
    install(FILES ${changelogSource} DESTINATION ${docDir} RENAME changelog.Debian COMPONENT ${component})
  endif()
endfunction()
vexlan_package_docs(vexlan Unspecified)
if(vexlanLibraryPackages)
  vexlan_package_docs(${vexlanLibraryPackage} library)
  vexlan_package_docs(${vexlanDevPackage} development)
  # The interface in prose and the example program, where Debian keeps a
  # library's documentation.
  set(devDocDir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${vexlanDevPackage})
  if(EXISTS ${PROJECT_SOURCE_DIR}/docs/api.md)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/api.md DESTINATION ${devDocDir} COMPONENT development)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/examples/pack_and_restore.c DESTINATION ${devDocDir}/examples
    COMPONENT development)
  set(overrides ${PROJECT_SOURCE_DIR}/cmake/debian/${vexlanLibraryPackage}.lintian-overrides)
  if(NOT EXISTS ${overrides})
    message(FATAL_ERROR "No ${overrides} for the soname libvexlan.so.${vexlanSoversion}")
  endif()
  install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${vexlanLibraryPackage}
    COMPONENT library)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/completion/vexlan
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# What a .vxp file is, for the system: the MIME type application/x-vexlan
# where the shared MIME-info database reads its sources (the shared-mime-info
# package's trigger on that folder rebuilds the cache, so the package needs
# no trigger or script of its own), and a magic(5) fragment for file(1) in
# the program's own data folder: file reads it when named with -m.
install(FILES ${PROJECT_SOURCE_DIR}/data/vexlan.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages)
install(FILES ${PROJECT_SOURCE_DIR}/data/vexlan.magic DESTINATION ${CMAKE_INSTALL_DATADIR}/vexlan RENAME magic)

# The compilers' identification strings in .comment are of no use in an
# installed program; distribution tools remove them when they strip. In the
# program's component, which the install rule of the program itself is in.
if(CMAKE_OBJCOPY)
  install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vexlan\" COMMAND_ERROR_IS_FATAL ANY)")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexlan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vexlan developers")
set(CPACK_PACKAGE_CONTACT "Vexlan developers <dev@vexlan.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

# Every summary and description is the package's own: CPACK_PACKAGE_
# DESCRIPTION_SUMMARY stays unset, as CPack would put it before each.
set(aboutVexlan
  "Vexlan packs files into one-file archives and restores them. It measures"
  "two byte models (the byte values, and the differences between neighbouring"
  "bytes), keeps the cheaper static Huffman code or stores the file unchanged.")
list(JOIN aboutVexlan "\n" aboutVexlan)

set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME vexlan)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "one-file compressor with a static Huffman code
${aboutVexlan}

This package holds the program: a command line with the options of the
common compressors, and a short dialogue on the console with a ten-cell
progress gauge.")

if(vexlanLibraryPackages)
  list(APPEND CPACK_COMPONENTS_ALL library development)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${vexlanLibraryPackage})
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "library for one-file archives with a static Huffman code
${aboutVexlan}

This package holds the shared library, libvexlan, which packs, restores and
checks such archives in memory or over file descriptors.")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${vexlanDevPackage})
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "library for one-file archives - development files
${aboutVexlan}

This package holds what building a program with libvexlan needs: the C
header, the static library, the pkg-config file and the CMake package.")

  # The program and the development files depend on the library of the same
  # version, written as libvexlan1 (= <version>-<release>).
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  set(CPACK_COMPONENT_UNSPECIFIED_DEPENDS library)
  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)

  # The library's control files: what programs built against it depend on,
  # per symbol (symbols; scripts/package_check.sh holds the library to it)
  # and for the whole library (shlibs: this version or a later one), and the
  # trigger that refreshes the loader's cache.
  set(controlDir ${PROJECT_BINARY_DIR}/debian-control/${vexlanLibraryPackage})
  set(symbols ${PROJECT_SOURCE_DIR}/cmake/debian/${vexlanLibraryPackage}.symbols)
  if(NOT EXISTS ${symbols})
    message(FATAL_ERROR "No ${symbols} for the soname libvexlan.so.${vexlanSoversion}")
  endif()
  get_target_property(libraryVersion vexlan_shared VERSION)
  configure_file(${symbols} ${controlDir}/symbols COPYONLY)
  file(CONFIGURE OUTPUT ${controlDir}/shlibs
    CONTENT "libvexlan ${vexlanSoversion} ${vexlanLibraryPackage} (>= ${libraryVersion})\n")
  file(CONFIGURE OUTPUT ${controlDir}/triggers CONTENT "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${controlDir}/shlibs ${controlDir}/symbols ${controlDir}/triggers)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  # A program linked to the shared library of the build tree: dpkg-shlibdeps
  # finds it there (and then relies on the dependency above).
  get_target_property(sharedDir vexlan_shared LIBRARY_OUTPUT_DIRECTORY)
  if(NOT sharedDir)
    get_target_property(sharedDir vexlan_shared BINARY_DIR)
  endif()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${sharedDir})
endif()

# Library dependencies come from the binaries themselves when dpkg-shlibdeps
# (package dpkg-dev) is there; otherwise the C++ runtime is named by hand.
# The shared library's come from cmake/debian/library_depends.cmake.
find_program(VEXLAN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VEXLAN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  if(vexlanLibraryPackages)
    set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS OFF)
    # The built library's path, one file per configuration, and the file
    # that cpack reads, which picks the one of the configuration packaged.
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/CPackLibrary-$<CONFIG>.cmake
      CONTENT "set(vexlanSharedFile [[$<TARGET_FILE:vexlan_shared>]])\n")
    set(projectConfig ${PROJECT_BINARY_DIR}/CPackLibraryDepends.cmake)
    file(CONFIGURE OUTPUT ${projectConfig} CONTENT "set(vexlanLibraryFiles [[${PROJECT_BINARY_DIR}/CPackLibrary]])
set(vexlanDefaultConfig [[${CMAKE_BUILD_TYPE}]])
set(vexlanShlibdeps [[${VEXLAN_DPKG_SHLIBDEPS}]])
set(vexlanWorkDir [[${PROJECT_BINARY_DIR}/_CPack_Packages/library-shlibdeps]])
include([[${PROJECT_SOURCE_DIR}/cmake/debian/library_depends.cmake]])
")
    set(CPACK_PROJECT_CONFIG_FILE ${projectConfig})
  endif()
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "")
endif()

include(CPack)
