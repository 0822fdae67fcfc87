# Thin wrapper over CMake + Ninja for the commands the README names. Each
# build configuration is a preset in CMakePresets.json, configured into
# build/<preset>; the scripts use the same presets.
JOBS ?= 2
ARGS ?=
RELEASE_DIR := build/release
TEST_DIR := build/test
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60

.PHONY: all deps build run demo test bench package release test-arm64 clean

all: build

deps:
	bash scripts/install-deps

build: deps
	cmake --preset release
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target vantorel

run: build
	$(RELEASE_DIR)/vantorel $(ARGS)

demo: build
	bash scripts/demo

# The real-daemon tests run against Debian's syslog-ng and against an
# upstream 4.x built once from ../shared/peers into SYSLOG_NG4_DIR (kept
# across `rm -rf build/test`); the script prints the daemon's path, or
# nothing when the archive is missing and the 4.x run is skipped.
SYSLOG_NG4_DIR := build/syslog-ng-4.11.0

test: deps
	sng4="$$(JOBS=$(JOBS) bash scripts/build-syslog-ng4 $(SYSLOG_NG4_DIR))" && \
	  cmake --preset test -DVANTOREL_SYSLOG_NG4="$$sng4"
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake --preset bench
	cmake --build $(BENCH_DIR) -j $(JOBS)
	cmake --build $(BENCH_DIR) --target run_benchmarks

# The long soak (100,000 scrapes unless SCRAPES says fewer); not part of
# `make bench`, which only builds it.
SCRAPES ?=
.PHONY: soak
soak: deps
	cmake --preset bench
	cmake --build $(BENCH_DIR) -j $(JOBS) --target soak
	$(BENCH_DIR)/bench/soak $(SCRAPES)

package: deps
	cmake --preset release
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	cd $(RELEASE_DIR) && cpack -G DEB
	python3 tests/packaging/hardening_test.py --deb $(RELEASE_DIR)/vantorel_*.deb

# Release artefacts into build/dist: for amd64 and arm64 (cross-built) the
# Debian package, the tarball and the container image, and sha256sums.txt.
DIST_DIR := build/dist
release:
	bash scripts/install-deps arm64
	JOBS=$(JOBS) DIST=$(DIST_DIR) bash scripts/release

# The arm64 build under qemu: the process tests that start the binary (run
# from the native test build), its package and its image.
test-arm64:
	bash scripts/install-deps arm64
	JOBS=$(JOBS) DIST=build/dist-arm64 bash scripts/release arm64
	cmake --preset test
	cmake --build $(TEST_DIR) -j $(JOBS) --target process_tests prom_process_tests app_process_tests cli_tests
	bash scripts/test-arm64 $(TEST_DIR) build/dist-arm64

# libFuzzer targets (clang 16, ASan, UBSan), each run for FUZZ_SECONDS.
.PHONY: fuzz
fuzz: deps
	cmake --preset fuzz
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	bash fuzz/run $(FUZZ_SECONDS)

# Line coverage per source file reached by replaying each fuzz target's
# committed corpus (clang source-based coverage; llvm-16's tools). A
# measure of reach: no threshold.
FUZZ_COV_DIR := build/fuzz-coverage
.PHONY: fuzz-coverage
fuzz-coverage: deps
	cmake --preset fuzz-coverage
	cmake --build $(FUZZ_COV_DIR) -j $(JOBS) --target fuzz_targets
	bash fuzz/coverage $(FUZZ_COV_DIR)

# The tests that run threads, built with ThreadSanitizer.
TSAN_DIR := build/tsan
TSAN_TESTS := http_tests app_endpoints_tests app_auth_tests app_tls_tests collector_tests log_tests ratelimit_tests process_tests
.PHONY: tsan
tsan: deps
	cmake --preset tsan
	cmake --build $(TSAN_DIR) -j $(JOBS) --target vantorel $(TSAN_TESTS)
	# Memory bounds mean nothing under the sanitizer's shadow memory: the
	# flood tests run in the normal test build only.
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" GTEST_FILTER='-Flood.*' \
	  ctest --output-on-failure -j $(JOBS) -R '^($(subst $(eval) ,|,$(TSAN_TESTS)))$$'

# Module include check, naming list check, clang-format, and clang-tidy 16
# over src/ with clang's thread-safety analysis of every file.
.PHONY: lint
lint: deps
	JOBS=$(JOBS) bash scripts/lint

clean:
	rm -rf build
