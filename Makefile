# The two set-up commands: `make run` and `make test`. Both install whatever
# is missing first, so they work on a fresh Debian 12 machine.
PRESET := default
WERROR := $(if $(CI),ON,OFF)

.PHONY: all deps configure build run demo test sanitize fuzz package stress clean

all: build

deps:
	@scripts/phase deps scripts/install-deps

configure: deps
	@scripts/phase configure cmake --preset $(PRESET) -DBRINDLEWICK_WERROR=$(WERROR) >/dev/null

build: configure
	@scripts/phase build cmake --build --preset $(PRESET)

run: build
	@scripts/run-app

# The account loop end to end: service, two synced machines, the app signed in.
demo: build
	@scripts/demo

test: build
	@scripts/phase tests ctest --preset $(PRESET)
	@$(MAKE) --no-print-directory sanitize

# The core's and the collector's tests under AddressSanitizer (leaks
# included) and UndefinedBehaviorSanitizer, built by clang in build/sanitize,
# and a short seeded run of each fuzzer (a few minutes of CPU the first time,
# ccache after). The app there embeds the default build's page.
sanitize: build
	@scripts/phase sanitize-config cmake --preset sanitize -DBRINDLEWICK_WERROR=$(WERROR) >/dev/null
	@scripts/phase sanitize-build cmake --build --preset sanitize
	@scripts/phase sanitize-tests ctest --preset sanitize

# The fuzzers for as long as FUZZ_TIME seconds each (default ten minutes),
# keeping what they learn in build/sanitize/fuzz/; see scripts/fuzz.
FUZZ_TIME := 600
fuzz: build
	@cmake --preset sanitize -DBRINDLEWICK_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset sanitize
	@scripts/fuzz --time $(FUZZ_TIME)

# The Debian package, in build/package/.
package: build
	@cmake --build --preset $(PRESET) --target package

# The suite many times under load; see scripts/stress.
stress: build
	@scripts/stress

clean:
	rm -rf build
