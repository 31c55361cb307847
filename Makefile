# A thin front over CMake. `make` builds every program (heckler, ttcli, the examples);
# `make test` builds and runs every test; `make run CODE_WORD=...` builds and starts the bot.
# Every target that builds first installs the Debian packages it lacks (scripts/install-deps:
# one dpkg-query call when none is missing); INSTALL_DEPS=no skips it.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
FUZZ_ARGS ?=
BENCH_ARGS ?=
CTEST = ctest --output-on-failure -j $(JOBS) --timeout 300

.PHONY: all programs build test run bench bench-e2e soak fuzz sanitize tsan format tidy lint docs install-check deb deb-check clean

all: programs

# One configuration of $(BUILD) serves `make`, `make run`, `make build` and `make test`: the
# same build type and warnings as errors in all, so that going from one to another compiles
# nothing again. `build` and `test` switch the tests and benchmarks on; the programs' targets
# leave that choice as the cache holds it, and switch them off only in a fresh build folder,
# whose packages (`scripts/install-deps run`) may not include GoogleTest.
CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHECKLER_WERROR=ON
CONFIGURE_FRESH = $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DHECKLER_TESTS=OFF -DHECKLER_BENCH=OFF)

programs:
	@scripts/install-deps run
	$(CONFIGURE) $(CONFIGURE_FRESH) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target programs

build:
	@scripts/install-deps test
	$(CONFIGURE) -DHECKLER_TESTS=ON -DHECKLER_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && $(CTEST)

# The code word reaches the program through the environment (HECKLER_CODE_WORD), so the shell
# never parses it and it is not on the program's command line, where other users could read it.
run:
	@test -n "$$CODE_WORD" || { echo "usage: make run CODE_WORD=<word>" >&2; exit 2; }
	@$(MAKE) --no-print-directory programs
	HECKLER_CODE_WORD="$$CODE_WORD" $(BUILD)/bin/heckler

