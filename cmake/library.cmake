# Installing libvexlan for other programs to build against: the shared and
# the static library, include/vexlan.h, a pkg-config file and a CMake
# package, so that after `cmake --install build --prefix DIR` either of
#
#   cc prog.c $(pkg-config --cflags --libs vexlan)   (PKG_CONFIG_PATH: DIR's lib.../pkgconfig)
#   find_package(vexlan), target_link_libraries(prog PRIVATE vexlan::vexlan)
#
# builds a program. Two install components: "library", what a program needs
# at run time (the shared library and its soname link), and "development",
# what building one needs (the header, the static library, the unversioned
# link, the pkg-config file and the CMake package). The Debian packages of
# cmake/packaging.cmake are made of them.
#
# Included by the top CMakeLists.txt once it defines the targets
# vexlan_shared and vexlan_static; before that it does nothing.

if(TARGET vexlan_shared AND TARGET vexlan_static)
  include(GNUInstallDirs)
  include(CMakePackageConfigHelpers)

  get_target_property(vexlanLibraryVersion vexlan_shared VERSION)
  if(NOT vexlanLibraryVersion)
    message(FATAL_ERROR "cmake/library.cmake: vexlan_shared has no VERSION property")
  endif()
  set(vexlanPackageDir ${CMAKE_INSTALL_LIBDIR}/cmake/vexlan)

  # The install directories as install code sees them: under the prefix the
  # install goes to (`cmake --install --prefix`, cpack), which is known only
  # then, unless GNUInstallDirs was given absolute ones. pc* are the same for
  # vexlan.pc, relative to its ${prefix}.
  foreach(kind IN ITEMS LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
      set(at${kind} "${CMAKE_INSTALL_${kind}}")
      set(pc${kind} "${CMAKE_INSTALL_${kind}}")
    else()
      set(at${kind} "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${kind}}")
      set(pc${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
  endforeach()

  # The static library is C++ inside: a program that another language's
  # driver links (cc) needs the C++ runtime that the C++ driver adds by
  # itself, less what every C link has (libc and the compiler's support
  # libraries). vexlan.pc's Libs.private and the CMake package name it.
  set(vexlanCxxRuntime ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
  list(REMOVE_ITEM vexlanCxxRuntime c gcc gcc_s gcc_eh)
  list(REMOVE_DUPLICATES vexlanCxxRuntime)
  set(pcCxxRuntime)
  foreach(item IN LISTS vexlanCxxRuntime)
    if(IS_ABSOLUTE "${item}" OR item MATCHES "^-")
      string(APPEND pcCxxRuntime " ${item}")
    else()
      string(APPEND pcCxxRuntime " -l${item}")
    endif()
  endforeach()

  # The exported names: vexlan::vexlan, the shared library, and
  # vexlan::vexlan_static; with the installed header folder (INCLUDES
  # DESTINATION below).
  set_target_properties(vexlan_shared PROPERTIES EXPORT_NAME vexlan)
  set_target_properties(vexlan_static PROPERTIES EXPORT_NAME vexlan_static)

  install(TARGETS vexlan_shared EXPORT vexlanTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(TARGETS vexlan_static EXPORT vexlanTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/include/vexlan.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT development)

  # The compilers' identification strings in .comment are of no use in an
  # installed library; distribution tools remove them when they strip.
  if(CMAKE_OBJCOPY)
    set(stripTargets vexlan_shared vexlan_static)
    set(stripComponents library development)
    foreach(target component IN ZIP_LISTS stripTargets stripComponents)
      install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
        \"\$ENV{DESTDIR}${atLIBDIR}/$<TARGET_FILE_NAME:${target}>\" COMMAND_ERROR_IS_FATAL ANY)"
        COMPONENT ${component})
    endforeach()
  endif()

  # The CMake package.
  install(EXPORT vexlanTargets NAMESPACE vexlan:: DESTINATION ${vexlanPackageDir} COMPONENT development)
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vexlanConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/vexlanConfig.cmake INSTALL_DESTINATION ${vexlanPackageDir})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vexlanConfigVersion.cmake
    VERSION ${vexlanLibraryVersion} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vexlanConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/vexlanConfigVersion.cmake
    DESTINATION ${vexlanPackageDir} COMPONENT development)

  # vexlan.pc names the prefix the install goes to, so it is written at
  # install time, into the build tree, and installed from there.
  set(pcBuilt ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/vexlan.pc)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    set(pcLibdir [[${pcLIBDIR}]])
    set(pcIncludedir [[${pcINCLUDEDIR}]])
    set(pcVersion \"${vexlanLibraryVersion}\")
    set(pcCxxRuntime [[${pcCxxRuntime}]])
    configure_file(\"${CMAKE_CURRENT_LIST_DIR}/vexlan.pc.in\" \"${pcBuilt}\" @ONLY)
    file(INSTALL DESTINATION \"${atLIBDIR}/pkgconfig\" TYPE FILE FILES \"${pcBuilt}\")"
    COMPONENT development)
endif()
