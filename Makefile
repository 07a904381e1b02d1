# Front door: every target installs what is missing first, then drives CMake.
JOBS ?= $(shell nproc)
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

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) $(if $(PREFIX),--prefix "$(PREFIX)")

# The benchmark (not part of test): bench/run.py times the client against curl and jq.
$(BUILD)/bench/qv-bench-server: bench/server.cpp
	@mkdir -p $(@D)
	$(CXX) -O2 -std=c++20 -Wall -Wextra -pthread $< -o $@

bench: build $(BUILD)/bench/qv-bench-server
	QV_BUILD=$(BUILD) python3 bench/run.py

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
