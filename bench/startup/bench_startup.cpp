// How fast a first start shows itself, measured from outside from the spawn: the window mapped
// (X MapNotify), its first paint (the first grab with a pixel other than the background
// #0D0E11) and the tray ready (the watcher gets the item's registration). Ten alternating runs
// of the real client (clean folders, gnome-keyring running, the fake service) and of a floor
// program (a WebKitGTK window with a tiny page from a custom scheme and one tray item), under
// one Xvfb with a session bus. Without a display it runs itself again under xvfb-run.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fake_desktop_bus.hpp"
#include "fake_service.hpp"
#include "peers/child_process.hpp"
#include "peers/keyring_daemon.hpp"
#include "peers/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Times {
    std::optional<double> mapped, painted, tray; // milliseconds from the spawn
};

// Whether the window shows anything but the background colour yet.
bool painted(Display* x, Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(x, window, &attributes) || attributes.map_state != IsViewable)
        return false;
    XImage* image = XGetImage(x, window, 0, 0, unsigned(attributes.width),
                              unsigned(attributes.height), AllPlanes, ZPixmap);
    if (!image) return false;
    bool found = false;
    if (image->bits_per_pixel == 32) {
        for (int row = 0; row < image->height && !found; ++row) {
            const auto* line =
                reinterpret_cast<const std::uint32_t*>(image->data + row * image->bytes_per_line);
            for (int col = 0; col < image->width; ++col)
                if ((line[col] & 0xFFFFFF) != 0x0D0E11) {
                    found = true;
                    break;
                }
        }
    } else {
        for (int row = 0; row < image->height && !found; ++row)
            for (int col = 0; col < image->width && !found; ++col)
                found = (XGetPixel(image, col, row) & 0xFFFFFF) != 0x0D0E11;
    }
    XDestroyImage(image);
    return found;
}

Times run_once(Display* x, GDBusConnection* bus, const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& extra_env) {
    qm::testing::TempDir dir;
    std::map<std::string, std::string> env = extra_env;
    for (const char* sub : {"home", "config", "state", "cache", "data", "run"}) {
        fs::create_directories(dir.path() / sub);
        fs::permissions(dir.path() / sub, fs::perms::owner_all);
    }
    env["HOME"] = (dir.path() / "home").string();
    env["XDG_CONFIG_HOME"] = (dir.path() / "config").string();
    env["XDG_STATE_HOME"] = (dir.path() / "state").string();
    env["XDG_CACHE_HOME"] = (dir.path() / "cache").string();
    env["XDG_DATA_HOME"] = (dir.path() / "data").string();
    env["XDG_RUNTIME_DIR"] = (dir.path() / "run").string();

    qm::testing::FakeStatusNotifierWatcher watcher(bus);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    XSync(x, True); // forget the maps of earlier runs
    Times times;
    Window window = 0;
    const auto start = Clock::now();
    qm::testing::ChildProcess child({argv, env, dir.path() / "out.txt", {}});
    auto since = [&] {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    while (Clock::now() - start < 30s && !(times.mapped && times.painted && times.tray)) {
        while (XPending(x)) {
            XEvent event;
            XNextEvent(x, &event);
            if (event.type == MapNotify && !event.xmap.override_redirect && !window) {
                window = event.xmap.window;
                times.mapped = since();
            }
        }
        if (!times.tray && watcher.registered()) times.tray = since();
        if (window && !times.painted && painted(x, window)) times.painted = since();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(1ms);
    }
    child.stop();
    return times;
}

void report(const char* what, const std::vector<Times>& runs,
            std::optional<double> Times::*field) {
    std::vector<double> values;
    for (const auto& run : runs)
        if (run.*field) values.push_back(*(run.*field));
    if (values.empty()) {
        std::printf("  %-14s never (0/%zu runs)\n", what, runs.size());
        return;
    }
    std::sort(values.begin(), values.end());
    const double median = values.size() % 2 ? values[values.size() / 2]
                                            : (values[values.size() / 2 - 1] +
                                               values[values.size() / 2]) / 2;
    const double p90 = values[std::min(values.size() - 1, (values.size() * 9 + 9) / 10 - 1)];
    std::printf("  %-14s median %7.1f ms   p90 %7.1f ms   (%zu/%zu runs)\n", what, median, p90,
                values.size(), runs.size());
}

int x_error(Display*, XErrorEvent*) { return 0; } // a window gone between map and grab

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY") && !std::getenv("QM_BENCH_UNDER_XVFB")) {
        setenv("QM_BENCH_UNDER_XVFB", "1", 1);
        std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                                const_cast<char*>("-s"),
                                const_cast<char*>("-screen 0 1280x1024x24")};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("xvfb-run", args.data());
        std::perror("xvfb-run");
        return 1;
    }
    int runs = 10;
    if (argc > 1) runs = std::max(1, std::atoi(argv[1]));

    // gnome-keyring on a session bus of its own, which the watcher and both programs share.
    qm::testing::KeyringDaemon keyring;
    if (!keyring.why_not().empty()) {
        std::fprintf(stderr, "no keyring: %s\n", keyring.why_not().c_str());
        return 1;
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    Display* x = XOpenDisplay(nullptr);
    if (!bus || !x) {
        std::fprintf(stderr, "no session bus or display\n");
        return 1;
    }
    XSetErrorHandler(x_error);
    XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);

    qm::testing::FakeService fake;
    std::map<std::string, std::string> client_env = {{"QUILLMARK_API_BASE", fake.base_url()},
                                                     {"GSETTINGS_BACKEND", "keyfile"}};
    std::map<std::string, std::string> webkit_env = {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                                                     {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};
    if (std::system("bwrap --unshare-all --die-with-parent --bind / / true 2>/dev/null") != 0)
        webkit_env.emplace("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
    client_env.insert(webkit_env.begin(), webkit_env.end());

    std::vector<Times> client, floor;
    for (int i = 0; i < runs; ++i) {
        floor.push_back(run_once(x, bus, {QM_FLOOR}, webkit_env));
        client.push_back(run_once(x, bus, {QM_PROGRAM}, client_env));
    }
    std::printf("first start, %d alternating runs each, from the spawn:\n", runs);
    std::printf("client\n");
    report("window mapped", client, &Times::mapped);
    report("first paint", client, &Times::painted);
    report("tray ready", client, &Times::tray);
    std::printf("floor (WebKitGTK window + one tray item)\n");
    report("window mapped", floor, &Times::mapped);
    report("first paint", floor, &Times::painted);
    report("tray ready", floor, &Times::tray);
    int tray_first = 0;
    for (const auto& run : client)
        tray_first += run.tray && run.mapped && *run.tray < *run.mapped;
    std::printf("client tray ready before the window mapped: %d/%d runs\n", tray_first, runs);
    XCloseDisplay(x);
    g_object_unref(bus);
    return 0;
}
