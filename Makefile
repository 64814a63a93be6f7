# The README's commands. Each target installs what is missing, then builds.
#   make demo   build and run the built-in example job
#   make test   build and run the whole test suite with CTest
#   make bench  build and run the benchmarks
#   make debug  build and test with AddressSanitizer and UBSan
#   make format lay the C++ sources out by .clang-format (clang-format 14);
#               scripts/check-format checks them, as CI does
#   make check-cuda     compile and link for CUDA (sm_80) in build-cuda/
#   make check-hip      compile and link for HIP (gfx908) in build-hip/
#   make check-offload  build with OpenMP offload in build-offload/ and run
#                       the plug-in's tests and the device-path agreement
#                       in device memory (each check skips, saying why,
#                       where its toolchain is absent)
# KOKKOS=openmp (default) builds against Kokkos with the OpenMP back end,
# built once per machine by scripts/build-kokkos; KOKKOS=cuda, hip or
# openmptarget against Kokkos with that device back end, built the same way;
# KOKKOS=debian against Debian's Serial-only Kokkos. CMAKE_FLAGS=-DKokkos_ROOT=...
# takes your own.

BUILD ?= build
JOBS ?= $(shell nproc)
KOKKOS ?= openmp
CMAKE_FLAGS ?=
CONFIGURE_FLAGS = -DPARDRIFT_KOKKOS=$(KOKKOS) $(CMAKE_FLAGS)

.PHONY: all deps configure build test demo bench debug clean check-cuda check-hip check-offload format

all: build

DEVICE_KOKKOS = $(filter cuda hip openmptarget,$(KOKKOS))

deps:
	@scripts/install-deps $(DEVICE_KOKKOS)
ifneq ($(filter openmp cuda hip openmptarget,$(KOKKOS)),)
ifeq ($(findstring Kokkos_ROOT,$(CMAKE_FLAGS)),)
	@scripts/build-kokkos $(DEVICE_KOKKOS)
endif
endif

configure: deps
	cmake --preset default -B $(BUILD) $(CONFIGURE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The demo builds only the runner and the plug-ins its job loads.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target demo_programs
	@scripts/run-demo $(BUILD)

bench: deps
	cmake --preset bench -B $(BUILD) $(CONFIGURE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	@scripts/run-benchmarks $(BUILD)

debug: deps
	cmake --preset debug $(CONFIGURE_FLAGS)
	cmake --build build-debug -j $(JOBS)
	ctest --test-dir build-debug --output-on-failure -j $(JOBS)

format:
	@scripts/check-format --fix

check-cuda:
	@scripts/check-device cuda

check-hip:
	@scripts/check-device hip

check-offload:
	@scripts/check-device openmptarget

clean:
	rm -rf $(BUILD) build-debug