bench:
	@scripts/install-deps bench
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DHECKLER_TESTS=OFF -DHECKLER_BENCH=ON
	cmake --build build-release -j $(JOBS)
	@for b in build-release/bin/*_bench; do echo "== $$b"; $$b $(BENCH_ARGS) || exit 1; done

# End-to-end benchmark of the heckler binary against the reference responder, both served by the
# harness on loopback. E2E_ARGS passes options, e.g. E2E_ARGS="--flood 20000 --idle-seconds 2".
E2E_ARGS ?=
bench-e2e:
	@scripts/install-deps bench
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DHECKLER_TESTS=OFF -DHECKLER_BENCH=ON
	cmake --build build-release -j $(JOBS) --target heckler e2e_harness reference_responder
	build-release/bin/e2e_harness $(E2E_ARGS)

# Soak: one session at a steady message rate with pings twice a second. SOAK_TARGET may name
# another heckler binary (an instrumented one, say). ASan's quarantine keeps freed memory on
# purpose and would hide whether resident memory stays flat, so the soak turns it off. TSan's
# own bookkeeping grows by some hundreds of KiB a minute: give it SOAK_RSS_LIMIT_KIB=4096.
# SOAK_RECONNECT=60 runs the bot with --reconnect and closes its connection every 60 s.
SOAK_SECONDS ?= 600
SOAK_RATE ?= 200
SOAK_TARGET ?= build-release/bin/heckler
SOAK_RSS_LIMIT_KIB ?= 1024
SOAK_RECONNECT ?=
soak:
	@scripts/install-deps bench
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DHECKLER_TESTS=OFF -DHECKLER_BENCH=ON
	cmake --build build-release -j $(JOBS) --target heckler e2e_harness
	ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0:detect_leaks=1 \
	  build-release/bin/e2e_harness --target $(SOAK_TARGET) --soak $(SOAK_SECONDS) \
	  --rate $(SOAK_RATE) --usertimeout 1 --rss-limit-kib $(SOAK_RSS_LIMIT_KIB) \
	  $(if $(SOAK_RECONNECT),--reconnect-every $(SOAK_RECONNECT))

# FUZZ_TARGET names the target: codec (the line codec) or client (a logged-in client core fed
# server lines). Each keeps what it finds in build-fuzz/<target>-corpus.
FUZZ_TARGET ?= codec
FUZZ_SEEDS_codec = fuzz/corpus
FUZZ_SEEDS_client = fuzz/client_corpus
FUZZ_DICT_codec = -dict=fuzz/codec.dict
FUZZ_DICT_client = -dict=fuzz/client.dict
fuzz:
	@test -n "$(FUZZ_SEEDS_$(FUZZ_TARGET))" || { echo "FUZZ_TARGET: codec or client" >&2; exit 2; }
	@scripts/install-deps fuzz
	CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHECKLER_FUZZ=ON -DHECKLER_WERROR=ON \
		-DHECKLER_TESTS=OFF -DHECKLER_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGET)_fuzzer
	mkdir -p build-fuzz/$(FUZZ_TARGET)-corpus
	build-fuzz/bin/$(FUZZ_TARGET)_fuzzer -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
		-artifact_prefix=build-fuzz/ $(FUZZ_DICT_$(FUZZ_TARGET)) $(FUZZ_ARGS) \
		build-fuzz/$(FUZZ_TARGET)-corpus $(FUZZ_SEEDS_$(FUZZ_TARGET))

# Sanitized builds run several times slower, so the tests' waits give up that much later
# (TT_TEST_TIME_SCALE, which changes no time that the bot keeps); a wait still ends as soon as
# what it awaits has happened.
ASAN_TIME_SCALE ?= 3
TSAN_TIME_SCALE ?= 4

sanitize:
	@scripts/install-deps test
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DHECKLER_SANITIZE=address -DHECKLER_WERROR=ON -DHECKLER_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && TT_TEST_TIME_SCALE=$(ASAN_TIME_SCALE) ASAN_OPTIONS=detect_leaks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 $(CTEST)

tsan:
	@scripts/install-deps test
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DHECKLER_SANITIZE=thread -DHECKLER_WERROR=ON -DHECKLER_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TT_TEST_TIME_SCALE=$(TSAN_TIME_SCALE) TSAN_OPTIONS=halt_on_error=1 $(CTEST)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

tidy: build
	git ls-files 'client/*.cpp' 'common/*.cpp' 'bot/*.cpp' 'ttcli/*.cpp' | xargs clang-tidy -p $(BUILD) --quiet

# The gate that CI runs: fails on any format difference and on any clang-tidy warning in the
# library and the programs.
lint: build
	@scripts/install-deps lint
	git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror
	git ls-files 'client/*.cpp' 'common/*.cpp' 'bot/*.cpp' 'ttcli/*.cpp' | \
	  xargs -P $(JOBS) -n 4 clang-tidy -p $(BUILD) --quiet --warnings-as-errors='*'

# The API reference of ttclient, from the `///` comments of its public headers, into
# $(BUILD)/docs/html. docs/Doxyfile makes every Doxygen warning fail the target, and
# docs/check_reference.py fails it when a free function or constant of the headers is not in the
# reference with its comment.
docs:
	@scripts/install-deps docs
	rm -rf $(BUILD)/docs
	mkdir -p $(BUILD)/docs
	TT_DOCS_OUTPUT=$(BUILD)/docs \
	  TT_DOCS_VERSION=$$(sed -n 's/^project(heckler VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt) \
	  doxygen docs/Doxyfile
	python3 docs/check_reference.py client/include/tt $(BUILD)/docs/xml
	@echo "API reference: $(BUILD)/docs/html/index.html"

# Installs the library into a fresh prefix and builds the consumer example against it alone:
# once through the CMake package, once with the flags of `pkg-config --cflags --libs ttclient`.
install-check:
	@scripts/install-deps install
	rm -rf build-install/prefix build-install/consumer
	cmake -S . -B build-install -DCMAKE_BUILD_TYPE=Release -DHECKLER_TESTS=OFF -DHECKLER_BENCH=OFF
	cmake --build build-install -j $(JOBS)
	cmake --install build-install --prefix $(CURDIR)/build-install/prefix
	cmake -S examples/consumer -B build-install/consumer \
		-DCMAKE_PREFIX_PATH=$(CURDIR)/build-install/prefix -DCMAKE_BUILD_TYPE=Release
	cmake --build build-install/consumer -j $(JOBS)
	build-install/consumer/consumer
	pc=$$(find $(CURDIR)/build-install/prefix -name ttclient.pc) && test -n "$$pc" && \
	  flags=$$(PKG_CONFIG_PATH=$$(dirname "$$pc") pkg-config --cflags --libs ttclient) && \
	  echo "pkg-config: $$flags" && \
	  $(CXX) -std=c++20 -O2 examples/consumer/main.cpp -o build-install/consumer/consumer-pc $$flags
	build-install/consumer/consumer-pc

# The Debian packages heckler, ttcli and libttclient-dev (CPack), in build-deb/packages, built
# with the flags that Debian builds with; lintian then checks them, and an error fails.
# LINTIAN_ARGS passes more, e.g. LINTIAN_ARGS=--info.
LINTIAN_ARGS ?=
deb:
	@scripts/install-deps deb
	cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DHECKLER_TESTS=OFF -DHECKLER_BENCH=OFF \
	  -DHECKLER_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX=/usr -DHECKLER_SYSTEMD_UNITDIR=/lib/systemd/system \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)"
	cmake --build build-deb -j $(JOBS)
	rm -rf build-deb/packages
	cd build-deb && cpack -G DEB
	lintian --fail-on error $(LINTIAN_ARGS) build-deb/packages/*.deb

# Installs the packages on this machine, runs heckler --version and ttcli --help, builds the
# consumer example against libttclient-dev with CMake and with pkg-config, purges them and
# checks that nothing is left. It changes the machine's packages: root, on a machine meant for
# it (CI's). It refuses where one of them is installed already.
deb-check: deb
	scripts/deb-check build-deb/packages

clean:
	rm -rf build build-release build-fuzz build-asan build-tsan build-install build-deb
