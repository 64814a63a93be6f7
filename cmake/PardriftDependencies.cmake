# Finds every dependency once and exposes each as an imported target.

find_package(Threads REQUIRED)
find_package(OpenMP REQUIRED COMPONENTS CXX)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
find_package(Boost 1.70 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(jsoncpp REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
# HDF5's C library (Debian's serial build); its CMake module needs C enabled.
pkg_check_modules(HDF5 REQUIRED IMPORTED_TARGET hdf5)

add_library(Pardrift::FFTW3f INTERFACE IMPORTED)
target_link_libraries(Pardrift::FFTW3f INTERFACE PkgConfig::FFTW3F)
# FFTW's thread library: its threads are used only by a benchmark that
# compares against them, its thread-safe planner by the host view transforms;
# they ship as a separate library beside libfftw3f, without a pkg-config file.
find_library(FFTW3F_THREADS_LIBRARY NAMES fftw3f_threads
  HINTS ${FFTW3F_LIBRARY_DIRS} REQUIRED)
add_library(Pardrift::FFTW3fThreads INTERFACE IMPORTED)
target_link_libraries(Pardrift::FFTW3fThreads INTERFACE ${FFTW3F_THREADS_LIBRARY} Pardrift::FFTW3f Threads::Threads)

if(TARGET JsonCpp::JsonCpp)
  set(PARDRIFT_JSONCPP_TARGET JsonCpp::JsonCpp)
else()
  set(PARDRIFT_JSONCPP_TARGET jsoncpp_lib)
endif()

include(PardriftKokkos)

if(PARDRIFT_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
endif()
if(PARDRIFT_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
