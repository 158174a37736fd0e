# make run   : install what is missing, build, start Vireolan
# make test  : install what is missing, build, run every suite headless
# make bench : build and run the benchmarks (printed figures)
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Both builds embed one front-end bundle, built once.
UI_OUT ?= $(CURDIR)/build-ui
# Ninja for a new build folder; one made before keeps its generator.
generator = $(if $(wildcard $(1)/CMakeCache.txt),,$(if $(shell command -v ninja),-G Ninja))

.PHONY: deps build build-asan run test test-unit test-page test-e2e bench clean

deps:
	scripts/install-deps

build:
	cmake -S . -B $(BUILD) $(call generator,$(BUILD)) $(CMAKE_FLAGS) -DVIREOLAN_TESTS=ON -DVIREOLAN_UNIT_TESTS=OFF -DVIREOLAN_UI_OUT=$(UI_OUT) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-asan:
	cmake -S . -B $(ASAN_BUILD) $(call generator,$(ASAN_BUILD)) -DCMAKE_BUILD_TYPE=Debug -DVIREOLAN_SANITIZE=ON -DVIREOLAN_GUI=OFF -DVIREOLAN_TESTS=ON -DVIREOLAN_UI_OUT=$(UI_OUT) >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target unit-tests

run: deps build
	$(BUILD)/vireolan

# The optimised build first (it makes the front-end bundle both builds embed);
# the sanitizer build then goes on beside the suites that need only the first,
# on the cores they leave idle.
test: deps
	scripts/check-layers
	$(MAKE) build
	UNIT_BUILD="$(MAKE) --no-print-directory build-asan" scripts/run-tests $(BUILD) $(ASAN_BUILD)

bench: build
	scripts/run-benches $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(UI_OUT)
