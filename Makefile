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

# Fuzzing: every directory fuzz/NAME/ holds a libFuzzer target (*.cpp), a seed corpus (corpus/) and a file
# `sources` naming the library sources it is built with (globs allowed; an optional `libs` names libraries).
# Each target runs FUZZ_SECONDS; new inputs go to $(FUZZ_BUILD)/NAME/corpus, crashes beside it.
# Clang 16 implements what std::expected needs but does not announce it, hence the __cpp_concepts override.
FUZZ_SECONDS ?= 60
FUZZ_BUILD ?= build-fuzz
FUZZ_CXX ?= clang++-16
FUZZ_CXXFLAGS ?= -std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L -g -O1 -I. \
	-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
FUZZ_FLAGS ?= -rss_limit_mb=1024 -malloc_limit_mb=64

fuzz:
	@QV_FUZZ_DEPS=1 scripts/install-deps
	@set -e; for dir in fuzz/*/; do \
	  name=$$(basename $$dir); out=$(FUZZ_BUILD)/$$name; mkdir -p $$out/corpus; \
	  echo "fuzz: $$name for $(FUZZ_SECONDS)s"; \
	  $(FUZZ_CXX) $(FUZZ_CXXFLAGS) $$dir*.cpp $$(cat $${dir}sources) -o $$out/fuzzer $$(cat $${dir}libs 2>/dev/null); \
	  $$out/fuzzer $(FUZZ_FLAGS) -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=$$out/ $$out/corpus $${dir}corpus; \
	done

# The benchmark (not part of test): bench/run.py times the client against curl and jq. It serves the
# reader on the fixed port 8904, so it holds the same machine-wide lock as the fixed-port tests.
$(BUILD)/bench/qv-bench-server: bench/server.cpp
	@mkdir -p $(@D)
	$(CXX) -O2 -std=c++20 -Wall -Wextra -pthread $< -o $@

# The reference printer: the same body parsed with simdjson and printed as the client prints it.
$(BUILD)/bench/qv-bench-simdjson: bench/simdjson_ref.cpp
	@mkdir -p $(@D)
	$(CXX) -O2 -std=c++20 -Wall -Wextra $< -o $@ -lsimdjson

bench: build $(BUILD)/bench/qv-bench-server $(BUILD)/bench/qv-load
	@QV_BENCH_DEPS=1 scripts/install-deps
	@$(MAKE) --no-print-directory $(BUILD)/bench/qv-bench-simdjson
	QV_BUILD=$(BUILD) flock /tmp/quorvane-fixed-ports.lock python3 bench/run.py
	$(BUILD)/bench/qv-load --server $(BUILD)/quorvane-devserver

# The devserver's load figures (bench/load.cpp): free ports only, so no lock.
$(BUILD)/bench/qv-load: bench/load.cpp
	@mkdir -p $(@D)
	$(CXX) -O2 -std=c++20 -Wall -Wextra -pthread $< -o $@ $$(pkg-config --cflags --libs cpp-httplib) -lssl -lcrypto

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD)
