# Read by cpack (CPACK_PROJECT_CONFIG_FILE, through a file that
# cmake/packaging.cmake writes with the variables below): the dependencies
# of the shared library's package, from dpkg-shlibdeps on the built library.
# CPack's own dpkg-shlibdeps run is off for that package because with it
# CPack also writes maintainer scripts that call ldconfig, where Debian
# wants the ldconfig trigger that the package declares instead.
#
#   vexlanLibraryFiles   the start of the names of the files, one for each
#                        configuration, that set vexlanSharedFile, the built
#                        shared library: ...-<configuration>.cmake
#   vexlanDefaultConfig  the configuration of a single-configuration build
#   vexlanShlibdeps      dpkg-shlibdeps
#   vexlanWorkDir        a scratch folder (dpkg-shlibdeps wants debian/control)
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  if(CPACK_BUILD_CONFIG)
    include("${vexlanLibraryFiles}-${CPACK_BUILD_CONFIG}.cmake")
  else()
    include("${vexlanLibraryFiles}-${vexlanDefaultConfig}.cmake")
  endif()
  file(REMOVE_RECURSE "${vexlanWorkDir}")
  file(MAKE_DIRECTORY "${vexlanWorkDir}/debian")
  file(WRITE "${vexlanWorkDir}/debian/control" "")
  execute_process(COMMAND "${vexlanShlibdeps}" -O "${vexlanSharedFile}"
    WORKING_DIRECTORY "${vexlanWorkDir}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(REMOVE_RECURSE "${vexlanWorkDir}")
  if(NOT result EQUAL 0 OR NOT output MATCHES "^shlibs:Depends=.")
    message(FATAL_ERROR "dpkg-shlibdeps on ${vexlanSharedFile} failed (${result}): ${errors}")
  endif()
  string(REGEX REPLACE "^shlibs:Depends=" "" CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "${output}")
endif()
