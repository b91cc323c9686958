# Entry points: make demo, make test, make bench, make fuzz.
# Every target first installs the Debian packages it needs that are
# missing (scripts/install-deps: the build group for the programs and the
# demo, with the test group for the tests, and with the bench group for
# the benchmarks), then configures and builds.

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps deps-build deps-test deps-bench build programs demo test test-normal test-asan test-tsan bench fuzz lint install package clean

all: build

deps: deps-bench
deps-build deps-test deps-bench:
	@scripts/install-deps $(@:deps-%=%)

# configure(dir, flags): a new tree is made for Ninja; a tree made earlier
# keeps the generator it has.
define configure
	@cmake -S . -B $(1) $(if $(wildcard $(1)/CMakeCache.txt),,-G Ninja) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(2) $(CMAKE_FLAGS) >/dev/null
endef

# Everything: the programs, the host kit, the manual pages and the tests.
build: deps-test
	$(call configure,build,-DTESTS=ON)
	@cmake --build build -j $(JOBS)

# Only what is shipped: the programs, the host kit and the manual pages (in
# the same build/ as the tests, which stay built when they were).
programs: deps-build
	$(call configure,build,-DTESTS=OFF)
	@cmake --build build -j $(JOBS)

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
# have on the disk, so it runs under umask 022. LINT=no leaves lintian out
# (for builds whose packages are compared with ones already checked).
HARDENING := -D_FORTIFY_SOURCE=2 -fstack-protector-strong
PACKAGE_FLAGS := -DCMAKE_BUILD_TYPE=Release -DTESTS=OFF \
  "-DCMAKE_CXX_FLAGS=$(HARDENING)" "-DCMAKE_C_FLAGS=$(HARDENING)" \
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro,-z,now"
package: deps-test
	$(call configure,build-package,$(PACKAGE_FLAGS))
	@cmake --build build-package -j $(JOBS)
	@cd build-package && umask 022 && cpack >/dev/null
	@$(if $(filter no,$(LINT)),true,scripts/lint-packages build-package/*.deb)
	@ls -l build-package/*.deb

# The whole suite in a normal build, again under ASan+UBSan, and the
# concurrent tests again under TSan: scripts/test-stages builds the three
# trees one after the other and runs each stage's tests while the next one
# builds. A stage alone: make test-normal, test-asan or test-tsan.
test: deps-test
	@JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" scripts/test-stages

test-normal test-asan test-tsan: deps-test
	@JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" scripts/test-stages $(@:test-%=%)

bench: deps-bench
	$(call configure,build-bench,-DCMAKE_BUILD_TYPE=Release -DBENCH=ON)
	@cmake --build build-bench -j $(JOBS)
	@scripts/bench build-bench

# clang-format's layout and shellcheck over every file git tracks
# (scripts/lint FILE... checks some).
lint: deps-test
	@scripts/lint

FUZZ_SECONDS ?= 60
fuzz: deps-test
	$(call configure,build-fuzz,-DFUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
	@cmake --build build-fuzz -j $(JOBS)
	@scripts/fuzz build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-package
