# SPDX-License-Identifier: MIT
# Convenience targets over CMake. Each one first installs what it needs from Debian's packages.
SHELL := /bin/bash
BUILD ?= build
SAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
WINDOWS_BUILD ?= build-windows
WEB_BUILD ?= build-web
GSM_SOURCE ?= build-gsm-source
FUZZ_SECONDS ?= 60
BENCH_PART ?=
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

BUILD_PACKAGES = cmake make g++ libgsm1-dev
WINDOWS_PACKAGES = g++-mingw-w64-x86-64 dpkg-dev zip groff-base man-db bsdextrautils
# Static Linux programs, and the emulator that runs those of another architecture here.
LINUX_PACKAGES = dpkg-dev groff-base man-db
triplet_x86-64 = x86_64-linux-gnu
triplet_arm64 = aarch64-linux-gnu
triplet_armhf = arm-linux-gnueabihf
triplet_s390x = s390x-linux-gnu
packages_x86-64 =
packages_arm64 = g++-aarch64-linux-gnu qemu-user
packages_armhf = g++-arm-linux-gnueabihf qemu-user
packages_s390x = g++-s390x-linux-gnu qemu-user
LINUX_ARCHIVES = x86-64 arm64 armhf
# The web page: emscripten (with Debian's nodejs, unless the machine has a node of its own) and
# npm for the zip library; the browser test drives Debian's Chromium and WebKitGTK (in Xvfb)
# through Selenium and Firefox ESR through its WebDriver BiDi, with a font named since
# --no-install-recommends leaves them out, and iproute2 to bring up the loopback of its network
# namespace.
WEB_PACKAGES = emscripten dpkg-dev
WEB_TEST_PACKAGES = chromium chromium-driver python3-selenium fonts-dejavu-core iproute2 \
                    util-linux sox ffmpeg espeak-ng libgsm-tools unzip webkit2gtk-driver xvfb \
                    xauth firefox-esr python3-websocket pulseaudio
# emcc runs its JavaScript tools with node, which finds Debian's modules (acorn) only here when
# node itself does not come from Debian.
WEB_ENV = NODE_PATH=/usr/share/nodejs
TEST_PACKAGES = libgtest-dev acl attr bindfs libgsm-tools sox espeak-ng ffmpeg valgrind clang libclang-rt-dev dpkg-dev file \
                groff-base man-db mandoc lintian devscripts unzip parallel clang-format clang-tidy dosfstools \
                $(WINDOWS_PACKAGES) wine wine64 $(LINUX_PACKAGES) $(packages_s390x)

.PHONY: all build demo test lint test-windows windows bench fuzz install uninstall deb deps-build deps-test \
        clean test-cross test-s390x web test-web mutants mutation test-hosts

all: build

# Another apt-get (unattended upgrades on a freshly booted machine) holds the package manager's
# lock for a while: waited for, up to ten minutes, rather than failed on at once.
APT_WAIT = -o DPkg::Lock::Timeout=600
# apt-get update takes no such timeout for the lock of its lists: while another holds it, it is
# tried again, for as long; any other failure ends it at once.
APT_UPDATE = for try in $$(seq 60); do out=$$($(SUDO) apt-get update -qq 2>&1) && break; \
	  echo "$$out" | grep -q 'Could not get lock' && [ $$try != 60 ] || { echo "$$out"; exit 1; }; \
	  echo "apt-get update: waiting for the package lists' lock"; sleep 10; done

# Installs only the packages that are missing, so a ready machine needs no network.
define install_missing
	@missing=$$(for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  $(APT_UPDATE) && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get $(APT_WAIT) install -y -qq --no-install-recommends $$missing; \
	fi
endef

# Installs `package` when `command` is not found; for commands that a machine may have from
# elsewhere than Debian (npm with a node of its own).
define install_command
	@command -v $(1) >/dev/null || { $(APT_UPDATE) && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get $(APT_WAIT) install -y -qq --no-install-recommends $(2); }
endef

deps-build:
	$(call install_missing,$(BUILD_PACKAGES))

deps-test: deps-build
	$(call install_missing,$(TEST_PACKAGES))

# A new build folder is made without the tests, which need more than the program does; once
# `make test` has turned them on they stay on.
build: deps-build
	cmake -S . -B $(BUILD) $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DBUILD_TESTING=OFF)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	./$(BUILD)/tunskel examples/greeting.wav $(BUILD)/greeting.gsm
	@echo "Output: $(BUILD)/greeting.gsm ($$(stat -c %s $(BUILD)/greeting.gsm) bytes, 38 per 20 ms record)"

