# The front door: `make run` serves the example layout, `make test` builds and runs every test,
# `make bench` compares the server's speed and memory with nginx and h2o.
JOBS ?= $(shell nproc)

.PHONY: run test test-asan build deps fuzz bench package clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: build
	cd examples && exec ../build/release/app/todo-server

test: build
	ctest --preset release -j $(JOBS)

test-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# The load comparison against nginx and h2o; rewrites docs/performance.md and docs/performance.svg.
# BENCH_ARGS=--quick for a one-minute smoke run.
bench: build
	python3 bench/compare $(BENCH_ARGS)

fuzz:
	@bash scripts/install-deps.sh --fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

# The Debian package of the release build: build/release/todo-server_VERSION_ARCH.deb
package: build
	cd build/release && cpack -G DEB

clean:
	rm -rf build
