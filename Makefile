# Convenience wrapper around CMake for people and for .ci/run.
# Only `make run` and `make test` install missing Debian packages
# (scripts/install-deps); every other target says what is missing and stops.
BUILD      ?= build
GENERATOR  ?= Ninja
BUILD_TYPE ?= RelWithDebInfo
CONFIG     ?= examples/zelq.conf
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
# make format: the lines changed since this commit.
FORMAT_BASE ?= HEAD
# make tidy: the sources it checks (full paths, as the compile database has them).
TIDY_FILES ?= $(CURDIR)/(common|core|host|modules|tools)/

CMAKE_CONFIGURE_WITH = cmake -S . -G $(GENERATOR) -DCMAKE_BUILD_TYPE=$(1)
CMAKE_CONFIGURE = $(call CMAKE_CONFIGURE_WITH,$(BUILD_TYPE))
CTEST = ctest --output-on-failure -j $(JOBS)
# The package test installs on this machine: `make test-package` runs it.
CTEST_NO_PACKAGE = $(CTEST) -LE package

.PHONY: all deps check-deps configure build programs run test test-package \
	bench bench-e2e clang release asan tsan fuzz format format-all tidy install deb clean

all: build

deps:
	@scripts/install-deps

check-deps:
	@scripts/install-deps --check

configure: check-deps
	@$(CMAKE_CONFIGURE) -B $(BUILD)

build: configure
	@cmake --build $(BUILD)

# Just what `make run` needs: the program, the module and cot-send.
programs: configure
	@cmake --build $(BUILD) --target zelq_program mod_sensor_cot cot-send

run: deps
	@$(MAKE) --no-print-directory programs
	@mkdir -p var
	$(BUILD)/bin/zelq -c $(CONFIG)

test: deps
	@$(MAKE) --no-print-directory build
	$(CTEST_NO_PACKAGE) --test-dir $(BUILD)

# Builds the Debian package, installs, runs and purges it here (needs root).
test-package: build
	$(CTEST) --test-dir $(BUILD) -L package

bench: build
	@for b in $(BUILD)/bin/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

bench-e2e: build
	bench/e2e.sh $(BUILD)

# The tests built with clang, in build-clang/.
clang: check-deps
	@CC=clang CXX=clang++ $(CMAKE_CONFIGURE) -B build-clang
	@cmake --build build-clang
	$(CTEST_NO_PACKAGE) --test-dir build-clang

# The optimised build (-O3), in build-release/: GCC warns there about what
# -O2 does not look at, and warnings are errors.
release: check-deps
	@$(call CMAKE_CONFIGURE_WITH,Release) -B build-release
	@cmake --build build-release
	$(CTEST_NO_PACKAGE) --test-dir build-release

asan: check-deps
	@$(CMAKE_CONFIGURE) -B build-asan -DZELQ_SANITIZE=address,undefined
	@cmake --build build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(CTEST) --test-dir build-asan

tsan: check-deps
	@$(CMAKE_CONFIGURE) -B build-tsan -DZELQ_SANITIZE=thread
	@cmake --build build-tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  $(CTEST) --test-dir build-tsan

fuzz: check-deps
	@CC=clang CXX=clang++ $(CMAKE_CONFIGURE) -B build-fuzz -DZELQ_FUZZ=ON
	@cmake --build build-fuzz
	scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

# clang-format (.clang-format): `format` the lines changed since
# FORMAT_BASE and new files whole, `format-all` every file of the tree.
format: check-deps
	@scripts/format $(FORMAT_BASE)

format-all: check-deps
	@scripts/format --all

# clang-tidy (.clang-tidy) over the compile database of $(BUILD); the build
# first, for the headers it generates. That database holds g++'s options;
# clang does not know some of them (-Wno-restrict) and need not.
tidy: build
	@run-clang-tidy -p $(BUILD) -quiet -j $(JOBS) -extra-arg=-Wno-unknown-warning-option '$(TIDY_FILES)'

install: build
	cmake --install $(BUILD)

# The Debian package, built in build-deb/ (packaging/build-deb).
deb: check-deps
	packaging/build-deb build-deb

clean:
	rm -rf build build-clang build-release build-asan build-tsan build-fuzz build-deb