# The whole suite (warnings are errors), then the whole suite again built with AddressSanitizer
# and UBSan, then the code's hygiene.
TEST_CONFIG = -DBUILD_TESTING=ON -DTUNSKEL_REQUIRE_TEST_TOOLS=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
test: deps-test
	cmake -S . -B $(BUILD) $(TEST_CONFIG)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cmake -S . -B $(SAN_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DTUNSKEL_SANITIZE=ON $(TEST_CONFIG)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-windows
	$(MAKE) --no-print-directory test-s390x
	tests/hygiene.sh $(BUILD)

# tunskel.exe, tunskel-decode.exe and tunskel-batch.exe for 64-bit Windows, self-contained, cross-built with
# mingw-w64 and libgsm compiled from Debian's source package, packed with the documents.
windows: deps-build
	$(call install_missing,$(WINDOWS_PACKAGES))
	packaging/fetch_libgsm_source.sh $(GSM_SOURCE)
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	  -DTUNSKEL_GSM_SOURCE=$(CURDIR)/$(GSM_SOURCE) -DBUILD_TESTING=OFF \
	  -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target tunskel tunskel-decode tunskel-batch compressed_docs
	packaging/windows_zip.sh $(WINDOWS_BUILD)

# The Windows contract under Wine, judged against the Linux build.
test-windows: deps-test windows build
	tests/foreign_contract_test.sh $(BUILD) windows $(WINDOWS_BUILD)

# The web page, build-web/tunskel-VERSION-web.html with a SHA256SUMS beside it: the converter and
# the decoder compiled with emscripten, libgsm from Debian's source package, and the zip library
# from npm at the version web/package-lock.json pins.
web:
	$(call install_missing,$(BUILD_PACKAGES) $(WEB_PACKAGES))
	$(call install_command,npm,npm)
	packaging/fetch_libgsm_source.sh $(GSM_SOURCE)
	cd web && npm ci --omit=dev --silent
	$(WEB_ENV) emcmake cmake -S . -B $(WEB_BUILD) -DTUNSKEL_GSM_SOURCE=$(CURDIR)/$(GSM_SOURCE) \
	  -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
	$(WEB_ENV) cmake --build $(WEB_BUILD) -j $(JOBS) --target web_page
	@echo "Page: $(WEB_BUILD)/$$(cd $(WEB_BUILD) && ls tunskel-*-web.html)"

# The page in Chromium, WebKitGTK and Firefox, opened from disk with no network, against the native
# programs.
test-web: build web
	$(call install_missing,$(WEB_TEST_PACKAGES))
	tests/web/run_web_test.sh $(BUILD) $(WEB_BUILD)

# The README's recipe for several machines against real sshd hosts in network namespaces of the
# test's own, each with its own copy of the static x86-64 programs (as root).
HOSTS_TEST_PACKAGES = openssh-server openssh-client parallel iproute2 sox
test-hosts: build linux-x86-64
	$(call install_missing,$(HOSTS_TEST_PACKAGES))
	tests/hosts/hosts_test.sh $(BUILD) $$(ls build-linux-x86-64/tunskel-*-linux-x86-64.tar.gz)

# Static programs for Linux on ARCH (x86-64, arm64, armhf; s390x for the tests only), hardened as
# the native build is, with libgsm compiled from Debian's source package with Debian's options
# for that architecture; `make linux-ARCH` packs them as
# build-linux-ARCH/tunskel-VERSION-linux-ARCH.tar.gz with a SHA256SUMS beside it.
linux-programs-%: deps-build
	$(call install_missing,$(LINUX_PACKAGES) $(packages_$*))
	packaging/fetch_libgsm_source.sh $(GSM_SOURCE)
	cmake -S . -B build-linux-$* -DCMAKE_TOOLCHAIN_FILE=cmake/linux-cross.cmake \
	  -DTUNSKEL_TARGET=$(triplet_$*) -DTUNSKEL_GSM_SOURCE=$(CURDIR)/$(GSM_SOURCE) \
	  -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
	cmake --build build-linux-$* -j $(JOBS) --target tunskel tunskel-decode tunskel-batch compressed_docs

linux-%: linux-programs-%
	packaging/linux_tarball.sh build-linux-$* $* $(if $(filter x86-64,$*),strip,$(triplet_$*)-strip)

# The byte-order guard: the contract on a big-endian machine (s390x, emulated).
test-s390x: deps-test build linux-programs-s390x
	tests/foreign_contract_test.sh $(BUILD) linux-s390x build-linux-s390x

# The contract on what ships: the three Linux archives and the Windows zip, each unpacked.
test-cross: deps-test build windows $(addprefix linux-,$(LINUX_ARCHIVES))
	@set -e; for arch in $(LINUX_ARCHIVES); do \
	  dir=build-linux-$$arch/unpacked; rm -rf $$dir; mkdir -p $$dir; \
	  (cd build-linux-$$arch && sha256sum -c --quiet SHA256SUMS); \
	  tar -xzf build-linux-$$arch/tunskel-*-linux-$$arch.tar.gz -C $$dir --strip-components=1; \
	  tests/foreign_contract_test.sh $(BUILD) linux-$$arch $$dir; \
	done
	rm -rf $(WINDOWS_BUILD)/unpacked && mkdir -p $(WINDOWS_BUILD)/unpacked
	cd $(WINDOWS_BUILD)/unpacked && unzip -q ../tunskel-*-windows-x64.zip
	tests/foreign_contract_test.sh $(BUILD) windows $$(ls -d $(WINDOWS_BUILD)/unpacked/tunskel-*)

# clang-format, clang-tidy and the SPDX lines alone.
lint: deps-test
	cmake -S . -B $(BUILD) $(TEST_CONFIG)
	tests/hygiene.sh $(BUILD)

# Each libFuzzer target for FUZZ_SECONDS, from the seeds that fuzz/make_seeds.sh writes.
# The whole run catches SIGALRM to remove its output, so libFuzzer's per-input alarm cannot serve
# there (it would end the process through that handler); an outer time limit catches a hang.
fuzz: deps-test
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DTUNSKEL_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_header fuzz_conversion
	fuzz/make_seeds.sh $(FUZZ_BUILD)/seeds
	@for target in fuzz_header fuzz_conversion; do \
	  mkdir -p $(FUZZ_BUILD)/corpus-$$target; \
	  echo "== $$target for $(FUZZ_SECONDS) s"; \
	  unit_timeout=10; [ $$target = fuzz_conversion ] && unit_timeout=0; \
	  timeout --signal=KILL $$(($(FUZZ_SECONDS) + 300)) \
	  $(FUZZ_BUILD)/$$target -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -timeout=$$unit_timeout \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/$$target- \
	    $(FUZZ_BUILD)/corpus-$$target $(FUZZ_BUILD)/seeds 2>&1 | \
	    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss|==[0-9]+==|SUMMARY|INFO: seed corpus|artifact_prefix|Test unit written)' ; \
	  [ $${PIPESTATUS[0]} -eq 0 ] || exit 1; \
	done

