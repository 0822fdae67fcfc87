# Thin wrapper over CMake + Ninja for the commands the README names.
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
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOREL_TESTS=OFF -DVANTOREL_STATIC=ON \
	  -DVANTOREL_WERROR=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target vantorel

run: build
	$(RELEASE_DIR)/vantorel $(ARGS)

demo: build
	bash scripts/demo

# The real-daemon tests run against Debian's syslog-ng and against an
# upstream 4.x built once from ../shared/peers into SYSLOG_NG4_DIR (kept
# across `rm -rf build/test`); without the archive the 4.x run is skipped.
SYSLOG_NG4_DIR := build/syslog-ng-4.11.0
SYSLOG_NG4 := $(abspath $(SYSLOG_NG4_DIR))/prefix/sbin/syslog-ng

test: deps
	@status=0; JOBS=$(JOBS) bash scripts/build-syslog-ng4 $(SYSLOG_NG4_DIR) || status=$$?; \
	if [ $$status -ne 0 ] && [ $$status -ne 2 ]; then exit $$status; fi; \
	sng4=; if [ $$status -eq 0 ]; then sng4=$(SYSLOG_NG4); fi; \
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTOREL_SANITIZE=ON -DVANTOREL_TESTS=ON \
	  -DVANTOREL_WERROR=ON -DVANTOREL_SYSLOG_NG4=$$sng4
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOREL_TESTS=OFF -DVANTOREL_BENCH=ON \
	  -DVANTOREL_STATIC=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	cmake --build $(BENCH_DIR) --target run_benchmarks

# The long soak (100,000 scrapes unless SCRAPES says fewer); not part of
# `make bench`, which only builds it.
SCRAPES ?=
.PHONY: soak
soak: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOREL_TESTS=OFF -DVANTOREL_BENCH=ON \
	  -DVANTOREL_STATIC=ON
	cmake --build $(BENCH_DIR) -j $(JOBS) --target soak
	$(BENCH_DIR)/bench/soak $(SCRAPES)

package: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOREL_TESTS=OFF -DVANTOREL_STATIC=ON \
	  -DVANTOREL_WERROR=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	cd $(RELEASE_DIR) && cpack -G DEB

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
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTOREL_SANITIZE=ON -DVANTOREL_TESTS=ON \
	  -DVANTOREL_WERROR=ON
	cmake --build $(TEST_DIR) -j $(JOBS) --target process_tests prom_process_tests app_process_test cli_tests
	bash scripts/test-arm64 $(TEST_DIR) build/dist-arm64

# libFuzzer targets (clang 16, ASan, UBSan), each run for FUZZ_SECONDS.
.PHONY: fuzz
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Fuzz -DVANTOREL_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	bash fuzz/run $(FUZZ_SECONDS)

# Line coverage per source file reached by replaying each fuzz target's
# committed corpus (clang source-based coverage; llvm-16's tools). A
# measure of reach: no threshold.
FUZZ_COV_DIR := build/fuzz-coverage
.PHONY: fuzz-coverage
fuzz-coverage: deps
	cmake -S . -B $(FUZZ_COV_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Fuzz -DVANTOREL_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate"
	cmake --build $(FUZZ_COV_DIR) -j $(JOBS) --target fuzz_targets
	bash fuzz/coverage $(FUZZ_COV_DIR)

# The tests that run threads, built with ThreadSanitizer.
TSAN_DIR := build/tsan
TSAN_TESTS := http_tests app_endpoints_test app_auth_test app_tls_test collector_test log_tests ratelimit_test process_tests
.PHONY: tsan
tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTOREL_TSAN=ON -DVANTOREL_TESTS=ON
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
