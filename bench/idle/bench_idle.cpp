// What the client costs while nothing happens, measured from outside: the CPU time of the program
// and every process under it (WebKit's web and network processes, the sandbox around them) over
// a quiet stretch, as a percentage of one core, in the states a user leaves it in for hours.
//
// Each run is a user's start in clean folders (as bench_startup's), against the fake service,
// under one Xvfb with no GPU, so that WebKit draws in software as in a virtual machine or a
// remote desktop. Keys are connected through the local API, as a script of the user would; the
// keys screen is opened with a click on its sidebar entry; the window is hidden with the close
// button's request, which hides it to the tray. Every state runs with WebKit's compositing mode
// as a user has it and again with WEBKIT_DISABLE_COMPOSITING_MODE=1.
//
// bench_idle [runs] [state...]: the median of `runs` (3) runs per state; the states named (by the
// first word of their key, e.g. "hidden") or all.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fake_desktop_bus.hpp"
#include "fake_service.hpp"
#include "keystore/keychain_store.hpp"
#include "peers/child_process.hpp"
#include "peers/keyring_daemon.hpp"
#include "peers/net.hpp"
#include "peers/proxies.hpp"
#include "user_start.hpp"
#include "util/folders.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kQuiet = 10s;  // the stretch measured
// After the last step, before the stretch: the start's own work (the scripts' compilation, the
// first IP checks) goes on for several seconds, and WebKit measures a page's memory once some ten
// seconds after it is hidden, a walk over the web process's memory map that alone costs a few
// hundred milliseconds. Neither is what an idle client costs by the hour.
constexpr auto kSettle = 20s;
constexpr int kFiveKeys = 5;

struct State {
    const char* key;  // the name on the command line
    const char* what; // the name in the table
    bool signed_in;
    int keys;         // connected through the local API
    bool keys_screen; // opened from the sidebar
    bool hidden;      // closed to the tray
    double target;    // at most this % of one core
};

const State kStates[] = {
    {"signed-out", "signed out", false, 0, false, false, 5},
    {"signed-in", "signed in, no key", true, 0, false, false, 5},
    {"one-key", "one key connected, home", true, 1, false, false, 5},
    {"five-keys", "five keys connected, home", true, kFiveKeys, false, false, 5},
    {"keys-screen", "five keys connected, keys screen", true, kFiveKeys, true, false, 5},
    {"hidden", "five keys connected, window hidden", true, kFiveKeys, false, true, 1},
};

// --- CPU time of a process tree -------------------------------------------------------------

struct ProcessStat {
    pid_t parent = 0;
    unsigned long long ticks = 0; // user and system time
};

std::map<pid_t, ProcessStat> all_processes() {
    std::map<pid_t, ProcessStat> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        // The command name is in parentheses and may hold anything; the fields follow the last.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::vector<std::string> fields;
        std::size_t at = close + 2;
        while (at < line.size()) {
            auto end = line.find(' ', at);
            if (end == std::string::npos) end = line.size();
            fields.push_back(line.substr(at, end - at));
            at = end + 1;
        }
        // fields[0] is the state (the stat's 3rd field): ppid is the 4th, utime and stime the
        // 14th and 15th.
        if (fields.size() < 13) continue;
        out[pid_t(std::stoi(name))] = {pid_t(std::stoi(fields[1])),
                                       std::stoull(fields[11]) + std::stoull(fields[12])};
    }
    return out;
}

// The processes under `root`, it included, with their CPU time.
std::map<pid_t, unsigned long long> tree_ticks(pid_t root) {
    const auto processes = all_processes();
    std::map<pid_t, unsigned long long> tree;
    tree[root] = processes.count(root) ? processes.at(root).ticks : 0;
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, stat] : processes)
            if (!tree.count(pid) && tree.count(stat.parent)) {
                tree[pid] = stat.ticks;
                grew = true;
            }
    }
    return tree;
}

// --- the program's outside: X, the local API ------------------------------------------------

void pump_main_context() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Waits `span` while the fake watcher's bus goes on being served.
void wait(std::chrono::milliseconds span) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
        pump_main_context();
        std::this_thread::sleep_for(20ms);
    }
}

// The client's window: the first top-level window mapped after `since`.
std::optional<Window> wait_for_window(Display* x, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        while (XPending(x)) {
            XEvent event;
            XNextEvent(x, &event);
            if (event.type == MapNotify && !event.xmap.override_redirect)
                return event.xmap.window;
        }
        pump_main_context();
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

bool is_mapped(Display* x, Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(x, window, &attributes) && attributes.map_state == IsViewable;
}

// What the window manager sends when the close button is pressed.
void request_close(Display* x, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, window, False, NoEventMask, &event);
    XFlush(x);
}

// The sidebar's "Key" entry, in window coordinates (the sidebar lays out at a fixed size).
constexpr int kKeysEntryX = 60, kKeysEntryY = 110;

void click(Window window, int x, int y) {
    qm::testing::run_command({"xdotool", "mousemove", "--window", std::to_string(window),
                              std::to_string(x), std::to_string(y), "click", "1"});
}

class LocalApi {
public:
    LocalApi(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}

    std::optional<qm::Json> call(const std::string& method, const std::string& path,
                                 const std::string& body = "") const {
        std::vector<std::string> argv{"curl", "-s", "-f", "-m", "10", "-X", method,
                                      "-H", "Authorization: Bearer " + token_};
        if (!body.empty()) {
            argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", body});
        }
        argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
        const auto result = qm::testing::run_command(argv);
        if (result.exit_code != 0) return std::nullopt;
        auto json = qm::Json::parse(result.output, nullptr, false);
        if (json.is_discarded()) return std::nullopt;
        return json;
    }

private:
    std::uint16_t port_;
    std::string token_;
};

// Connects keys 1..n and waits until every one runs.
bool connect_keys(const LocalApi& api, int n) {
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until && !api.call("GET", "/v1/keys"))
        wait(200ms);
    qm::Json ids = qm::Json::array();
    for (int id = 1; id <= n; ++id)
        ids.push_back(id);
    if (!api.call("POST", "/v1/keys/start", qm::Json{{"ids", ids}}.dump())) return false;
    while (Clock::now() < until) {
        if (auto keys = api.call("GET", "/v1/keys")) {
            int running = 0;
            for (const auto& key : *keys)
                running += key.value("running", false) ? 1 : 0;
            if (running >= n) return true;
        }
        wait(200ms);
    }
    return false;
}

// --- one run --------------------------------------------------------------------------------

struct Setup {
    Display* x;
    GDBusConnection* bus;
    qm::testing::FakeService* fake;
    std::map<std::string, std::string> env;
    std::string api_token;
};

// The program's CPU over the quiet stretch, in % of one core; nothing when a step failed.
std::optional<double> run_once(const Setup& setup, const State& state) {
    qm::bench::UserFolders folders;
    auto env = folders.environment(setup.env);
    const std::uint16_t api_port = qm::testing::free_port();
    if (state.signed_in) {
        // The home screen shows key 1, the first the keys states connect; the local API is on
        // only where keys are connected through it.
        qm::Json settings{{"lastKeyId", 1}};
        if (state.keys > 0) settings.update({{"localApiEnabled", true}, {"localApiPort", api_port}});
        fs::create_directories(folders.data_folder());
        std::ofstream(folders.data_folder() / "settings.json") << settings.dump();
    }
    qm::KeychainCredentialStore session(std::string(qm::kAppIdentifier),
                                        std::string(qm::kSessionEntryUser));
    if (state.signed_in) {
        const auto [access, refresh] = setup.fake->issue_tokens();
        if (!session.save(qm::StoredCredentials::Session{access, refresh})) return std::nullopt;
    } else if (!session.clear()) {
        return std::nullopt;
    }

    qm::testing::FakeStatusNotifierWatcher watcher(setup.bus);
    pump_main_context();
    XSync(setup.x, True); // forget the maps of earlier runs
    qm::testing::ChildProcess child({{QM_PROGRAM}, env, folders.root() / "out.txt", {}});
    auto failed = [&](const char* step) -> std::optional<double> {
        std::fprintf(stderr, "%s: %s\n", state.key, step);
        return std::nullopt;
    };
    const auto window = wait_for_window(setup.x, 30s);
    if (!window) return failed("no window within 30 s");
    if (state.keys > 0 && !connect_keys(LocalApi(api_port, setup.api_token), state.keys))
        return failed("the keys did not connect");
    wait(2s);
    if (state.keys_screen) click(*window, kKeysEntryX, kKeysEntryY);
    if (state.hidden) {
        request_close(setup.x, *window);
        wait(1s);
        if (is_mapped(setup.x, *window)) return failed("the window stayed on screen");
    }
    wait(kSettle);

    const auto before = tree_ticks(child.pid());
    const auto start = Clock::now();
    wait(std::chrono::duration_cast<std::chrono::milliseconds>(kQuiet));
    const auto after = tree_ticks(child.pid());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    unsigned long long ticks = 0;
    for (const auto& [pid, total] : after) {
        auto was = before.find(pid);
        ticks += total - (was == before.end() ? 0 : std::min(was->second, total));
    }
    if (!child.running()) return failed("the program ended");
    child.stop();
    return 100.0 * double(ticks) / double(sysconf(_SC_CLK_TCK)) / seconds;
}

std::string figures(std::vector<double> values) {
    if (values.empty()) return "no figure";
    std::string all;
    for (double v : values) {
        char one[16];
        std::snprintf(one, sizeof one, "%s%.1f", all.empty() ? "" : " ", v);
        all += one;
    }
    return all;
}

} // namespace

int main(int argc, char** argv) {
    qm::bench::run_under_xvfb(argc, argv, "1280x800x24");
    int runs = 3;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).find_first_not_of("0123456789") == std::string_view::npos)
            runs = std::max(1, std::atoi(argv[i]));
        else
            only.emplace_back(argv[i]);
    }
    qm::bench::forget_developer_variables();

    // gnome-keyring on a session bus of its own, which the watcher and every program share.
    qm::testing::KeyringDaemon keyring;
    const auto desktop = qm::bench::open_desktop(keyring);
    if (!desktop) return 1;
    GDBusConnection* bus = desktop->bus;
    Display* x = desktop->x;
    XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);

    // Five keys, each with a real upstream, so that a connected key checks its IP as a user's.
    qm::testing::Tinyproxy upstream;
    qm::testing::FakeService fake;
    fake.with_account([&](qm::testing::FakeAccount& account) {
        auto seeded = account.keys;
        account.keys.clear();
        for (int id = 1; id <= kFiveKeys; ++id) {
            auto key = seeded[std::size_t(id - 1) % seeded.size()];
            key.id = id;
            key.proxy_key = "PK-BENCH-" + std::to_string(id);
            key.expired_at = "2030-01-01T00:00:00.000Z";
            key.current_proxy = "127.0.0.1:" + std::to_string(upstream.port());
            key.current_province = "Hà Nội";
            key.province_id = 1;
            account.keys.push_back(key);
        }
        account.upstream_pool = {"127.0.0.1:" + std::to_string(upstream.port())};
    });

    Setup setup{x, bus, &fake, qm::bench::user_environment(), {}};
    setup.env["QUILLMARK_API_BASE"] = fake.base_url();
    setup.env["QUILLMARK_UPDATE_CHECK"] = "off";
    // A token as the program makes them, so that the local API takes it from the keychain.
    setup.api_token = "qml_" + std::string(43, 'b');
    qm::KeychainSecretStore token(std::string(qm::kAppIdentifier),
                                  std::string(qm::kLocalApiTokenEntryUser));
    if (!token.set(setup.api_token)) {
        std::fprintf(stderr, "keyring: the local API token was not saved\n");
        return 1;
    }

    std::printf("idle CPU of the program and its web processes over %lld s, %% of one core "
                "(median of %d runs; each run's figure in brackets)\n",
                static_cast<long long>(kQuiet.count()), runs);
    for (const bool compositing : {true, false}) {
        auto env = setup.env;
        if (!compositing) env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
        Setup mode = setup;
        mode.env = env;
        std::printf("%s\n", compositing ? "WebKit as a user has it (compositing mode)"
                                        : "WEBKIT_DISABLE_COMPOSITING_MODE=1");
        for (const auto& state : kStates) {
            if (!only.empty() && std::find(only.begin(), only.end(), state.key) == only.end())
                continue;
            std::vector<double> values;
            for (int i = 0; i < runs; ++i)
                if (auto v = run_once(mode, state)) values.push_back(*v);
            std::sort(values.begin(), values.end());
            if (values.empty()) {
                std::printf("  %-36s no figure\n", state.what);
                continue;
            }
            const double median = values[values.size() / 2];
            const bool met = state.target < 5 ? median < state.target : median <= state.target;
            std::printf("  %-36s %6.1f %%  [%s]  target %s %.0f %%: %s\n", state.what, median,
                        figures(values).c_str(), state.target < 5 ? "under" : "at most",
                        state.target, met ? "met" : "MISSED");
            std::fflush(stdout);
        }
    }
    XCloseDisplay(x);
    g_object_unref(bus);
    return 0;
}
