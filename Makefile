# Entry points: `make run` starts the hub, `make test` runs every test,
# `make package` builds the Debian package. Each installs what is missing
# (Debian 12), configures and builds first: `make run` only the hub itself,
# `make build` everything (tests and benchmark tools included).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Extra ctest arguments for `make test`, such as -L threads.
CTEST_ARGS ?=
FUZZ_SECONDS ?= 600
SOAK_SECONDS ?= 600

.PHONY: run test build configure package bench bench-report fuzz soak sanitize clean

# What every build of $(BUILD) starts from: the packages, then CMake.
configure:
	bash scripts/ensure-deps.sh build
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target trelvana
	$(BUILD)/trelvana $(ARGS)

test:
	bash scripts/ensure-deps.sh test
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 $(CTEST_ARGS)

# $(BUILD)/trelvana_<version>_<arch>.deb, from a build of its own: no tests
# (so no Qt Test), Debian's hardening flags, checked by lintian if installed.
package:
	bash scripts/ensure-deps.sh package
	export DEB_BUILD_MAINT_OPTIONS=hardening=+all; \
	cmake -S . -B $(BUILD)/package -G Ninja \
	    -DBUILD_TESTING=OFF \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
	    -DCMAKE_C_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CFLAGS)" \
	    -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
	    -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	    -DTRELVANA_DEB_DIR=$(abspath $(BUILD))
	cmake --build $(BUILD)/package -j $(JOBS) --target deb

# Every door's rows in one run (bench/all.sh, about twenty minutes): the
# plain door against its yardsticks and on one I/O thread, TLS, WebSocket,
# room liveness, and the cluster where nats-server is installed. Each part's
# figures go to $(BUILD)/bench/*.csv, rendered into docs/bench.md (with
# docs/bench-notes.md, written by hand, included whole) and docs/bench.png.
# BENCH_QUICK=1 makes it the smoke run of the bench_smoke test (under a
# minute), which writes nothing outside its scratch directory.
bench:
	bash scripts/ensure-deps.sh bench
	$(MAKE) build
	bash bench/all.sh $(BUILD)

# The report again from the last run's results, without running anything.
bench-report:
	/usr/bin/python3 bench/report.py $(BUILD)/bench --out docs

# Long forms of the fuzz campaigns (every target, as many at once as there
# are cores) and of the soak, which `make test` runs briefly.
fuzz:
	bash scripts/ensure-deps.sh test
	$(MAKE) build
	bash tests/fuzz/run-all.sh $(BUILD) $(FUZZ_SECONDS)

soak:
	bash scripts/ensure-deps.sh test
	$(MAKE) build
	TRELVANA_BINARY=$(BUILD)/trelvana TRELVANA_SOAK_SECONDS=$(SOAK_SECONDS) $(BUILD)/tests/soak/tst_soak

clean:
	rm -rf $(BUILD)
