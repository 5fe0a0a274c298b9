# The two commands of the README. Each installs what is missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
WERROR := $(if $(filter true 1,$(CI)),ON,OFF)

.PHONY: run test build-dev build-release build-fuzz fuzz bench deps

deps:
	scripts/install-deps

build-release: deps
	cmake --preset release -DVESSA_WERROR=$(WERROR)
	cmake --build --preset release -j $(JOBS)

run: build-release
	build/release/src/app/kestro-vessa

build-dev: deps
	cmake --preset dev -DVESSA_WERROR=$(WERROR)
	cmake --build --preset dev -j $(JOBS)

build-fuzz: deps
	cmake --preset fuzz -DVESSA_WERROR=$(WERROR)
	cmake --build --preset fuzz -j $(JOBS) --target vessa_fuzzers

# Every test: unit and integration tests under ctest, then the fuzz targets for a short run each.
test: build-dev build-fuzz
	ctest --preset dev -j $(JOBS)
	scripts/run-fuzzers build/fuzz/fuzz 20

bench: build-release
	scripts/run-benchmarks build/release/bench
