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

# The client against a local fake of the service, so that no account is needed.
DEMO_PORT ?= 18700
demo: build
	@$(BUILD)/testing/fake_service/qm-fake-service --port $(DEMO_PORT) & fake=$$!; \
	trap 'kill $$fake 2>/dev/null' EXIT INT TERM; sleep 0.3; \
	QUILLMARK_API_BASE=http://127.0.0.1:$(DEMO_PORT) $(BUILD)/desktop/quillmark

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
