# make demo      install what is missing, build the module, run the example
# make test      install what is missing, build the tests, run every test
# make bench     build and run the benchmarks
# make sanitize  the tests under AddressSanitizer and UBSan, in build-sanitize
# make tsan      the tests under ThreadSanitizer, in build-tsan
# make fuzz      install clang, build the fuzzers in build-fuzz, run each for
#                FUZZ_SECONDS seconds
# make clean     remove the folders these targets build in, and the picture
#                that make demo draws; never the checkout itself
# A build folder is configured when it is new or lacks a setting a target
# needs, and from scratch when it was configured for another PYTHON; after
# that the build re-runs CMake only when a CMake file changed.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
MAKEFLAGS += --no-print-directory

# CPython 3.13 is the target: PYTHON wins, then a working 3.13, then python3
# (looked for once per make).
ifeq ($(origin PYTHON),undefined)
PYTHON := $(shell scripts/find-python)
endif

# clingo.h, inside the build folder, wherever that is.
HEADERS = $(abspath $(BUILD))/deps/include
CONFIGURE = scripts/configure
COMMON = -DPython3_EXECUTABLE=$(PYTHON)
NO_EXTRAS = -DTAVIX_BUILD_TESTS=OFF -DTAVIX_BUILD_BENCHMARKS=OFF

.PHONY: deps configure build test demo bench sanitize tsan fuzz clean

deps:
	@scripts/install-deps $(HEADERS)

configure:
	@$(CONFIGURE) $(BUILD) $(HEADERS) $(COMMON) -DTAVIX_BUILD_TESTS=ON --if-new -DTAVIX_BUILD_BENCHMARKS=OFF

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Only the module and the examples: the build log is kept aside so that what
# a user sees is the examples' output.
demo:
	@$(CONFIGURE) $(BUILD) $(HEADERS) $(COMMON) --if-new $(NO_EXTRAS)
	@echo "demo: building the module (log: $(BUILD)/build.log)"
	@cmake --build $(BUILD) -j $(JOBS) --target tavix_examples >$(BUILD)/build.log 2>&1 || \
	  { cat $(BUILD)/build.log; exit 1; }
	@scripts/run-examples $(BUILD) $(PYTHON)

bench:
	@$(CONFIGURE) $(BUILD) $(HEADERS) $(COMMON) -DTAVIX_BUILD_BENCHMARKS=ON --if-new -DTAVIX_BUILD_TESTS=OFF
	@cmake --build $(BUILD) -j $(JOBS)
	@scripts/run-benches $(BUILD) $(PYTHON)

sanitize:
	@$(CONFIGURE) $(SANITIZE_BUILD) $(HEADERS) $(COMMON) -DTAVIX_SANITIZE=address,undefined \
	  -DTAVIX_BUILD_TESTS=ON -DTAVIX_BUILD_BENCHMARKS=OFF
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	@cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(JOBS)

tsan:
	@$(CONFIGURE) $(TSAN_BUILD) $(HEADERS) $(COMMON) -DTAVIX_SANITIZE=thread \
	  -DTAVIX_BUILD_TESTS=ON -DTAVIX_BUILD_BENCHMARKS=OFF
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	@cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS)

fuzz: deps
	scripts/install-fuzz-deps
	@$(CONFIGURE) $(FUZZ_BUILD) $(HEADERS) $(COMMON) -DTAVIX_BUILD_FUZZERS=ON \
	  -DTAVIX_BUILD_TESTS=OFF -DTAVIX_BUILD_BENCHMARKS=OFF --if-new -DCMAKE_CXX_COMPILER=clang++-19
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target tavix_fuzzers
	scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

# streaming_demo.svg is the picture that make demo draws in this folder. A
# build folder that is the checkout, or holds it, is refused.
clean:
	@scripts/clean '$(BUILD)' '$(SANITIZE_BUILD)' '$(TSAN_BUILD)' '$(FUZZ_BUILD)' streaming_demo.svg
