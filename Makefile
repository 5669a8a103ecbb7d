# torvane — top-level commands.
#   make demo     install what is missing, build, run the whole service against the simulator
#   make          install what is missing, build build/torvane
#   make test     install missing packages, configure, build, run every test
#   make bench    build the benchmarks (bench/) and run them
#   make fleet    FLEET_SITES sites (default 30) reporting over MQTT to one centre (bench/fleet.py)
#   make install  install under PREFIX (default /usr/local), honouring DESTDIR
#   make deb      build the Debian package build/torvane_<version>_<arch>.deb
#   make format   apply .clang-format to the sources
#   make windows       cross-build build-win/torvane.exe (own package list, see README)
#   make windows-dist  zip torvane.exe with sample INI files and a site README
#   make windows-msi   the installer: torvane.exe, the service, sample INI files
#   make windows-test  Windows unit tests and the end-to-end check under Wine

BUILD    ?= build
JOBS     ?= 2
CMAKE_FLAGS ?=

.PHONY: all deps configure build demo test install deb tsan soak soak-asan soak-month fuzz fuzz-long bench fleet \
        format clean \
        windows windows-deps windows-dist windows-msi windows-test

# Tests that also run under ThreadSanitizer (their target names).
TSAN_TESTS ?= rtd_test tx485_server_test polling_test zscnl_test bpq_ctrl_test mqtt_queue_test \
              mqtt_link_test modbus_face_test

all: build

deps:
	@scripts/install-deps
	@scripts/install-node-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

configure: $(BUILD)/CMakeCache.txt

build: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target torvane

demo: build
	@scripts/demo

# Linux sites: the program, sample INI files, site README and systemd unit.
PREFIX  ?= /usr/local
DESTDIR ?=
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"
	@scripts/install-next-steps "$(PREFIX)" "$(DESTDIR)"

# The Debian package (systemd service, service user, /var/lib/torvane).
deb: build
	BUILD=$(BUILD) scripts/make-deb

# The ThreadSanitizer pass, the two-minute soak of the master built with
# AddressSanitizer and UndefinedBehaviorSanitizer, and every fuzz target built
# and run for a few seconds on its committed corpus (a target that no longer
# builds fails the run) come first, so that CTest's summary closes the output.
# The benchmarks are built with everything else. The soak's master and the
# fuzz targets share one build of every file (clang, the sanitizers and the
# lock-contract checks), so CTest leaves out the tests labelled
# lock_contracts, which make that check again file by file. TEST_SKIP_LABELS
# names the labels left out (CI adds windows_syntax: it builds the Windows
# program itself right after). With TORVANE_PHASE_LOG set, each step's wall
# and CPU time is added to that file (scripts/timed).
TEST_SKIP_LABELS ?= lock_contracts
test: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	scripts/timed build cmake --build $(BUILD) -j $(JOBS)
	scripts/timed tsan $(MAKE) --no-print-directory tsan
	scripts/timed soak-asan $(MAKE) --no-print-directory soak-asan
	scripts/timed fuzz $(MAKE) --no-print-directory fuzz FUZZ_SECONDS=3
	scripts/timed ctest ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE '^($(TEST_SKIP_LABELS))$$'

# The whole service under a schedule of faults (SOAK_MINUTES, default 10;
# SOAK_FLAGS for more of soak.py's options; SOAK_BIN, the program to soak).
SOAK_MINUTES ?= 10
SOAK_FLAGS ?=
SOAK_BIN ?= $(BUILD)/torvane
soak: build
	/usr/bin/python3 scripts/soak.py --minutes $(SOAK_MINUTES) --bin $(SOAK_BIN) $(SOAK_FLAGS)

# A month of the master's clock (from 30 December 22:00, past the year's
# end) in MONTH_MINUTES (default 30) at MONTH_RATE (default 1440: a day a
# minute), with commands, reloads and restarts; CTest runs a 3-minute form.
MONTH_MINUTES ?= 30
MONTH_RATE ?= 1440
soak-month: build
	/usr/bin/python3 scripts/soak_month.py --minutes $(MONTH_MINUTES) --rate $(MONTH_RATE) --bin $(BUILD)/torvane

