# One imported target, Pardrift::Kokkos, for the Kokkos chosen by
# PARDRIFT_KOKKOS, or for the user's own (-DKokkos_ROOT=... wins over both):
#  - openmp (default): Kokkos 3.4.01 with the OpenMP and Serial back ends,
#    built from Debian's trilinos source package by scripts/build-kokkos into
#    a cache folder outside the build folder; its CMake exports Kokkos::kokkos;
#  - cuda, hip, openmptarget: Kokkos 3.4.01 with that device back end, built
#    the same way into a cache folder of its own (scripts/build-kokkos BACKEND);
#  - debian: Debian's Trilinos build (libtrilinos-kokkos-dev), Serial only.
#    Its config sets Kokkos_INCLUDE_DIRS, Kokkos_LIBRARY_DIRS and
#    Kokkos_LIBRARIES; the Kokkos::kokkos target it also defines points at the
#    wrong include folder, so the variables are used.

set(_pardrift_kokkos_choices openmp cuda hip openmptarget debian)
if(NOT PARDRIFT_KOKKOS IN_LIST _pardrift_kokkos_choices)
  message(FATAL_ERROR "PARDRIFT_KOKKOS is \"${PARDRIFT_KOKKOS}\"; it must be one of: ${_pardrift_kokkos_choices} "
    "(or give your own Kokkos with -DKokkos_ROOT=...)")
endif()

if(Kokkos_ROOT OR DEFINED ENV{Kokkos_ROOT})
  find_package(Kokkos REQUIRED)
  set(_pardrift_kokkos_origin "your own (Kokkos_ROOT)")
elseif(PARDRIFT_KOKKOS STREQUAL "openmp")
  execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/build-kokkos" --prefix
    OUTPUT_VARIABLE _pardrift_kokkos_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _pardrift_kokkos_result)
  if(NOT _pardrift_kokkos_result EQUAL 0 OR NOT EXISTS "${_pardrift_kokkos_prefix}/.pardrift-kokkos-complete")
    message(FATAL_ERROR "Kokkos with the OpenMP back end is not built yet (looked in \"${_pardrift_kokkos_prefix}\"): "
      "run scripts/build-kokkos (make does it for you, about 20 s and 200 MB of downloads), "
      "or configure with -DPARDRIFT_KOKKOS=debian for Debian's Serial-only Kokkos")
  endif()
  find_package(Kokkos REQUIRED PATHS "${_pardrift_kokkos_prefix}" NO_DEFAULT_PATH)
  # This Kokkos lives in one user's cache: an installed tree carries a copy.
  set(PARDRIFT_KOKKOS_BUNDLED_PREFIX "${_pardrift_kokkos_prefix}")
  set(_pardrift_kokkos_origin "built from Debian's source package (${_pardrift_kokkos_prefix})")
elseif(NOT PARDRIFT_KOKKOS STREQUAL "debian")
  execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/build-kokkos" "${PARDRIFT_KOKKOS}" --prefix
    OUTPUT_VARIABLE _pardrift_kokkos_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _pardrift_kokkos_result)
  if(NOT _pardrift_kokkos_result EQUAL 0 OR NOT EXISTS "${_pardrift_kokkos_prefix}/.pardrift-kokkos-complete")
    message(FATAL_ERROR "Kokkos with the ${PARDRIFT_KOKKOS} back end is not built yet (looked in \"${_pardrift_kokkos_prefix}\"): "
      "run scripts/install-deps ${PARDRIFT_KOKKOS} and scripts/build-kokkos ${PARDRIFT_KOKKOS}")
  endif()
  find_package(Kokkos REQUIRED PATHS "${_pardrift_kokkos_prefix}" NO_DEFAULT_PATH)
  set(_pardrift_kokkos_origin "built from Debian's source package (${_pardrift_kokkos_prefix})")
else()
  find_package(Kokkos REQUIRED)
  set(_pardrift_kokkos_origin "Debian's package")
endif()

include(PardriftKokkosTarget)
pardrift_kokkos_target()
message(STATUS "Kokkos ${Kokkos_VERSION}, ${_pardrift_kokkos_origin}, back ends ${Kokkos_DEVICES}: ${PARDRIFT_KOKKOS_FORM}")
