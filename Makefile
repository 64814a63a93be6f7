# The README's commands. Each target installs what is missing, then builds.
#   make demo   build and run the built-in example job
#   make test   build and run the whole test suite with CTest
#   make bench  build and run the benchmarks
#   make debug  build and test with AddressSanitizer and UBSan

BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo bench debug clean

all: build

deps:
	@scripts/install-deps

configure: deps
	cmake --preset default -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: build
	@scripts/run-demo $(BUILD)

bench: deps
	cmake --preset bench -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	@scripts/run-benchmarks $(BUILD)

debug: deps
	cmake --preset debug $(CMAKE_FLAGS)
	cmake --build build-debug -j $(JOBS)
	ctest --test-dir build-debug --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) build-debug
