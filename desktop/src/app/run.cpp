#include "app/run.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_context.hpp"
#include "app/app_core.hpp"
#include "app/exit_path.hpp"
#include "app/window_ops.hpp"
#include "keystore/keychain_store.hpp"
#include "logging/logging.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/process_restart.hpp"
#include "shell/single_instance.hpp"
#include "sysproxy/system_settings_store.hpp"
#include "util/file.hpp"
#include "util/folders.hpp"
#include "util/json.hpp"

namespace qm::app {

namespace {

spdlog::logger& logs() {
    static spdlog::logger& logger = qm::logger("app");
    return logger;
}

#ifdef QM_DEVELOPER_TOOLS
constexpr bool kDeveloperTools = true;
#else
constexpr bool kDeveloperTools = false;
#endif

// Development builds show the development server's page when QM_DEV_URL is set; release builds
// always show the embedded one.
bool development_page_asked() {
    const char* asked = std::getenv("QM_DEV_URL");
    return kDeveloperTools && asked && *asked && std::string_view(asked) != "0";
}

std::string working_folder() {
    std::error_code error;
    auto path = std::filesystem::current_path(error);
    return error ? std::string() : path.string();
}

// A start into the tray stays hidden only where a tray host has shown the item by then;
// elsewhere the window starts minimized, so the client is never out of reach. Called once the
// tray exists: before that, nothing could tell the two apart.
void started_in_tray(shell::Shell& window) {
    g_timeout_add_seconds(
        2,
        [](gpointer data) -> gboolean {
            auto* shell = static_cast<shell::Shell*>(data);
            if (!shell->visible()) shell->hide(); // opened meanwhile: left as it is
            return G_SOURCE_REMOVE;
        },
        &window);
}

} // namespace

int run(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const bool started_minimized = std::ranges::find(args, "--minimized") != args.end();
    const auto program = shell::current_executable();
    shell::adopt_leftover_children(); // after a restart: the previous image's helpers
    const auto folders = app_folders();
    if (auto created = create_private_dir(folders.data); !created)
        logs().warn("data folder: {}", created.error().message);

    std::unique_ptr<shell::SingleInstance> guard;
    std::string why_ending;
    // In the data folder, not the runtime folder: a copy started without XDG_RUNTIME_DIR (su,
    // ssh, cron, some launchers) must still find the one that runs.
    auto acquired = shell::SingleInstance::acquire(folders.data, kAppIdentifier, args,
                                                   working_folder(), &why_ending);
    if (acquired && !*acquired) {
        if (why_ending.empty()) return 0; // the running copy has our arguments
        // Not started, and nobody else shows anything: say why where the user will look.
        init_logging(folders.logs);
        logs().error("not started: {}", why_ending);
        std::fprintf(stderr, "Quillmark is not started: %s\n", why_ending.c_str());
        drain_logs();
        return 1;
    }
    // Until the start-up routine exists: one log per running copy, after the guard decided.
    init_logging(folders.logs);
    if (!acquired)
        logs().warn("running without the single-instance guard: {}", acquired.error().message);
    else
        guard = std::move(*acquired);
    // The keychain answers while the window is built, and for as long as a person takes to answer
    // its prompt while the window shows.
    auto keychain = probe_keychain(std::string(kAppIdentifier), folders.data).share();

    // GLib's settings back end belongs to the loop of the thread that makes it first: the proxy
    // settings' own thread must make it, before GTK could make it on this one.
    (void)system_settings_store();
    if (!gtk_init_check(&argc, &argv)) {
        logs().error("not started: cannot open the display");
        std::fputs("cannot open the display\n", stderr);
        drain_logs();
        return 1;
    }
    const AppContext context = create_app_context();
    auto built = shell::GtkShell::create({
        .config = context.config,
        .assets = context.assets,
        .data_dir = folders.data,
        .developer_tools = kDeveloperTools,
        .sandbox = true,
        .development_page = development_page_asked(),
        .icon_png = context.window_icon,
    });
    if (!built) {
        logs().error("not started: failed to build the window: {}", built.error().message);
        std::fprintf(stderr, "failed to build Quillmark: %s\n", built.error().message.c_str());
        drain_logs();
        std::abort();
    }
    auto& window = **built;
    bool restart = false;
    // A session logout or a kill ends the loop, so the exit path still gives everything back;
    // installed before the start-up, so a signal during it is not lost either.
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        g_unix_signal_add(
            signal,
            [](gpointer data) -> gboolean {
                static_cast<shell::Shell*>(data)->quit();
                return G_SOURCE_CONTINUE;
            },
            static_cast<shell::Shell*>(&window));
    // The start-up: what needs no keychain first, and the window with its loading view; the
    // state, the commands and the tray once the keychain has answered. The main loop runs
    // meanwhile, so the window stays alive while the keyring's prompt waits for the person.
    const auto ask_restart = [&window, &restart] {
        window.dispatch([&window, &restart] {
            restart = true;
            window.quit();
        });
    };
    auto start = begin_app_core(window, folders,
                                {.executable = program,
                                 .request_restart = ask_restart,
                                 .started_minimized = started_minimized,
                                 .background_tasks = true});
    std::optional<AppCore> core;
    bool start_failed = false;
    bool ended = false;
    window.hold_calls();
    const auto fail_start = [&](const std::string& why) {
        logs().error("start-up failed: {}", why);
        std::fprintf(stderr, "failed to start Quillmark: %s\n", why.c_str());
        start_failed = true;
        window.quit();
    };
    const auto finish_start = [&](KeychainStores stores) {
        auto built = finish_app_core(window, std::move(start), std::move(stores));
        if (!built) return fail_start(built.error().message);
        core = std::move(*built);
        create_tray(*core, window,
                    shell::runtime_folder(folders.data) / std::string(kAppIdentifier) / "icons",
                    context.window_icon);
        if (!core->show_at_start) started_in_tray(window);
        window.on_restart_request([&] {
            restart = true;
            window.quit();
        });
        if (guard)
            guard->listen([&window](shell::SecondInstance second) {
                window.dispatch(
                    [&window, args = std::move(second.args)] { on_second_instance(window, args); });
            });
        window.release_calls();
    };
    // Runs from the main loop, whose guard would only log a throw: the start would then sit in
    // its loading view for ever, with no tray and nobody listening for later launches. The
    // keychain's own throw, if any, comes with its answer.
    auto finish = [&](const std::shared_future<KeychainStores>& stores) {
        if (ended) return;
        try {
            finish_start(stores.get());
        } catch (const std::exception& error) {
            fail_start(error.what());
        } catch (...) {
            fail_start("unknown error");
        }
    };
    // While the keyring's own prompt asks, the window does not cover it, and its loading view
    // says what it waits for.
    observe_keychain_prompts([&window](bool open) {
        window.dispatch([&window, open] {
            window.keep_below(open);
            window.emit_state("keychain-prompt", Json{{"open", open}});
        });
    });
    std::thread keychain_wait([&window, &finish, keychain] {
        keychain.wait();
        window.dispatch([&finish, keychain] { finish(keychain); });
    });

    // Until the start-up routine exists, the part of it that places and shows the window.
    fit_window_to_work_area(window);
    if (shows_at_start(*start)) window.show();
    window.run();
    ended = true;
    // Neither a start that ends while the keyring still asks nor the exit path after it waits for
    // the person.
    end_keychain_calls_at_exit();
    observe_keychain_prompts({});
    keychain_wait.join();
    if (start_failed) {
        drain_logs();
        return 1;
    }

    // A copy started while this one ends must wait and take over, not hand over to it.
    if (guard) guard->stop_listening();
    run_exit_path();
    if (core) core->shut_down();
    start.reset();
    drain_logs(); // a late switch undone by the shut-down is logged after the exit path's drain
    if (guard) guard->release(); // before a restart, so the new copy becomes the running one
    built->reset();
    if (restart) {
        drain_logs(); // the new image starts with a fresh queue
        auto replaced = shell::replace_process(program, args);
        logs().error("restart failed: {}", replaced.error().message);
        drain_logs();
        return 1;
    }
    return 0;
}

} // namespace qm::app