# What was installed is listed in $(BUILD)/installed-files.txt, which `make uninstall` removes
# and nothing else.
# The folders of the install's layout that are not there yet are listed in
# $(BUILD)/installed-folders.txt, which `make uninstall` removes again once they are empty.
INSTALL_FOLDERS = bin share share/man share/man/man1 share/doc share/doc/tunskel
install: build
	@{ p="$(PREFIX)"; while [ ! -d "$$p" ]; do echo "$$p"; p=$$(dirname "$$p"); done | tac; \
	  for f in $(INSTALL_FOLDERS); do [ -d "$(PREFIX)/$$f" ] || echo "$(PREFIX)/$$f"; done; \
	} > $(BUILD)/installed-folders.txt
	$(SUDO) cmake --install $(BUILD) --prefix $(PREFIX)
	cp $(BUILD)/install_manifest.txt $(BUILD)/installed-files.txt

uninstall:
	@[ -f $(BUILD)/installed-files.txt ] || \
	  { echo "Nothing to uninstall: make install has not been run from $(BUILD)."; exit 1; }
	$(SUDO) xargs -d '\n' rm -f -- < $(BUILD)/installed-files.txt
	@# The project's own folder, and those that make install made, the deepest first, once empty.
	{ sed -n 's|/share/doc/tunskel/[^/]*$$|/share/doc/tunskel|p' $(BUILD)/installed-files.txt | sort -u; \
	  [ ! -f $(BUILD)/installed-folders.txt ] || tac $(BUILD)/installed-folders.txt; } | \
	  $(SUDO) xargs -r -d '\n' rmdir --ignore-fail-on-non-empty -- 2> /dev/null || true
	rm -f $(BUILD)/installed-files.txt $(BUILD)/installed-folders.txt

