# The compiler of a device build, chosen before project() enables C++: the
# Kokkos of a device back end dictates it. Included by the top CMakeLists.txt
# when PARDRIFT_KOKKOS names a device back end; a compiler given on the
# command line (-DCMAKE_CXX_COMPILER=...) is kept as it is.
#  - cuda: the nvcc_wrapper installed with that Kokkos (CUDA for sm_80);
#  - hip: Debian's hipcc for gfx908, host OpenMP from clang-16's runtime;
#  - openmptarget: clang-16 offloading to the host through libomptarget.
# The OpenMP settings are given explicitly because find_package(OpenMP)
# cannot find them with these compilers by itself.

set(_pardrift_scripts "${CMAKE_CURRENT_LIST_DIR}/../scripts")
execute_process(COMMAND "${_pardrift_scripts}/build-kokkos" "${PARDRIFT_KOKKOS}" --prefix
  OUTPUT_VARIABLE _pardrift_device_prefix OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND "${_pardrift_scripts}/install-deps" --omp-root
  OUTPUT_VARIABLE _pardrift_omp_root OUTPUT_STRIP_TRAILING_WHITESPACE)
set(_pardrift_omp_include "${_pardrift_omp_root}/lib/clang/16/include")
set(_pardrift_omp_flags "-fopenmp=libomp -isystem ${_pardrift_omp_include}")

macro(_pardrift_use_private_openmp)
  if(NOT EXISTS "${_pardrift_omp_root}/lib/libomp.so")
    message(FATAL_ERROR "clang-16's OpenMP runtime is not unpacked in \"${_pardrift_omp_root}\": "
      "run scripts/install-deps ${PARDRIFT_KOKKOS}")
  endif()
  set(OpenMP_CXX_FLAGS "${_pardrift_omp_flags}" CACHE STRING "OpenMP flags of the device build")
  set(OpenMP_CXX_LIB_NAMES "omp" CACHE STRING "OpenMP libraries of the device build")
  set(OpenMP_omp_LIBRARY "${_pardrift_omp_root}/lib/libomp.so" CACHE FILEPATH "OpenMP runtime of the device build")
  # Programs find the private runtime without any environment.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath,${_pardrift_omp_root}/lib")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath,${_pardrift_omp_root}/lib")
endmacro()

if(PARDRIFT_KOKKOS STREQUAL "cuda")
  if(NOT CMAKE_CXX_COMPILER)
    set(CMAKE_CXX_COMPILER "${_pardrift_device_prefix}/bin/nvcc_wrapper")
  endif()
elseif(PARDRIFT_KOKKOS STREQUAL "hip")
  if(NOT CMAKE_CXX_COMPILER)
    set(CMAKE_CXX_COMPILER hipcc)
  endif()
  # Every source is compiled for the GPU too: without a target hipcc probes
  # the machine for one.
  set(CMAKE_CXX_FLAGS_INIT "--offload-arch=gfx908")
  _pardrift_use_private_openmp()
elseif(PARDRIFT_KOKKOS STREQUAL "openmptarget")
  if(NOT CMAKE_CXX_COMPILER)
    set(CMAKE_CXX_COMPILER clang++-16)
  endif()
  set(CMAKE_CXX_FLAGS_INIT "${_pardrift_omp_flags} -fopenmp-targets=x86_64-pc-linux-gnu")
  _pardrift_use_private_openmp()
  # libomptarget loads its x86_64 plug-in from the same folder.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT} -L${_pardrift_omp_root}/lib")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CMAKE_SHARED_LINKER_FLAGS_INIT} -L${_pardrift_omp_root}/lib")
endif()
