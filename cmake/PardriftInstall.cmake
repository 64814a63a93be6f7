# What "cmake --install" puts where: the runner, the libraries and plug-ins,
# the public headers (each package installs its own inc/), a CMake package
# config with imported targets Corvane::Util, Corvane::Iface,
# Corvane::Formats, Corvane::App, Corvane::Std and Corvane::Pardrift, and a
# pkg-config file for the host libraries. Every run path is relative to the
# file that holds it, so the installed tree can be moved or copied.
include(CMakePackageConfigHelpers)

set(_pardrift_exported CorvaneUtil CorvaneIface CorvaneFormats CorvaneApp CorvaneStd CorvanePardrift)
foreach(_target IN LISTS _pardrift_exported)
  string(REGEX REPLACE "^Corvane" "" _short ${_target})
  set_target_properties(${_target} PROPERTIES EXPORT_NAME ${_short})
endforeach()
install(TARGETS ${_pardrift_exported} EXPORT CorvanePardriftTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(TARGETS corvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH _pardrift_bin_to_lib "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
  set_property(TARGET corvane PROPERTY INSTALL_RPATH "$ORIGIN/${_pardrift_bin_to_lib}")
else()
  set_property(TARGET corvane PROPERTY INSTALL_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
endif()

# Kokkos built into one user's cache is copied into the tree (about 5 MB), so
# the installed plug-in and anyone building against the package use the copy.
if(PARDRIFT_KOKKOS_BUNDLED_PREFIX)
  install(DIRECTORY "${PARDRIFT_KOKKOS_BUNDLED_PREFIX}/lib/" DESTINATION ${CMAKE_INSTALL_LIBDIR}
    USE_SOURCE_PERMISSIONS)
  install(DIRECTORY "${PARDRIFT_KOKKOS_BUNDLED_PREFIX}/include/" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  set(PARDRIFT_CONFIG_KOKKOS_HINT "\${_corvane_pardrift_prefix}/${CMAKE_INSTALL_LIBDIR}/cmake/Kokkos")
  set(PARDRIFT_CONFIG_KOKKOS_SEARCH "NO_DEFAULT_PATH")
else()
  set(PARDRIFT_CONFIG_KOKKOS_HINT "${Kokkos_DIR}")
  set(PARDRIFT_CONFIG_KOKKOS_SEARCH "")
endif()

set(_pardrift_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/CorvanePardrift)
install(EXPORT CorvanePardriftTargets NAMESPACE Corvane:: DESTINATION ${_pardrift_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/CorvanePardriftConfig.cmake.in
  ${PROJECT_BINARY_DIR}/CorvanePardriftConfig.cmake INSTALL_DESTINATION ${_pardrift_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/CorvanePardriftConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/CorvanePardriftConfig.cmake ${PROJECT_BINARY_DIR}/CorvanePardriftConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/PardriftKokkosTarget.cmake DESTINATION ${_pardrift_cmake_dir})

# pkg-config finds the host libraries relative to its own file.
file(RELATIVE_PATH _pardrift_pc_to_prefix "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${PROJECT_SOURCE_DIR}/cmake/corvane-pardrift.pc.in ${PROJECT_BINARY_DIR}/corvane-pardrift.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/corvane-pardrift.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The installed tree runs, and builds outside projects, with the build folder
# and the Kokkos cache out of reach.
if(PARDRIFT_BUILD_TESTS)
  find_program(PARDRIFT_PYTHON3 python3 HINTS /usr/bin)
  add_test(NAME installed_tree
    COMMAND ${PARDRIFT_PYTHON3} ${PROJECT_SOURCE_DIR}/corvane/app/test/installed_tree.py
      ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${PARDRIFT_PYTHON3} "${PARDRIFT_KOKKOS_BUNDLED_PREFIX}")
  set_tests_properties(installed_tree PROPERTIES TIMEOUT 600)
endif()
