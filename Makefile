# PALVO: build, test, demo and benchmarks. Everything goes through CMake into build/.
BUILD   ?= build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 30

.PHONY: all deps test-deps test demo bench fuzz install install-files check-sanitizers clean deb deb-deps package-test-deps

all: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# Installs what the build needs when it is missing (a stock Debian machine has most of it).
deps:
	@missing=""; \
	command -v cmake >/dev/null || missing="$$missing cmake"; \
	command -v g++ >/dev/null || missing="$$missing g++"; \
	[ -f /usr/include/zlib.h ] || missing="$$missing zlib1g-dev"; \
	[ -f /usr/include/libdeflate.h ] || missing="$$missing libdeflate-dev"; \
	[ -f /usr/include/openssl/evp.h ] || missing="$$missing libssl-dev"; \
	[ -d /usr/include/gtest ] || missing="$$missing libgtest-dev"; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  (apt-get update -qq && apt-get install -y -qq $$missing) || \
	  { echo "could not install:$$missing" >&2; exit 1; }; \
	fi

# The other mailers the end-to-end tests hand calls to (Debian's binkd and
# ifcico), and DOSBox with NASM for the DOS transfer program's tests,
# installed when missing; without them those tests are skipped.
# mandoc checks the manual pages (lint); without it that test is skipped.
test-deps: deps package-test-deps
	@missing=""; \
	[ -x /usr/sbin/binkd ] || missing="$$missing binkd"; \
	[ -x /usr/lib/ifmail/ifcico ] || missing="$$missing ifcico"; \
	[ -x /usr/bin/dosbox ] || missing="$$missing dosbox"; \
	command -v nasm >/dev/null || missing="$$missing nasm"; \
	command -v mandoc >/dev/null || missing="$$missing mandoc"; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing) || \
	    echo "could not install:$$missing; the tests with those mailers are skipped" >&2; \
	fi

# The package test's tools (it is skipped without them): what builds the
# package, lintian, logrotate, systemd-analyze, and libseccomp for running a
# call under the units' system-call filter.
package-test-deps:
	@missing=""; \
	command -v dpkg-buildpackage >/dev/null || missing="$$missing dpkg-dev"; \
	command -v dh >/dev/null || missing="$$missing debhelper"; \
	command -v lintian >/dev/null || missing="$$missing lintian"; \
	command -v logrotate >/dev/null || [ -x /usr/sbin/logrotate ] || missing="$$missing logrotate"; \
	command -v systemd-analyze >/dev/null || missing="$$missing systemd"; \
	[ -f /usr/include/seccomp.h ] || missing="$$missing libseccomp-dev"; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing) || \
	    echo "could not install:$$missing; the package test skips what needs them" >&2; \
	fi

# The test programs are installed first: the build makes the DOS programs
# only when NASM is there.
test: test-deps
	@$(MAKE) --no-print-directory all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: all
	bash examples/demo.sh $(BUILD)/bin

# Every benchmark (bench/), built with Release flags in build-bench/, run by
# bench/run_all.sh, which prints the table and writes it into
# bench/RESULTS.md. Google Benchmark and lrzsz (the ZMODEM comparison) are
# installed when missing; without lrzsz that comparison is left out.
# Debian's binkd, the yardstick of the host's cost per call, is installed
# when missing too.
bench: deps
	@missing=""; \
	[ -f /usr/include/benchmark/benchmark.h ] || missing="$$missing libbenchmark-dev"; \
	{ command -v sz >/dev/null && command -v rz >/dev/null; } || missing="$$missing lrzsz"; \
	[ -x /usr/sbin/binkd ] || missing="$$missing binkd"; \
	[ -x /usr/bin/dosbox ] || missing="$$missing dosbox"; \
	command -v nasm >/dev/null || missing="$$missing nasm"; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  (apt-get update -qq && apt-get install -y -qq $$missing) || echo "could not install:$$missing" >&2; \
	fi; \
	[ -f /usr/include/benchmark/benchmark.h ] || { echo "Google Benchmark (libbenchmark-dev) is needed" >&2; exit 1; }
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPALVO_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
	cmake --build build-bench -j $(JOBS)
	bash bench/run_all.sh build-bench/bin

# Every fuzz target (fuzz/) built with clang, libFuzzer, ASan and UBSan in
# build-fuzz/, then run FUZZ_SECONDS each from its saved inputs; a finding
# is copied into fuzz/corpus/<target>/ as a regression case and fails the run.
FUZZ_CFLAGS = -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
fuzz: deps
	@printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' | \
	  clang++ -x c++ -fsanitize=fuzzer,address,undefined - -o /dev/null 2>/dev/null || \
	  { echo "installing: clang libclang-rt-dev"; \
	    (apt-get update -qq && apt-get install -y -qq clang libclang-rt-dev) || \
	    { echo "could not install: clang libclang-rt-dev" >&2; exit 1; }; }
	cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPALVO_FUZZ=ON \
	  -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_FLAGS="$(FUZZ_CFLAGS)" -DCMAKE_CXX_FLAGS="$(FUZZ_CFLAGS)" >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	bash fuzz/run.sh build-fuzz/bin $(FUZZ_SECONDS)

# The whole suite under ASan+UBSan (build-asan), then the serial concurrency
# tests and the end-to-end tests under TSan (build-tsan).
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
check-sanitizers: deps test-deps
	cmake -S . -B build-asan -DPALVO_SANITIZE=address >/dev/null
	cmake --build build-asan -j $(JOBS)
	# A test that fails only on timing in the slowed build gets one more run; a
	# memory error shows again and still fails it.
	cd build-asan && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) --repeat until-pass:2
	cmake -S . -B build-tsan -DPALVO_SANITIZE=thread >/dev/null
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && suites="$$(./bin/test_e2e --gtest_list_tests | grep -E '^[A-Za-z0-9_/]+\.$$' | tr -d '.' | paste -sd'|')" && \
	  $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) -R "SerialConcurrency|^($$suites)\."

# PREFIX (default: the one CMake was configured with, /usr/local) and DESTDIR
# (a staging root put in front of every installed path) are honoured.
PREFIX ?=
DESTDIR ?=
install: all
	@$(MAKE) --no-print-directory install-files

install-files:
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) $(if $(PREFIX),--prefix "$(PREFIX)")

# The Debian package (debian/), built by dpkg-buildpackage from a copy of the
# source in DEB_BUILD, where the .deb lands: the build leaves nothing in the
# tree or beside it.
DEB_BUILD ?= build-pkg
deb-deps: deps
	@missing=""; \
	command -v dpkg-buildpackage >/dev/null || missing="$$missing dpkg-dev"; \
	command -v dh >/dev/null || missing="$$missing debhelper"; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing) || \
	    { echo "could not install:$$missing" >&2; exit 1; }; \
	fi

deb: deb-deps
	rm -rf $(DEB_BUILD) && mkdir -p $(DEB_BUILD)/source
	tar -c --exclude=./.git --exclude='./build*' --exclude='./obj-*' --exclude='./$(DEB_BUILD)' -f - . | \
	  tar -x -C $(DEB_BUILD)/source
	cd $(DEB_BUILD)/source && DEB_BUILD_OPTIONS="nocheck parallel=$(JOBS)" dpkg-buildpackage -b -us -uc
	@ls $(DEB_BUILD)/*.deb

clean:
	rm -rf $(BUILD)
