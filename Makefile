# Convenience wrapper around CMake for people; CI calls `make test`.
BUILD      ?= build
GENERATOR  ?= Ninja
BUILD_TYPE ?= RelWithDebInfo
CONFIG     ?= examples/zelq.conf
FUZZ_SECONDS ?= 60

CMAKE_CONFIGURE = cmake -S . -G $(GENERATOR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

.PHONY: all deps configure build programs run test bench bench-e2e release asan tsan fuzz install deb clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@$(CMAKE_CONFIGURE) -B $(BUILD) >/dev/null

build: configure
	@cmake --build $(BUILD)

# Just what `make run` needs: the program, the module and cot-send.
programs: configure
	@cmake --build $(BUILD) --target zelq_program mod_sensor_cot cot-send

run: programs
	@mkdir -p var
	$(BUILD)/bin/zelq -c $(CONFIG)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $$(nproc)

bench: build
	@for b in $(BUILD)/bin/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

bench-e2e: build
	bench/e2e.sh $(BUILD)

# The optimised build (-O3), in build-release/: GCC warns there about what
# -O2 does not look at, and warnings are errors.
release: deps
	@cmake -S . -G $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -B build-release >/dev/null
	@cmake --build build-release
	@ctest --test-dir build-release --output-on-failure -j $$(nproc)

asan: deps
	@$(CMAKE_CONFIGURE) -B build-asan -DZELQ_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $$(nproc)

tsan: deps
	@$(CMAKE_CONFIGURE) -B build-tsan -DZELQ_SANITIZE=thread >/dev/null
	@cmake --build build-tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan --output-on-failure -j $$(nproc)

fuzz: deps
	@CC=clang CXX=clang++ $(CMAKE_CONFIGURE) -B build-fuzz -DZELQ_FUZZ=ON >/dev/null
	@cmake --build build-fuzz
	scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

install: build
	cmake --install $(BUILD)

# The Debian package, built in build-deb/ (packaging/build-deb).
deb: deps
	packaging/build-deb build-deb

clean:
	rm -rf build build-release build-asan build-tsan build-fuzz build-deb
