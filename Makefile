# Convenience targets over CMake. Each one first installs what it needs from Debian's packages.
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

BUILD_PACKAGES = cmake make g++ libgsm1-dev libgtest-dev
TEST_PACKAGES = libgsm-tools sox espeak-ng ffmpeg

.PHONY: all build demo test bench deps-build deps-test clean

all: build

# Installs only the packages that are missing, so a ready machine needs no network.
define install_missing
	@missing=$$(for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  $(SUDO) apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

deps-build:
	$(call install_missing,$(BUILD_PACKAGES))

deps-test: deps-build
	$(call install_missing,$(TEST_PACKAGES))

build: deps-build
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	./$(BUILD)/tunskel examples/greeting.wav $(BUILD)/greeting.gsm
	@echo "Output: $(BUILD)/greeting.gsm ($$(stat -c %s $(BUILD)/greeting.gsm) bytes, 38 per 20 ms record)"

test: deps-test build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Speed against the bare encoder, and peak memory; see the README's Performance section.
bench: deps-test build
	cmake --build $(BUILD) --target tunskel_bench -j $(JOBS)
	./$(BUILD)/tunskel_bench ./$(BUILD)/tunskel $(BUILD)/bench-data

clean:
	rm -rf $(BUILD)
