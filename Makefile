# The project's commands. `make run` builds and starts the client; `make test` builds and runs every test.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# The UI needs a Node.js that all its packages accept, with npm: deps/node/engines.js reads the
# versions from the `engines` fields of ui/package-lock.json. A machine without one (stock Debian 12
# has 18) gets the Node.js of its processor and the npm pinned in deps/node, installed into
# .tools/node beside the system's own; the commands below find them first.
NODE_TOOLS := $(CURDIR)/.tools/node
export PATH := $(NODE_TOOLS)/node_modules/.bin:$(PATH)

# Behind a TLS-inspecting proxy the system's certificate store holds the proxy's certificate, which
# the Node.js of deps/node, knowing only its own bundled list, would refuse: every Node.js run from
# here trusts the system's store as well, unless the user named certificates of their own. (Node's
# switches for the system store are unknown to older versions, which then refuse to start.)
SYSTEM_CA_BUNDLE := /etc/ssl/certs/ca-certificates.crt
ifeq ($(strip $(NODE_EXTRA_CA_CERTS)),)
ifneq ($(wildcard $(SYSTEM_CA_BUNDLE)),)
export NODE_EXTRA_CA_CERTS := $(SYSTEM_CA_BUNDLE)
endif
endif

.PHONY: deps ui configure build run demo test bench clean

# The version is asked of `node --version`, and the check itself run by a Node.js that may be far
# too old: one that cannot run it fails the check.
NODE_FITS = { command -v npm >/dev/null && \
    node deps/node/engines.js "$$(node --version 2>/dev/null)" 2>/dev/null; }
NODE_RANGE = $$(node deps/node/engines.js --range 2>/dev/null)

deps:
	@wanted=$$(grep -v '^\s*\(#\|$$\)' deps/apt.txt); \
	installed=$$(dpkg-query -W -f='$${db:Status-Abbrev} $${Package}\n' $$wanted 2>/dev/null | \
	    awk '$$1 == "ii" { print $$2 }'); \
	missing=$$(printf '%s\n' $$wanted | grep -vxF -f <(printf '%s\n' $$installed)); \
	command -v npm >/dev/null || missing="$$missing npm"; \
	if [ -n "$$missing" ]; then \
	    echo "installing:" $$missing; \
	    $(SUDO) apt-get update -q && \
	    $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi
	@# The older npm that installs them warns of every file of the newer npm's own engines: only
	@# errors are shown.
	@if ! $(NODE_FITS) || { [ -d $(NODE_TOOLS) ] && \
	        ! cmp -s deps/node/package-lock.json $(NODE_TOOLS)/package-lock.json; }; then \
	    echo "installing Node.js and npm of deps/node into .tools/node (the system's are missing or not $(NODE_RANGE))"; \
	    rm -rf $(NODE_TOOLS).tmp && mkdir -p $(NODE_TOOLS).tmp && \
	    cp deps/node/package.json deps/node/package-lock.json $(NODE_TOOLS).tmp/ && \
	    (cd $(NODE_TOOLS).tmp && npm ci --no-audit --no-fund --loglevel=error) && \
	    rm -rf $(NODE_TOOLS) && mv $(NODE_TOOLS).tmp $(NODE_TOOLS) || exit 1; \
	    hash -r; \
	    if [ ! -e $(NODE_TOOLS)/node_modules/.bin/node ]; then \
	        rm -rf $(NODE_TOOLS); \
	        echo "deps/node has no Node.js for this processor ($$(uname -m)): install Node.js $(NODE_RANGE) with npm, then run make deps again" >&2; \
	        exit 1; \
	    fi; \
	    $(NODE_FITS) || { echo "the UI needs Node.js $(NODE_RANGE) with npm; none could be installed" >&2; exit 1; }; \
	fi
	@for d in ui; do \
	    if [ -f $$d/package.json ] && ! cmp -s $$d/package-lock.json $$d/node_modules/.qm-installed-lock; then \
	        (cd $$d && npm ci --no-audit --no-fund && cp package-lock.json node_modules/.qm-installed-lock) || exit 1; fi; done

# The page is built only when its sources changed, and only the files whose bytes changed are
# rewritten, so that nothing downstream of it is rebuilt for nothing.
ui: deps
	@if [ -f ui/package.json ]; then (cd ui && node scripts/ensure-dist.mjs) || exit 1; fi

# CMake runs here only for a new build folder or other flags; afterwards the build itself runs it
# again when a CMakeLists.txt changes.
QM_CONFIGURE := -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
configure: ui
	@if [ ! -f $(BUILD)/build.ninja ] || \
	    [ "$$(cat $(BUILD)/.qm-configure 2>/dev/null)" != '$(subst ','\'',$(QM_CONFIGURE))' ]; then \
	    echo 'cmake -S . -B $(BUILD) $(subst ','\'',$(QM_CONFIGURE))'; \
	    cmake -S . -B $(BUILD) $(QM_CONFIGURE) && \
	    printf '%s\n' '$(subst ','\'',$(QM_CONFIGURE))' > $(BUILD)/.qm-configure; \
	fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# `run` and `demo` build only the programs they start, not the tests.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target quillmark
	exec $(BUILD)/desktop/quillmark

# The client against a local fake of the service, so that no account is needed. The fake's
# upstreams are local tinyproxies, each going out from a loopback address of its own
# (127.0.0.11, .12, ...), so a connected key really relays and a change of IP shows on the fake's
# check-ip page, which the client also asks, through the key, for the key's address. The fake
# listens on 127.0.0.2, which, unlike 127.0.0.1, no key bypasses. It keeps its account and
# sessions in the user's cache folder, so that the next demo finds the client still signed in.
DEMO_PORT ?= 18700
DEMO_UPSTREAMS ?= 18081 18082 18083
DEMO_STATE ?= $${XDG_CACHE_HOME:-$$HOME/.cache}/com.quillmark.desktop/demo-state.json
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target quillmark qm-fake-service
	@set -e; dir=$$(mktemp -d); pids=; \
	trap 'kill $$pids 2>/dev/null; rm -rf "$$dir"' EXIT INT TERM; \
	out=11; upstreams=; \
	for port in $(DEMO_UPSTREAMS); do \
	    printf '%s\n' "Port $$port" "Listen 127.0.0.1" "Bind 127.0.0.$$out" "Timeout 60" \
	        "MaxClients 100" "Allow 127.0.0.0/8" "DisableViaHeader Yes" "LogLevel Warning" \
	        "LogFile \"$$dir/tinyproxy-$$port.log\"" > "$$dir/tinyproxy-$$port.conf"; \
	    tinyproxy -d -c "$$dir/tinyproxy-$$port.conf" & pids="$$pids $$!"; \
	    upstreams="$$upstreams --upstream 127.0.0.1:$$port"; out=$$((out + 1)); \
	done; \
	$(BUILD)/testing/fake_service/qm-fake-service --address 127.0.0.2 --port $(DEMO_PORT) \
	    --state "$(DEMO_STATE)" $$upstreams & fake=$$!; pids="$$pids $$fake"; \
	listening() { for _ in $$(seq 100); do (exec 3<>"/dev/tcp/$$1/$$2") 2>/dev/null && return; \
	    [ -z "$$3" ] || kill -0 "$$3" 2>/dev/null || return 1; \
	    sleep 0.1; done; echo "nothing listens on $$1:$$2" >&2; return 1; }; \
	for port in $(DEMO_UPSTREAMS); do listening 127.0.0.1 $$port; done; \
	listening 127.0.0.2 $(DEMO_PORT) $$fake; \
	echo "try a connected key: curl -x http://127.0.0.1:<its port> http://127.0.0.2:$(DEMO_PORT)/dev/check-ip"; \
	echo "  names its way out (127.0.0.11 ...), as the window does; Đổi IP changes it."; \
	echo "  The demo's upstreams reach only this machine's 127.0.0.x addresses, no outside site."; \
	QUILLMARK_API_BASE=http://127.0.0.2:$(DEMO_PORT) \
	QUILLMARK_IP_ECHO_URLS=http://127.0.0.2:$(DEMO_PORT)/dev/check-ip \
	QUILLMARK_UPDATE_CHECK=off $(BUILD)/desktop/quillmark

# Every test has a limit of its own, on hangs. The tests that open a web view get one retry:
# under load WebKitGTK now and then never starts the web process of a new view, which no test of
# ours can tell from a fault of the page.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE webview
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L webview --repeat until-pass:2

bench: ui
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	@set -e; for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] || continue; echo "== $$(basename $$b)"; "$$b"; done
	@if [ -f ui/package.json ]; then (cd ui && npm run --silent bench) || exit 1; fi

clean:
	rm -rf $(BUILD)
