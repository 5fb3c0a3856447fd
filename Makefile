# gurivo: `make run` builds and starts the panel; `make test` builds and runs every test.
BUILD   ?= build
PORT    ?=
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# `make run PORT=/dev/ttyUSB0` starts the panel for that port; it reaches the program through the
# environment, as one word the shell does not parse.
export GURIVO_MAKE_PORT = $(value PORT)

.PHONY: all deps configure build run test test-uart lint bench install package clean format

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD)

# One line for the build (ninja's own only for what a compiler says), then the panel.
run: configure
	@echo "make: building $(BUILD)/gurivo"
	@cmake --build $(BUILD) --target gurivo -- --quiet
	@scripts/run-panel $(BUILD) "$$GURIVO_MAKE_PORT"

test: deps
	@scripts/run-tests

# The suites on real serial drivers alone: QEMU guests with a 16550A, an FTDI adapter and a
# cdc-acm port (testing/uart).
test-uart: build
	@scripts/run-uart-tests $(BUILD)

lint: build
	@scripts/lint $(BUILD)

bench: build
	@scripts/run-bench $(BUILD)

install: configure
	@cmake --build $(BUILD) --target gurivo
	cmake --install $(BUILD) --strip $(if $(PREFIX),--prefix $(PREFIX))

# A Debian package of the program in $(BUILD)/package/.
package: configure
	@cmake --build $(BUILD) --target gurivo
	@cd $(BUILD) && cpack --config CPackConfig.cmake

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz
