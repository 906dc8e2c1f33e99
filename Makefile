# The two set-up commands: `make run` and `make test`. Both install what is missing first.
# `make run` serves on the machine's own network, where the display's browser and the settings
# page reach it; `scripts/in-netns make run` tries it with loopback alone. Tests, benches, the
# soak and the fuzzers always run inside the private namespace.
# Compile jobs: as many as the cores, but no more than the available memory takes (scripts/jobs:
# the heaviest file and the next heaviest, in GiB, as measured for each build: one release
# compile peaks at 2.5 GiB, one of the sanitizer builds at 4 GiB); JOBS=N overrides it.
JOBS ?=
PORT_ARGS ?=
RELEASE_JOBS = $(or $(JOBS),$(shell ./scripts/jobs 2.6 1.0))
TEST_JOBS = $(or $(JOBS),$(shell ./scripts/jobs 4.2 3.0))
RUN_JOBS = $(or $(JOBS),$(shell nproc))

.PHONY: deps build build-service run install-run test tsan bench soak fuzz format format-check clean

deps:
	./scripts/install-deps

# The service and the bus module it loads; `build` adds the bench's tools.
build-service: deps
	cmake --preset release
	cmake --build --preset release -j $(RELEASE_JOBS) --target qd-backend

build: deps
	cmake --preset release
	cmake --build --preset release -j $(RELEASE_JOBS)

# The service runs from run/, which no build step or `make clean` removes: its settings lie beside
# the program (config.json, with the relay code and secret, and data/lyrics). The program is
# copied there, not linked, since the service takes its directory from the real file; the copy
# goes in under a new name, so a running one keeps its file; the system bus module, which the
# program opens from its own directory, goes in beside it the same way. Settings of a service that ran
# from build/release before are carried over once.
RUN_DIR = run

# Ctrl-C stops the service, which ends cleanly with status 130: that is no failure of make's.
# The shell only notes the interrupt (a trap, which the service does not inherit), so that it
# waits for the service's own end.
run: build-service
	$(MAKE) --no-print-directory install-run
	trap : INT; ./$(RUN_DIR)/qd-backend $(PORT_ARGS) || [ $$? -eq 130 ]

install-run:
	mkdir -p $(RUN_DIR)
	if [ ! -e $(RUN_DIR)/config.json ] && [ -f build/release/config.json ]; then \
	  cp -p build/release/config.json $(RUN_DIR)/; fi
	if [ ! -e $(RUN_DIR)/data ] && [ -d build/release/data ]; then \
	  cp -a build/release/data $(RUN_DIR)/; fi
	install -m 0755 build/release/qd-backend $(RUN_DIR)/.qd-backend.new
	mv -f $(RUN_DIR)/.qd-backend.new $(RUN_DIR)/qd-backend
	install -m 0644 build/release/qd-bus.so $(RUN_DIR)/.qd-bus.so.new
	mv -f $(RUN_DIR)/.qd-bus.so.new $(RUN_DIR)/qd-bus.so

test: deps
	cmake --preset asan
	cmake --build --preset asan -j $(TEST_JOBS)
	./scripts/in-netns ctest --test-dir build/asan --output-on-failure -j $(RUN_JOBS) --timeout 300

# The threaded unit tests built under ThreadSanitizer, and every service test of the asan build
# driving the ThreadSanitizer service. Reports go to build/tsan/reports/ (the service's stderr is
# the test's to read); any report fails the run after both halves ran.
TSAN_ENV = TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp log_path=$(CURDIR)/build/tsan/reports/race"
tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(TEST_JOBS)
	cmake --preset asan
	cmake --build --preset asan -j $(TEST_JOBS) --target qd_service_tests
	rm -rf build/tsan/reports && mkdir -p build/tsan/reports
	status=0; \
	$(TSAN_ENV) ./scripts/in-netns ctest --test-dir build/tsan --output-on-failure -j $(RUN_JOBS) --timeout 300 || status=1; \
	$(TSAN_ENV) QD_TEST_BACKEND=$(CURDIR)/build/tsan/qd-backend ./scripts/in-netns ctest --test-dir build/asan -L service --output-on-failure -j $(RUN_JOBS) --timeout 300 || status=1; \
	if ls build/tsan/reports/race.* >/dev/null 2>&1; then \
	  echo "tsan: $$(ls build/tsan/reports/race.* | wc -l) process(es) reported races:"; \
	  cat build/tsan/reports/race.* | head -400; status=1; \
	fi; \
	exit $$status

bench: build
	./scripts/install-deps --bench
	./scripts/in-netns ./bench/run $(BENCH_ARGS)

# The release service under mixed load for SOAK_ARGS (default 10 minutes; --quick about one).
soak: build
	./scripts/install-deps --bench
	./scripts/in-netns ./bench/soak $(SOAK_ARGS)

# Every fuzz target for an equal share of FUZZ_ARGS' total time (default 600 s).
fuzz: deps
	./scripts/install-deps --fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(TEST_JOBS)
	./scripts/in-netns ./scripts/fuzz $(FUZZ_ARGS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

format-check:
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build
