# make demo   install what is missing, build, run the example
# make test   install what is missing, build, run every test
# make bench  build and run the benchmarks
# make fuzz   install clang, build the fuzzers in build-fuzz, run each for
#             FUZZ_SECONDS seconds
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

# CPython 3.13 is the target: PYTHON wins, then a working 3.13, then python3.
PYTHON ?= $(shell scripts/find-python)

.PHONY: deps configure build test demo bench fuzz clean

deps:
	scripts/install-deps $(CURDIR)/$(BUILD)/deps/include

configure: deps
	cmake -S . -B $(BUILD) -DPython3_EXECUTABLE=$(PYTHON) \
	      -DTAVIX_DEPS_INCLUDE=$(CURDIR)/$(BUILD)/deps/include >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	scripts/run-examples $(BUILD) $(PYTHON)

bench: build
	scripts/run-benches $(BUILD) $(PYTHON)

fuzz: deps
	scripts/install-fuzz-deps
	cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-19 -DTAVIX_BUILD_FUZZERS=ON \
	      -DTAVIX_BUILD_TESTS=OFF -DTAVIX_BUILD_BENCHMARKS=OFF -DPython3_EXECUTABLE=$(PYTHON) \
	      -DTAVIX_DEPS_INCLUDE=$(CURDIR)/$(BUILD)/deps/include >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target tavix_fuzzers
	scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
