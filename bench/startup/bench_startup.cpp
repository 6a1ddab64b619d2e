// How fast a start shows the user something, measured from outside from the spawn: the window
// mapped (X MapNotify), its first content (the page's logo or sign-in form drawn, see
// shows_content) and the tray ready (the watcher gets the item's registration).
//
// Four kinds of start, alternating run by run, each with clean folders:
// - the client signed out (no session in the keyring);
// - the client signed in (a session the fake service issued, stored in the keyring);
// - the floor with the UI: the client's own window showing the same embedded UI, with none of the
//   client's start-up (startup_floor.cpp);
// - the floor with a minimal page that draws only the logo, so that the UI page's own share (its
//   scripts, its stylesheet and the look of its loading view) shows as the difference.
// All of them run with the environment a user has: the web process sandboxed, no WebKit
// variables, gnome-keyring on a session bus of its own that the watcher shares, under one Xvfb.
// Without a display it runs itself again under xvfb-run.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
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
#include <vector>

#include "fake_desktop_bus.hpp"
#include "fake_service.hpp"
#include "keystore/keychain_store.hpp"
#include "peers/child_process.hpp"
#include "peers/keyring_daemon.hpp"
#include "user_start.hpp"
#include "util/folders.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The X server's event number of DamageNotify.
int damage_event = 0;

struct Times {
    std::optional<double> mapped, content, tray; // milliseconds from the spawn
};

// The brand blue of the logo's tile and of the sign-in form's primary button, at any opacity the
// loading view's pulse gives the logo (down to half, over the dark canvas). Nothing else the
// window shows early comes near it: the first frame after mapping is pure black, the canvas and
// the native background are #0D0E11 (or #EEF0F4 in the light theme), the sign-in panel's glow
// stays below a blue of 100. Counting "any pixel but the background" took that black frame for
// content.
bool brand_blue(unsigned long pixel) {
    const int r = int(pixel >> 16 & 0xFF), g = int(pixel >> 8 & 0xFF), b = int(pixel & 0xFF);
    return b >= 110 && b - r >= 70 && b - g >= 40;
}

// The 44 px loading logo has about 1,500 such pixels and the sign-in form's button thousands; a
// few hundred rule out a stray antialiased edge.
constexpr int kContentPixels = 400;

bool shows_content(Display* x, Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(x, window, &attributes) || attributes.map_state != IsViewable)
        return false;
    XImage* image = XGetImage(x, window, 0, 0, unsigned(attributes.width),
                              unsigned(attributes.height), AllPlanes, ZPixmap);
    if (!image) return false;
    int found = 0;
    for (int row = 0; row < image->height && found < kContentPixels; ++row) {
        if (image->bits_per_pixel == 32) {
            const auto* line =
                reinterpret_cast<const std::uint32_t*>(image->data + row * image->bytes_per_line);
            for (int col = 0; col < image->width; ++col)
                found += brand_blue(line[col]);
        } else {
            for (int col = 0; col < image->width; ++col)
                found += brand_blue(XGetPixel(image, col, row));
        }
    }
    XDestroyImage(image);
    return found >= kContentPixels;
}

Times run_once(Display* x, GDBusConnection* bus, const std::vector<std::string>& argv,
               std::map<std::string, std::string> env) {
    qm::bench::UserFolders folders;
    env = folders.environment(std::move(env));
    const fs::path& dir = folders.root();
    qm::testing::FakeStatusNotifierWatcher watcher(bus);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    XSync(x, True); // forget the maps of earlier runs
    Times times;
    Window window = 0;
    Damage damage = 0;
    // The window is grabbed when something was drawn into it (and now and then in case a drawing
    // went unreported), not every millisecond: Xvfb, which answers the grabs, also draws every
    // frame of the program measured, and a grab loop took its time from that program.
    bool drawn = false;
    auto grabbed = Clock::now();
    const auto start = Clock::now();
    qm::testing::ChildProcess child({argv, env, dir / "out.txt", {}});
    auto since = [&] {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    while (Clock::now() - start < 30s && !(times.mapped && times.content && times.tray)) {
        while (XPending(x)) {
            XEvent event;
            XNextEvent(x, &event);
            if (event.type == MapNotify && !event.xmap.override_redirect && !window) {
                window = event.xmap.window;
                times.mapped = since();
                damage = XDamageCreate(x, window, XDamageReportNonEmpty);
                drawn = true;
            } else if (event.type == damage_event + XDamageNotify) {
                XDamageSubtract(x, damage, None, None);
                drawn = true;
            }
        }
        if (!times.tray && watcher.registered()) times.tray = since();
        if (window && !times.content && (drawn || Clock::now() - grabbed > 100ms)) {
            drawn = false;
            grabbed = Clock::now();
            if (shows_content(x, window)) times.content = since();
        }
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(1ms);
    }
    if (damage) XDamageDestroy(x, damage);
    child.stop();
    if (!times.content)
        std::fprintf(stderr, "%s: no content within 30 s; its output is in %s\n",
                     argv.back().c_str(), (dir / "out.txt").c_str());
    return times;
}

struct Spread {
    double low, median, high; // the 10th, 50th and 90th percentiles
    std::size_t count;
};

std::optional<Spread> spread(const std::vector<Times>& runs, std::optional<double> Times::*field) {
    std::vector<double> values;
    for (const auto& run : runs)
        if (run.*field) values.push_back(*(run.*field));
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    auto at = [&](double q) {
        const double rank = q * double(values.size() - 1);
        const auto below = std::size_t(rank);
        const auto above = std::min(below + 1, values.size() - 1);
        return values[below] + (rank - double(below)) * (values[above] - values[below]);
    };
    return Spread{at(0.1), at(0.5), at(0.9), values.size()};
}

std::string describe(const std::optional<Spread>& s, std::size_t runs) {
    if (!s) return "never (0/" + std::to_string(runs) + " runs)";
    char text[96];
    std::snprintf(text, sizeof text, "%7.0f ms  (p10 %5.0f, p90 %5.0f; %zu/%zu runs)", s->median,
                  s->low, s->high, s->count, runs);
    return text;
}

void row(const char* what, const std::vector<Times>& runs, std::optional<double> Times::*field) {
    std::printf("  %-24s %s\n", what, describe(spread(runs, field), runs.size()).c_str());
}

// The client's median against the floor's, and that difference against its target.
void against(const char* what, const std::vector<Times>& client, const std::vector<Times>& floor,
             std::optional<double> Times::*field, double target) {
    const auto c = spread(client, field), f = spread(floor, field);
    if (!c || !f) {
        std::printf("  %-24s no figure to compare\n", what);
        return;
    }
    const double over = c->median - f->median;
    std::printf("  %-24s %+7.0f ms over the floor (target %+.0f ms): %s\n", what, over, target,
                over <= target ? "met" : "MISSED");
}

int x_error(Display*, XErrorEvent*) { return 0; } // a window gone between map and grab

} // namespace

int main(int argc, char** argv) {
    qm::bench::run_under_xvfb(argc, argv, "1280x1024x24");
    int runs = 10;
    if (argc > 1) runs = std::max(1, std::atoi(argv[1]));
    qm::bench::forget_developer_variables();

    // gnome-keyring on a session bus of its own, which the watcher and every program share.
    qm::testing::KeyringDaemon keyring;
    const auto desktop = qm::bench::open_desktop(keyring);
    if (!desktop) return 1;
    GDBusConnection* bus = desktop->bus;
    Display* x = desktop->x;
    XSetErrorHandler(x_error);
    if (int damage_error = 0; !XDamageQueryExtension(x, &damage_event, &damage_error)) {
        std::fprintf(stderr, "the X server has no DAMAGE extension\n");
        return 1;
    }
    XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);

    // The same environment for the floor and the client.
    const auto env = qm::bench::user_environment();
    qm::testing::FakeService fake;
    auto client_env = env;
    client_env["QUILLMARK_API_BASE"] = fake.base_url();
    // No run asks the real update host from a benchmark; the check starts on the runtime only.
    client_env["QUILLMARK_UPDATE_CHECK"] = "off";
    qm::KeychainCredentialStore session(std::string(qm::kAppIdentifier),
                                        std::string(qm::kSessionEntryUser));

    std::vector<Times> signed_out, signed_in, floor_ui, floor_minimal;
    for (int i = 0; i < runs; ++i) {
        floor_ui.push_back(run_once(x, bus, {QM_FLOOR, "ui"}, env));
        floor_minimal.push_back(run_once(x, bus, {QM_FLOOR, "minimal"}, env));
        if (auto cleared = session.clear(); !cleared) {
            std::fprintf(stderr, "keyring: %s\n", cleared.error().message.c_str());
            return 1;
        }
        signed_out.push_back(run_once(x, bus, {QM_PROGRAM}, client_env));
        const auto [access, refresh] = fake.issue_tokens();
        if (auto saved = session.save(qm::StoredCredentials::Session{access, refresh}); !saved) {
            std::fprintf(stderr, "keyring: %s\n", saved.error().message.c_str());
            return 1;
        }
        signed_in.push_back(run_once(x, bus, {QM_PROGRAM}, client_env));
    }

    std::printf("start-up, %d alternating runs each, from the spawn (median, p10, p90):\n", runs);
    std::printf("floor: the client's window without its start-up\n");
    row("UI page: window mapped", floor_ui, &Times::mapped);
    row("UI page: first content", floor_ui, &Times::content);
    row("UI page: tray ready", floor_ui, &Times::tray);
    row("minimal: window mapped", floor_minimal, &Times::mapped);
    row("minimal: first content", floor_minimal, &Times::content);
    against("UI page's own share", floor_ui, floor_minimal, &Times::content, 150);
    for (const auto& [name, client] :
         {std::pair{"client, signed out", &signed_out}, std::pair{"client, signed in", &signed_in}}) {
        std::printf("%s\n", name);
        row("window mapped", *client, &Times::mapped);
        row("first content", *client, &Times::content);
        row("tray ready", *client, &Times::tray);
        against("window mapped", *client, floor_ui, &Times::mapped, 50);
        against("first content", *client, floor_ui, &Times::content, 300);
    }
    XCloseDisplay(x);
    g_object_unref(bus);
    return 0;
}
