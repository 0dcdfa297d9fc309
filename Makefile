# Entry points: `make run` starts the hub, `make test` runs every test.
# Each installs what is missing (Debian 12), configures and builds first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test build bench fuzz soak sanitize clean

build:
	bash scripts/ensure-deps.sh build
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/trelvana $(ARGS)

test:
	bash scripts/ensure-deps.sh test
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Every hub side by side on loopback; writes docs/bench.md and docs/bench.png.
bench:
	bash scripts/ensure-deps.sh bench
	$(MAKE) build
	bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
