# The two commands of the README. Each installs what is missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
WERROR := $(if $(filter true 1,$(CI)),ON,OFF)

.PHONY: run test check tsan tidy build-dev build-debug build-release build-bench build-fuzz build-tsan fuzz bench deps ci-time

deps:
	scripts/install-deps

build-release: deps
	cmake --preset release -DVESSA_WERROR=$(WERROR)
	cmake --build --preset release -j $(JOBS)

# The shell's real start-up against the tests' loopback world: kestro-vessa-local (tests/local)
# with its test-only trust; see scripts/run-local. The bare build/release/src/app/kestro-vessa
# keeps the shipped behaviour.
run: deps
	@[ -f build/dev/build.ninja ] || cmake --preset dev -DVESSA_WERROR=$(WERROR)
	cmake --build --preset dev -j $(JOBS) --target kestro-vessa-local vessa_fake_service
	scripts/run-local build/dev

build-dev: deps
	cmake --preset dev -DVESSA_WERROR=$(WERROR)
	cmake --build --preset dev -j $(JOBS)

# The dev build with full debug information, for stepping through code in gdb.
build-debug: deps
	cmake --preset debug -DVESSA_WERROR=$(WERROR)
	cmake --build --preset debug -j $(JOBS)

# The fuzz targets are part of the dev build (its modules carry their coverage).
build-fuzz: deps
	@[ -f build/dev/build.ninja ] || cmake --preset dev -DVESSA_WERROR=$(WERROR)
	cmake --build --preset dev -j $(JOBS) --target vessa_fuzzers

fuzz: build-fuzz
	ctest --test-dir build/dev -L fuzz -j $(JOBS) --output-on-failure

# The suites that run threads, under ThreadSanitizer (their folders are the tsan preset's).
TSAN_TESTS := base_test process_test net_test framework_test framework_conformance_sim_test \
              external_app_test observability_test resources_test app_test native_test \
              native_x11_test choice_ring_actions_test \
              choice_ring_session_test
build-tsan: deps
	cmake --preset tsan -DVESSA_WERROR=$(WERROR) -DVESSA_TEST_PROGRAMS="$(subst $() ,;,$(TSAN_TESTS))"
	cmake --build --preset tsan -j $(JOBS) --target $(TSAN_TESTS)

tsan: build-tsan
	ctest --preset tsan -j $(JOBS)

# Every test: the dev build (clang, which holds every source to the lock annotations as it
# compiles), its unit, integration and fuzz tests under ctest, then the threaded suites under
# ThreadSanitizer.
test: build-dev build-tsan
	ctest --preset dev -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# The fast inner loop: an incremental dev build and the unit tests (no display, Node or fuzzing).
check:
	@[ -f build/dev/build.ninja ] || cmake --preset dev -DVESSA_WERROR=$(WERROR)
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev -j $(JOBS) -L unit

# clang-tidy over the files changed against main (TIDY_ALL=1: every file).
tidy:
	@[ -f build/dev/compile_commands.json ] || cmake --preset dev -DVESSA_WERROR=$(WERROR)
	scripts/run-tidy $(if $(TIDY_ALL),--all,)

# The benchmarks in the bench preset: the release build's flags with the tests' loopback world,
# which the start-up and memory benchmarks run the shell against. Its build preset builds only the
# benchmarks and what they start (the target vessa_benchmarks), no GoogleTest program.
build-bench: deps
	cmake --preset bench -DVESSA_WERROR=$(WERROR)
	cmake --build --preset bench -j $(JOBS)

bench: build-bench
	scripts/run-benchmarks build/bench/bench

# How long CI takes, stage by stage: `CI=true bash .ci/run` on a fresh clone of HEAD pinned to CORES
# cores, without the compiler cache (scripts/ci-time; --warm, --keep and --ninja-logs there).
CORES ?= 2
ci-time:
	scripts/ci-time --cores $(CORES)
