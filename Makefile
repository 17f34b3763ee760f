# The front door: `make run` serves the example layout, `make test` builds and runs every test,
# `make bench` compares the server's speed and memory with nginx, h2o and a canned-response server.
# `make check` is what CI runs: the tests, then again under the sanitizers, then short fuzz runs.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: run test test-asan test-tsan check build deps fuzz fuzz-build bench reliability package clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: build
	cd examples && exec ../build/release/app/todo-server

test: build
	ctest --preset release -j $(JOBS)

# Every test again with AddressSanitizer and UndefinedBehaviorSanitizer; the first report fails it.
test-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS) --stop-on-failure

# The concurrency tests with ThreadSanitizer.
test-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS) --stop-on-failure

# The render-engine comparison and the load comparison against nginx, h2o and the canned-response
# server; rewrites docs/performance.md and docs/performance.svg. BENCH_ARGS=--quick for a smoke run.
bench:
	@bash scripts/install-deps.sh --bench
	$(MAKE) build JOBS=$(JOBS)
	python3 bench/compare $(BENCH_ARGS)

fuzz-build:
	@bash scripts/install-deps.sh --fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

# Runs every fuzz target for FUZZ_SECONDS from its seed corpus; a crash, hang, leak or runaway
# memory fails it and leaves the input in build/fuzz/findings/.
fuzz: fuzz-build
	bash scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS)

# Runs the load and fault scenarios on the release build and writes docs/reliability.md.
reliability: build
	python3 tests/load/report.py build/release/app/todo-server docs/reliability.md

check: test test-asan test-tsan fuzz

# The Debian package of the release build: build/release/todo-server_VERSION_ARCH.deb
package: build
	cd build/release && cpack -G DEB

clean:
	rm -rf build
