# Front door: every target installs what is missing first, then drives CMake.
JOBS ?= $(shell nproc)
# CMake's generated makefiles run make recursively; without this every target prints
# "Entering directory" and "Leaving directory" lines.
MAKEFLAGS += --no-print-directory
BUILD ?= build
SAN_BUILD ?= build-sanitize
QV_WERROR ?= OFF
CMAKE_FLAGS ?=
# Install prefix (empty: the one the build was configured with, /usr/local by default); DESTDIR is honoured.
PREFIX ?=

.PHONY: all deps build test test-sanitize demo bench fuzz install clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=$(QV_WERROR) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

$(SAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_WERROR=$(QV_WERROR) $(CMAKE_FLAGS)

test-sanitize: deps $(SAN_BUILD)/CMakeCache.txt
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

demo: deps
	@BUILD=$(BUILD) JOBS=$(JOBS) scripts/demo

# Builds only what is installed (the programs, the manual page, the completions), stripped.
install: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target quorvane-cli quorvane-devserver docs
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --strip $(if $(PREFIX),--prefix "$(PREFIX)")

# Fuzzing: the targets of fuzz/targets.cmake built with clang and libFuzzer (the fuzz preset, in
# build-fuzz), then run one after the other for FUZZ_SECONDS each; new inputs go to
# build-fuzz/fuzz/NAME/corpus, crashes beside it.
FUZZ_SECONDS ?= 60
FUZZ_BUILD ?= build-fuzz

fuzz:
	@QV_FUZZ_DEPS=1 scripts/install-deps
	cmake --preset fuzz -DQV_FUZZ_SECONDS=$(FUZZ_SECONDS)
	cmake --build --preset fuzz -j $(JOBS)
	cmake --build --preset fuzz --target fuzz-run

# The benchmark (not part of test): bench/run.py times the client against curl, jq and the simdjson
# reference printer, then bench/load.cpp measures the devserver and bench/publish.py the publish rows
# (simulate beside wrk and qv-load, rate accuracy, memory, messages publish), all on free ports.
# The configure step runs again so that a simdjson installed just now is found.
bench: build
	@QV_BENCH_DEPS=1 scripts/install-deps
	@cmake -S . -B $(BUILD) > /dev/null
	cmake --build $(BUILD) -j $(JOBS) --target bench-programs
	QV_BUILD=$(BUILD) python3 bench/run.py
	$(BUILD)/bench/qv-load --server $(BUILD)/quorvane-devserver
	QV_BUILD=$(BUILD) python3 bench/publish.py

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD)
