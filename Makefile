# make demo   install what is missing, build, run the example
# make test   install what is missing, build, run every test
# make bench  build and run the benchmarks
BUILD ?= build
JOBS ?= $(shell nproc)

# CPython 3.13 is the target: PYTHON wins, then a working 3.13, then python3.
PYTHON ?= $(shell scripts/find-python)

.PHONY: deps configure build test demo bench clean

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

clean:
	rm -rf $(BUILD)
