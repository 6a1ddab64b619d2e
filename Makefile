# The project's commands. `make run` builds and starts the client; `make test` builds and runs every test.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps ui build run demo test bench clean

deps:
	@missing=$$(grep -v '^\s*\(#\|$$\)' deps/apt.txt | while read -r p; do \
	    dpkg-query -W -f='$${Status}' "$$p" 2>/dev/null | grep -q 'ok installed' || echo "$$p"; done); \
	if [ -n "$$missing" ]; then \
	    echo "installing:" $$missing; \
	    $(SUDO) apt-get update -q && \
	    $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi
	@command -v npm >/dev/null || { echo "npm is missing: the UI needs Node.js 20 or later with npm"; exit 1; }
	@for d in ui; do \
	    if [ -f $$d/package.json ] && ! cmp -s $$d/package-lock.json $$d/node_modules/.qm-installed-lock; then \
	        (cd $$d && npm ci --no-audit --no-fund && cp package-lock.json node_modules/.qm-installed-lock) || exit 1; fi; done

ui: deps
	@if [ -f ui/package.json ]; then (cd ui && npm run --silent build) || exit 1; fi

build: ui
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	exec $(BUILD)/desktop/quillmark

# The client against a local fake of the service, so that no account is needed. The fake's
# upstreams are local tinyproxies, each going out from a loopback address of its own
# (127.0.0.11, .12, ...), so a connected key really relays and a change of IP shows on the fake's
# check-ip page. The fake listens on 127.0.0.2, which, unlike 127.0.0.1, no key bypasses.
DEMO_PORT ?= 18700
DEMO_UPSTREAMS ?= 18081 18082 18083
demo: build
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
	    $$upstreams & pids="$$pids $$!"; \
	listening() { for _ in $$(seq 100); do (exec 3<>"/dev/tcp/$$1/$$2") 2>/dev/null && return; \
	    sleep 0.1; done; echo "nothing listens on $$1:$$2" >&2; return 1; }; \
	for port in $(DEMO_UPSTREAMS); do listening 127.0.0.1 $$port; done; \
	listening 127.0.0.2 $(DEMO_PORT); \
	echo "try a connected key: curl -x http://127.0.0.1:<its port> http://127.0.0.2:$(DEMO_PORT)/dev/check-ip" \
	    "names its way out (127.0.0.11 ...), which Đổi IP changes; any site relays too"; \
	QUILLMARK_API_BASE=http://127.0.0.2:$(DEMO_PORT) QUILLMARK_UPDATE_CHECK=off $(BUILD)/desktop/quillmark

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
