# Front end for the CMake build. `make test` is the one command that installs,
# builds and runs every test; `make example` runs the quick-start example; `make install`
# installs the Python module.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
PYTHON ?= /usr/bin/python3
CMAKE_FLAGS ?=

.PHONY: all deps configure build test ctest pytest asan-test bench example install clean

all: build

deps:
	scripts/install-deps

# Line tables only (-g1): backtraces keep files and lines, and the build is a quarter faster.
configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DPython3_EXECUTABLE=$(PYTHON) \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

ctest: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# pytest exits with 5 when it collects no tests; that is not a failure.
pytest: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) -m pytest -q python/tests; \
	  rc=$$?; if [ $$rc -eq 5 ]; then rc=0; fi; exit $$rc

test: ctest pytest

# handle_sigbus=0: the sanitizer's own SIGBUS handler would take the faults that the table-mapping
# guard turns into errors (its tests cut mapped files short on purpose).
asan-test: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DPython3_EXECUTABLE=$(PYTHON) -DZURUVER_SANITIZE=ON \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:handle_sigbus=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build-bench -G Ninja -DPython3_EXECUTABLE=$(PYTHON) -DZURUVER_BENCH=ON \
	  -DZURUVER_TESTS=OFF -DZURUVER_ASSERTIONS=OFF -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j $(JOBS)

# The example needs the module and what it links, not the test binaries.
example: configure
	cmake --build $(BUILD) -j $(JOBS) --target zuruver_py
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PYTHON) examples/quickstart.py

# The module and its type stubs where $(PYTHON) imports from: its user site folder, or
# PY_INSTALL_DIR=<folder> when given.
install: configure
	$(if $(PY_INSTALL_DIR),cmake -DZURUVER_PY_INSTALL_DIR=$(PY_INSTALL_DIR) $(BUILD))
	cmake --build $(BUILD) -j $(JOBS) --target zuruver_py
	cmake --install $(BUILD) --component python

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-bench
