# The two set-up commands: `make run` and `make test`. Both install whatever
# is missing first, so they work on a fresh Debian 12 machine.
PRESET := default
WERROR := $(if $(CI),ON,OFF)

.PHONY: all deps configure build run test stress clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) -DBRINDLEWICK_WERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

run: build
	@scripts/run-app

test: build
	@ctest --preset $(PRESET)

# The suite many times under load; see scripts/stress.
stress: build
	@scripts/stress

clean:
	rm -rf build