# A Debian package whose dependencies dpkg-shlibdeps computes.
deb: build
	$(call install_missing,dpkg-dev file)
	cd $(BUILD) && cpack -G DEB
	@ls $(BUILD)/*.deb

# Speed against the bare encoder, and peak memory; see the README's Performance section.
bench: deps-test build
	cmake --build $(BUILD) --target tunskel_bench prompt_floor -j $(JOBS)
	./$(BUILD)/tunskel_bench ./$(BUILD)/tunskel ./$(BUILD)/prompt_floor $(BUILD)/bench-data $(BENCH_PART)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD) $(WINDOWS_BUILD) $(GSM_SOURCE) build-linux-* build-coverage

# The mutation sweep: every deliberate fault of tests/mutants/faults.txt in a copy of its own,
# against the tests that should catch it, on every core; FILE=src/x.cpp for that file's only.
# Too slow for CI; run it before a change to src/ or web/ lands.
mutants: deps-test build web windows
	$(call install_missing,$(WEB_TEST_PACKAGES))
	python3 tests/mutants/sweep.py --jobs $(JOBS) $(if $(FILE),--file $(FILE))

# The operator sweep: faults written by rule over FILE (src/x.cpp with clang's parse, web/x.js
# with StrykerJS; all of src/ and web/ when left out), LINES=10-40,52 for those lines only, or
# SINCE=COMMIT for the lines changed since then. Each
# is held against the tests that run its line, then the whole suite; the survivors not recorded
# as equivalent are printed, ready to be recorded once their reason is known. Hours for the
# whole tree; run it over the lines a change touched before it lands.
MUTATION_PACKAGES = python3-clang-14 clang llvm binutils
MUTATE_CPP = $(if $(FILE),$(filter-out web/%,$(FILE)),all)
MUTATE_WEB = $(if $(FILE),$(filter web/%,$(FILE)),all)
mutation: deps-test build
	$(call install_missing,$(MUTATION_PACKAGES))
ifneq ($(MUTATE_CPP),)
	/usr/bin/python3 tests/mutants/operators.py --jobs $(JOBS) \
	  $(if $(filter-out all,$(MUTATE_CPP)),--file $(MUTATE_CPP) $(if $(LINES),--lines $(LINES))) \
	  $(if $(SINCE),--since $(SINCE))
endif
ifneq ($(MUTATE_WEB),)
	$(MAKE) --no-print-directory web
	$(call install_missing,$(WEB_TEST_PACKAGES))
	tests/mutants/stryker.sh \
	  $(if $(filter-out all,$(MUTATE_WEB)),$(MUTATE_WEB)$(if $(LINES),:$(LINES)))
endif