# Two minutes of soak with the sanitizers: any report ends the process and
# fails the run. The master is built from the fuzz targets' objects (clang,
# ASan + UBSan) into fuzz-build/torvane.
soak-asan: deps
	scripts/fuzz --master
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(MAKE) --no-print-directory soak SOAK_BIN=fuzz-build/torvane SOAK_MINUTES=2 SOAK_FLAGS=--sanitized

# The concurrency tests again, built with -fsanitize=thread.
TSAN_PRESENT := $(foreach t,$(TSAN_TESTS),$(if $(wildcard tests/$(t).cpp),$(t)))
tsan: deps
ifneq ($(strip $(TSAN_PRESENT)),)
	cmake -S . -B build-tsan -DTORVANE_SANITIZE=thread -DTORVANE_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_PRESENT)
	for t in $(TSAN_PRESENT); do \
	  TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" build-tsan/tests/$$t || exit 1; \
	done
endif

# libFuzzer targets (clang, ASan+UBSan); FUZZ_SECONDS per target.
FUZZ_SECONDS ?= 60
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

# Every fuzz target to 10 M executions, resumable, its corpus merged into the
# committed one (scripts/fuzz-long; FUZZ_LONG_SECONDS ends each target's
# session early, the next run goes on from there).
fuzz-long: deps
	scripts/fuzz-long

# BENCH_ARGS go to every Google Benchmark program (e.g. --benchmark_min_time=0.01),
# BENCH_SECONDS to the scripts that measure for a while.
BENCH_ARGS ?=
bench: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b $(BENCH_ARGS) || exit 1; done
	@echo "== bench/dat_hdr_amplification_bench.py"; /usr/bin/python3 bench/dat_hdr_amplification_bench.py $(BUILD)/torvane
	@echo "== bench/http_bench.py"; /usr/bin/python3 bench/http_bench.py $(BUILD)/torvane
	@echo "== bench/https_bench.py"; /usr/bin/python3 bench/https_bench.py $(BUILD)/torvane
	@echo "== bench/bus_commands_bench.py"; /usr/bin/python3 bench/bus_commands_bench.py $(BUILD)/torvane
	@echo "== bench/rtd_cache_bench.py"; /usr/bin/python3 bench/rtd_cache_bench.py $(BUILD)/torvane
	@echo "== bench/reload_rate.py"; /usr/bin/python3 bench/reload_rate.py $(BUILD)/torvane
	@echo "== bench/metrics_scrape_bench.py"; /usr/bin/python3 bench/metrics_scrape_bench.py $(BUILD)/torvane

# A fleet of simulated sites publishing over MQTT to one central broker, which
# is restarted mid-run (FLEET_SITES, default 30; FLEET_SECONDS, default 300).
FLEET_SITES ?= 30
FLEET_SECONDS ?= 300
FLEET_FLAGS ?=
fleet: build
	/usr/bin/python3 bench/fleet.py --sites $(FLEET_SITES) --seconds $(FLEET_SECONDS) --bin $(BUILD)/torvane \
	  $(FLEET_FLAGS)

# Windows: cross-built with MinGW-w64, tested under Wine. Never part of
# `make test`: it installs its own package list (scripts/install-deps windows).
# CI (.ci/run) runs windows-test after make test; the cross-built libraries
# are cached under /var/cache/torvane/ (scripts/windows-libs).
WIN_BUILD ?= build-win
WIN_CMAKE_FLAGS ?=

windows-deps:
	@scripts/install-deps windows

windows: windows-deps
	JOBS=$(JOBS) scripts/windows-libs
	TORVANE_WIN_PREFIX=$$(scripts/windows-libs --prefix) cmake -S . -B $(WIN_BUILD) \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
	  -DTORVANE_BUILD_BENCH=OFF $(WIN_CMAKE_FLAGS)
	cmake --build $(WIN_BUILD) -j $(JOBS) --target torvane

windows-dist: windows
	WIN_BUILD=$(WIN_BUILD) scripts/windows-dist

windows-msi: windows
	WIN_BUILD=$(WIN_BUILD) scripts/windows-msi

# The Linux build (simulator, master) is the other end of the end-to-end check.
windows-test: windows deps
	cmake --build $(WIN_BUILD) -j $(JOBS) --target windows_tests
	ctest --test-dir $(WIN_BUILD) --output-on-failure -j $(JOBS)
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target torvane
	WIN_BUILD=$(WIN_BUILD) BUILD=$(BUILD) scripts/windows-test

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD)
