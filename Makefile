# Entry points: make demo, make test, make bench, make fuzz.
# Every target first installs what is missing, then configures and builds.

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build programs demo test test-normal test-asan test-tsan bench fuzz install package clean

all: build

deps:
	@scripts/install-deps

# configure(dir, flags)
define configure
	@cmake -S . -B $(1) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(2) $(CMAKE_FLAGS) >/dev/null
endef

# Everything: the programs, the host kit, the manual pages and the tests.
build: deps
	$(call configure,build,-DTESTS=ON)
	@cmake --build build -j $(JOBS) -- --no-print-directory

# Only what is shipped: the programs, the host kit and the manual pages (in
# the same build/ as the tests, which stay built when they were).
programs: deps
	$(call configure,build,-DTESTS=OFF)
	@cmake --build build -j $(JOBS) -- --no-print-directory

demo: programs
	@scripts/demo

# Installs the programs (bin/), their manual pages (share/man/man1/) and
# the host kit (include/pagebook/, lib/<multiarch>/ with pkgconfig/).
PREFIX ?= /usr/local
install: programs
	@cmake --install build --prefix $(PREFIX)

# The Debian packages pagebook-helpers and pagebook-host-dev, in
# build-package/: a release build of what is shipped, hardened as Debian
# builds its own, checked by lintian (no error, no warning). The same
# source gives the same packages byte for byte, in any folder on any day
# and under any umask: cpack gives the members of a .deb the modes they
# have on the disk, so it runs under umask 022.
HARDENING := -D_FORTIFY_SOURCE=2 -fstack-protector-strong
PACKAGE_FLAGS := -DCMAKE_BUILD_TYPE=Release -DTESTS=OFF \
  "-DCMAKE_CXX_FLAGS=$(HARDENING)" "-DCMAKE_C_FLAGS=$(HARDENING)" \
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro,-z,now"
package: deps
	$(call configure,build-package,$(PACKAGE_FLAGS))
	@cmake --build build-package -j $(JOBS) -- --no-print-directory
	@cd build-package && umask 022 && cpack >/dev/null
	@scripts/lint-packages build-package/*.deb
	@ls -l build-package/*.deb

# The whole suite in a normal build, again under ASan+UBSan, and the
# concurrent tests again under TSan.
test: deps test-normal test-asan test-tsan

test-normal: build
	@cd build && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	$(call configure,build-asan,-DSANITIZE=address)
	@cmake --build build-asan -j $(JOBS) -- --no-print-directory
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -LE no-sanitizer

test-tsan: deps
	$(call configure,build-tsan,-DSANITIZE=thread)
	@cmake --build build-tsan -j $(JOBS) -- --no-print-directory
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -L concurrent

bench: deps
	$(call configure,build-bench,-DCMAKE_BUILD_TYPE=Release -DBENCH=ON)
	@cmake --build build-bench -j $(JOBS) -- --no-print-directory
	@scripts/bench build-bench

FUZZ_SECONDS ?= 60
fuzz: deps
	$(call configure,build-fuzz,-DFUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
	@cmake --build build-fuzz -j $(JOBS) -- --no-print-directory
	@scripts/fuzz build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-package
