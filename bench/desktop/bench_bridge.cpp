// Round trips through the page bridge of the real window: sequential and concurrent invokes from
// the page to a native command, a 1 MiB argument, and native events delivered to a listener.
// Needs a display; without one it runs itself again under xvfb-run.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtk/gtk.h>
#include <thread>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "assets/embedded_assets.hpp"
#include "config/app_config.hpp"
#include "shell/gtk_shell.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;

// The one shell window. main sets it before any benchmark runs, and run_js and BM_EventsToListener
// both read it.
qm::shell::GtkShell* window = nullptr;

// Blocks on the default GLib main context, one event at a time, until the flag turns true. The
// script callback that sets the flag runs inside these iterations, so nothing arrives unless the
// context is pumped.
void pump_until(const bool& done) {
    while (!done)
        g_main_context_iteration(nullptr, TRUE);
}

// Runs `body` as an async function in the page and waits for it.
void run_js(const std::string& body) {
    bool done = false;
    // The script is passed as a function body, so await and return work in it, and -1 marks the
    // string as null-terminated. The done flag lives on this stack frame, which stays in place
    // because pump_until returns only after the callback has set it.
    webkit_web_view_call_async_javascript_function(
        window->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            g_autoptr(GError) error = nullptr;
            g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, &error);
            // A script error is only printed. done is still set, so the benchmark goes on and the
            // failed run is counted in the timing.
            if (error) std::fprintf(stderr, "script failed: %s\n", error->message);
            *static_cast<bool*>(data) = true;
        },
        &done);
    pump_until(done);
}

void BM_InvokeSequential(benchmark::State& state) {
    // Each invoke is awaited before the next one starts, so the 100 round trips run strictly in
    // series. Items processed is 100 per iteration.
    for (auto _ : state)
        run_js("for (let i = 0; i < 100; i++) await window.__QM__.invoke('echo', { i });");
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_InvokeSequential)->Unit(benchmark::kMillisecond);

void BM_InvokeConcurrent(benchmark::State& state) {
    // All 100 invokes are started before any is awaited, which measures the bridge with many
    // requests in flight.
    for (auto _ : state)
        run_js("await Promise.all(Array.from({ length: 100 }, (_, i) => "
               "window.__QM__.invoke('echo', { i })));");
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_InvokeConcurrent)->Unit(benchmark::kMillisecond);

void BM_InvokeOneMebibyte(benchmark::State& state) {
    // The 1 << 20 = 1048576-character string is built in the page before timing starts, so only
    // passing it through the bridge is timed.
    run_js("window.__big = 'x'.repeat(1 << 20);");
    for (auto _ : state)
        run_js("await window.__QM__.invoke('echo', { s: window.__big });");
    state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_InvokeOneMebibyte)->Unit(benchmark::kMillisecond);

void BM_EventsToListener(benchmark::State& state) {
    // The listener is registered once. __seen keeps counting across all iterations and is never
    // reset, so each iteration sets its goal 100 above the current count.
    run_js("window.__seen = 0; window.__goal = 0;"
           "await window.__QM__.listen('tick', () => {"
           "  if (++window.__seen === window.__goal) window.__arrived();"
           "});");
    for (auto _ : state) {
        // The promise and its resolver must exist before any tick is emitted, or the hundredth
        // tick would find no __arrived to call.
        run_js("window.__goal = window.__seen + 100;"
               "window.__all = new Promise((r) => { window.__arrived = r; }); return 1;");
        // The ticks are queued from the native side. They reach the page while the next run_js
        // pumps the main context.
        for (int i = 0; i < 100; ++i)
            window->emit("tick", Json{{"i", i}});
        // Returns only once the listener has counted 100 more ticks, so the measured time covers
        // delivery of all of them.
        run_js("await window.__all;");
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_EventsToListener)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // With no display, the program starts itself again under xvfb-run -a with the same arguments.
    // The marker variable keeps the new process from re-executing a second time. execvp returns
    // only on failure.
    if (!std::getenv("DISPLAY") && !std::getenv("QM_BENCH_UNDER_XVFB")) {
        setenv("QM_BENCH_UNDER_XVFB", "1", 1);
        std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a")};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("xvfb-run", args.data());
        std::perror("xvfb-run");
        return 1;
    }
    // The scratch folder is named after the process id, so runs side by side do not share runtime,
    // cache or data directories.
    const auto folder = fs::temp_directory_path() / ("qm-bench-bridge-" + std::to_string(getpid()));
    fs::create_directories(folder / "runtime");
    // Owner-only permissions, as the XDG base directory spec requires for a runtime directory.
    fs::permissions(folder / "runtime", fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (folder / "runtime").c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
    if (!gtk_init_check(&argc, &argv)) return 1;
    auto built = qm::shell::GtkShell::create({
        .config = qm::config::app_config(),
        .assets = qm::assets::embedded_assets(),
        .data_dir = folder / "data",
    });
    if (!built) return 1;
    window = built->get();
    // The echo command resolves with its arguments unchanged, so each invoke measures the bridge
    // round trip and no work of its own.
    window->bind("echo", [](const Json& args, qm::shell::Reply reply) { reply.resolve(args); });
    auto* view = window->web_view();
    // Waits until the page has fully loaded, so the scripts run against the loaded page.
    while (webkit_web_view_is_loading(view) ||
           webkit_web_view_get_estimated_load_progress(view) < 1)
        g_main_context_iteration(nullptr, TRUE);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The shell is destroyed before its folder under the temporary directory is removed.
    built->reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
