# The front door: `make run` serves the example layout, `make test` builds and runs every test,
# `make bench` compares the server's speed and memory with nginx, h2o and a canned-response server,
# `make help` lists all.
# `make check` is what CI runs: the formatting and clang-tidy checks, the tests, then again under
# the sanitizers, then short fuzz runs.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: help run test test-asan test-tsan check build deps deps-run fuzz fuzz-build bench reliability package image clean \
	format format-check tidy

help: ## list the targets
	@echo "Targets (JOBS=N sets the build's parallel jobs, default: the number of CPUs):"
	@awk -F ':.*## ' '/^[a-z-]+:.*## / { printf "  %-12s %s\n", $$1, $$2 }' $(MAKEFILE_LIST)

deps: ## install the Debian packages for building, testing and packaging
	@bash scripts/install-deps.sh

deps-run:
	@bash scripts/install-deps.sh --run

build: deps ## build everything in build/release: programs, tests, benchmarks, manual pages
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# Only the two programs, with only what they need installed. A tree that make build or make test
# configured keeps its settings; a new one is configured without the tests and benchmarks.
run: deps-run ## build todo-server and todo-layout-check, serve examples/layout.html on port 8000
	@if [ -f build/release/CMakeCache.txt ]; then :; else \
	  cmake --preset release -DTODO_TESTS=OFF -DTODO_BENCH=OFF; fi
	cmake --build --preset release -j $(JOBS) --target todo-server todo-layout-check
	@echo "Serving http://localhost:8000/ from examples/layout.html (build/release/app/todo-server); Ctrl-C stops it"
	@cd examples && exec ../build/release/app/todo-server

test: build ## build everything and run every test
	ctest --preset release -j $(JOBS)

# Every test again with AddressSanitizer and UndefinedBehaviorSanitizer; the first report fails it.
test-asan: deps ## every test with AddressSanitizer and UndefinedBehaviorSanitizer (build/asan)
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS) --stop-on-failure

# The concurrency tests with ThreadSanitizer.
test-tsan: deps ## the concurrency tests with ThreadSanitizer (build/tsan)
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS) --stop-on-failure

# The render-engine comparison and the load comparison against nginx, h2o and the canned-response
# server; rewrites docs/performance.md and docs/performance.svg. BENCH_ARGS=--quick for a smoke run.
bench: ## compare speed and memory with other engines and servers; rewrites docs/performance.*
	@bash scripts/install-deps.sh --bench
	$(MAKE) build JOBS=$(JOBS)
	python3 bench/compare $(BENCH_ARGS)

fuzz-build: ## build the libFuzzer targets with clang (build/fuzz)
	@bash scripts/install-deps.sh --fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

# Runs every fuzz target for FUZZ_SECONDS from its seed corpus; a crash, hang, leak or runaway
# memory fails it and leaves the input in build/fuzz/findings/.
fuzz: fuzz-build ## run every fuzz target for FUZZ_SECONDS (default 60)
	bash scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS)

# Runs the load and fault scenarios on the release build and writes docs/reliability.md.
reliability: build ## run the load and fault scenarios; rewrites docs/reliability.md
	python3 tests/load/report.py build/release/app/todo-server docs/reliability.md

# Every C++ file as clang-format (.clang-format) writes it.
format: deps ## rewrite every C++ file as clang-format writes it
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

# Also every tracked text file: no white space at the end of a line, a line break at the end.
format-check: deps ## fail when a C++ file is not as clang-format writes it, or a text file has trailing white space or no final newline
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
	python3 scripts/check-text.py

# clang-tidy (.clang-tidy) over every project .cpp, JOBS at a time, from build/tidy's compile
# database (configured, not built); any finding fails it.
tidy: deps ## fail on any clang-tidy finding in a project .cpp or header (build/tidy)
	bash scripts/tidy.sh $(JOBS)

check: format-check tidy test test-asan test-tsan fuzz ## what CI runs: format-check, tidy, test, test-asan, test-tsan, fuzz

# The Debian packages, built from debian/ by dpkg-buildpackage in a copy of the tree under
# build/package/: the binary package todo-server_VERSION_ARCH.deb and the source package .dsc.
package: deps ## the Debian packages (dpkg-buildpackage): build/package/todo-server_VERSION_ARCH.deb
	bash packaging/build-deb.sh build/package $(JOBS)

# The container image, from scratch: the release build of both programs, the libraries they load
# and the example layout as /srv/layout.html, built with podman as root (vfs storage, chroot
# isolation; no base image, so nothing is pulled). Staging root and Containerfile: build/image/.
IMAGE ?= localhost/todo-server
image: deps ## the container image IMAGE:VERSION (podman, from scratch), staged in build/image/
	@if [ -f build/release/CMakeCache.txt ]; then :; else \
	  cmake --preset release -DTODO_TESTS=OFF -DTODO_BENCH=OFF; fi
	cmake --build --preset release -j $(JOBS) --target todo-server todo-layout-check
	@tag=$(IMAGE):$$(dpkg-parsechangelog -l debian/changelog -S Version) && \
	  bash packaging/build-image.sh build/release/app/todo-server build/release/app/todo-layout-check build/image $$tag && \
	  podman --storage-driver vfs image ls --format '{{.Repository}}:{{.Tag}} {{.Size}}' $$tag

clean: ## remove build/
	rm -rf build
