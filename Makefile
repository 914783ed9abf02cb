# make check : install what is missing, build, run every test
# make run   : install, build, lay out a sandbox root and start ktagent in the foreground
#              (REPOSITORY=standin: with the repository and SNMP stand-ins)
# make check SANITIZE=address (or thread): the same with a sanitizer, in build-asan (build-tsan)
SANITIZE ?=
ifeq ($(SANITIZE),address)
BUILD   ?= build-asan
else ifeq ($(SANITIZE),thread)
BUILD   ?= build-tsan
else ifneq ($(SANITIZE),)
$(error SANITIZE must be address or thread)
endif
BUILD   ?= build
JOBS    ?= $(shell nproc)
# A test's time-out; a sanitizer makes the heaviest tests take minutes when many run at once.
TEST_TIMEOUT ?= $(if $(SANITIZE),1200,300)
# Most tests wait on peers and child processes, so twice the cores keeps the machine busy.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))
PACKAGES = g++ cmake make pkg-config libxerces-c-dev libxalan-c-dev libssl-dev openssl \
           libsnmp-dev snmpd snmp libncurses-dev libgtest-dev libgmock-dev tmux python3 curl chromium procps \
           rpm rpm2cpio cpio xsltproc sblim-wbemcli
SUDO    := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# A compiler cache speeds up rebuilds where one is installed; the build does not need it.
CCACHE  := $(shell command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

.PHONY: all deps configure build check run sandbox clean fuzz

all: build

deps:
	@missing=$$(for p in $(PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    echo "Installing:" $$missing; \
	    $(SUDO) apt-get update && \
	    DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $$missing; \
	fi

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKTA_SANITIZE=$(SANITIZE) $(CCACHE)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Tests run with a scratch root, so that nothing reaches the machine's own fixed paths.
# Under a sanitizer every process (the agent and tools the tests start too) writes its reports
# to $(BUILD)/sanitizer/; any report there fails the run. The address run checks leaks at each
# process's exit (but for what the XML libraries keep for the process's life, named in
# tools/sanitizer/lsan.supp) and undefined behaviour, each report fatal.
SANREPORTS = $(abspath $(BUILD))/sanitizer
check: build
	@root=$$(mktemp -d /tmp/kta-check-XXXXXX); \
	rm -rf $(SANREPORTS); mkdir -p $(SANREPORTS); \
	export ASAN_OPTIONS=log_path=$(SANREPORTS)/asan:detect_leaks=1 \
	       LSAN_OPTIONS=suppressions=$(abspath tools/sanitizer/lsan.supp):print_suppressions=0 \
	       UBSAN_OPTIONS=log_path=$(SANREPORTS)/ubsan:print_stacktrace=1:halt_on_error=1 \
	       TSAN_OPTIONS=log_path=$(SANREPORTS)/tsan:second_deadlock_stack=1; \
	cd $(BUILD) && QVKTAROOT=$$root ctest --output-on-failure -j $(TEST_JOBS) --timeout $(TEST_TIMEOUT); \
	rc=$$?; rm -rf $$root; \
	if [ -n "$$(ls -A $(SANREPORTS))" ]; then \
	    for f in $(SANREPORTS)/*; do echo "== $$f"; cat $$f; done; rc=1; fi; \
	exit $$rc

# make run builds only what it uses: the agent, the gateway, the front-end command, ktasetup
# and the stand-in's certificates.
# GATEWAY_ARGS go to the gateway, e.g. make run GATEWAY_ARGS='-v HTTP_USERLEVEL=3'.
# REPOSITORY=standin starts the repository stand-in and points the settings at it; SNMP=standin
# (the default with REPOSITORY=standin) starts a loopback snmpd with sample software tables.
SANDBOX ?= sandbox
REPOSITORY ?=
SNMP ?=
PORT    ?= 8080
GATEWAY_ARGS ?=
RUN_TARGETS = ktagent ktahttpgw ktacgi ktasetup mgmthost_certs
# The run's shell gives way to run.sh (exec): make passes a TERM it receives on to its recipe's
# process, which is then run.sh itself, so that it stops everything it started.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	exec env REPOSITORY='$(REPOSITORY)' SNMP='$(SNMP)' tools/sandbox/run.sh $(BUILD) $(SANDBOX) $(PORT) $(GATEWAY_ARGS)

# make sandbox lays out the sandbox root and its sample packages (kta-sample 0.9-1 installed in
# the sandbox's own rpm database) without building or starting.
sandbox: deps
	tools/sandbox/prepare.sh $(SANDBOX)

clean:
	rm -rf $(BUILD)

# make fuzz fuzzes the reader of XML from outside with libFuzzer for FUZZ_SECONDS (default 600);
# findings land in build-fuzz/findings/. FUZZ_SANITIZE=address,undefined checks memory too.
FUZZ_SECONDS ?= 600
FUZZ_SANITIZE ?= undefined
fuzz: deps
	@missing=$$(for p in clang libclang-rt-14-dev libxerces-c-dev; do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then $(SUDO) apt-get update && \
	    DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y --no-install-recommends $$missing; fi
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_SANITIZE=$(FUZZ_SANITIZE) tools/fuzz/run.sh
