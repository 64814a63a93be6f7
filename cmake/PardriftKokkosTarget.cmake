# pardrift_kokkos_target(): the imported target Pardrift::Kokkos for the
# Kokkos that find_package(Kokkos) has just found, in either form a Kokkos
# config offers. Debian's Trilinos build sets Kokkos_INCLUDE_DIRS,
# Kokkos_LIBRARY_DIRS and Kokkos_LIBRARIES (the Kokkos::kokkos target it also
# defines points at the wrong include folder); a plain Kokkos build exports
# Kokkos::kokkos. Used by the build and by the installed package config.
macro(pardrift_kokkos_target)
  add_library(Pardrift::Kokkos INTERFACE IMPORTED)
  if(Kokkos_INCLUDE_DIRS AND Kokkos_LIBRARIES)
    set(_pardrift_kokkos_libs "")
    foreach(_lib IN LISTS Kokkos_LIBRARIES)
      find_library(_pardrift_kokkos_${_lib} NAMES ${_lib} HINTS ${Kokkos_LIBRARY_DIRS} REQUIRED)
      list(APPEND _pardrift_kokkos_libs ${_pardrift_kokkos_${_lib}})
    endforeach()
    target_include_directories(Pardrift::Kokkos SYSTEM INTERFACE ${Kokkos_INCLUDE_DIRS})
    target_link_libraries(Pardrift::Kokkos INTERFACE ${_pardrift_kokkos_libs} ${CMAKE_DL_LIBS})
    set(PARDRIFT_KOKKOS_FORM "include folders and libraries from the Trilinos config")
  elseif(TARGET Kokkos::kokkos)
    target_link_libraries(Pardrift::Kokkos INTERFACE Kokkos::kokkos)
    set(PARDRIFT_KOKKOS_FORM "the Kokkos::kokkos target")
  else()
    message(FATAL_ERROR "Kokkos was found at ${Kokkos_DIR} but offers neither Kokkos::kokkos nor Kokkos_INCLUDE_DIRS/Kokkos_LIBRARIES")
  endif()
endmacro()
