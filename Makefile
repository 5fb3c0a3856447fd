# gurivo: `make run` builds and starts the panel; `make test` builds and runs every test.
BUILD   ?= build
PORT    ?=
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(if $(PORT),-DGURIVO_PORT=$(PORT))

.PHONY: all deps configure build run test test-uart bench install clean format

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD)

run: configure
	@cmake --build $(BUILD) --target gurivo
	@scripts/run-panel $(BUILD)

test: deps
	@scripts/run-tests

# The suites on a real serial driver alone: the QEMU guest whose COM1 is a 16550A (testing/uart).
test-uart: build
	@scripts/run-uart-tests $(BUILD)

bench: build
	@scripts/run-bench $(BUILD)

install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz
