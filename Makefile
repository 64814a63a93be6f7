# The README's commands. Each target installs what is missing, then builds.
#   make demo   build and run the built-in example job
#   make test   build and run the whole test suite with CTest
#   make bench  build and run the benchmarks
#   make debug  build and test with AddressSanitizer and UBSan
# KOKKOS=openmp (default) builds against Kokkos with the OpenMP back end,
# built once per machine by scripts/build-kokkos; KOKKOS=debian against
# Debian's Serial-only Kokkos. CMAKE_FLAGS=-DKokkos_ROOT=... takes your own.

BUILD ?= build
JOBS ?= $(shell nproc)
KOKKOS ?= openmp
CMAKE_FLAGS ?=
CONFIGURE_FLAGS = -DPARDRIFT_KOKKOS=$(KOKKOS) $(CMAKE_FLAGS)

.PHONY: all deps configure build test demo bench debug clean

all: build

deps:
	@scripts/install-deps
ifeq ($(KOKKOS),openmp)
ifeq ($(findstring Kokkos_ROOT,$(CMAKE_FLAGS)),)
	@scripts/build-kokkos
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

clean:
	rm -rf $(BUILD) build-debug
