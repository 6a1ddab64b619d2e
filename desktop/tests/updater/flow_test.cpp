/*
 * Drives the updater end to end over a real runtime, a file-backed system proxy, real forwarders
 * and a fake update host serving a signed manifest and artifact. The flow runs from the check,
 * through the background loop, to the install and the page's commands. The "executable" is a copy
 * of a probe printing 0.2.0, and a completed install puts a probe printing 0.2.1 in its place,
 * which run_program reads back. Tests check what an install changes: keys stopped, network
 * settings restored, logon entry removed, marker written and restart requested. Each failure
 * before the swap must leave those as they were.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "api/api_client.hpp"
#include "commands/dispatcher.hpp"
#include "fake_service.hpp"
#include "fake_shell.hpp"
#include "peers/child_process.hpp"
#include "peers/net.hpp"
#include "state_fakes.hpp"
#include "support.hpp"
#include "sysproxy/file_settings_store.hpp"
#include "sysproxy/windows_system_proxy.hpp"
#include "updater/minisign.hpp"
#include "updater/update_check.hpp"
#include "updater/update_commands.hpp"
#include "updater/update_install.hpp"
#include "updater/update_setup.hpp"
#include "util/base64.hpp"
#include "util/file.hpp"

namespace qm::updater {
namespace {
using namespace std::chrono_literals;
using testing::FakeUpdateHost;
using testing::HostReply;

// Whether something accepts a TCP connection on 127.0.0.1:port right now.
bool connects(std::uint16_t port) {
    // Makes a loopback TCP connect that succeeds only if something is listening on the port. The
    // socket is closed either way, and the result tells whether a forwarder's port is still open.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string file_bytes(const char* path) {
    return *read_file(path);
}

// The state as start-up builds it, over a real runtime, a file-backed system proxy and real
// forwarders; an updater pointed at the fake host; an "executable" that is a copy of a probe
// program printing 0.2.0, which a release printing 0.2.1 replaces.
class UpdateFlow : public ::testing::Test {
protected:
    // The store is seeded with the proxy disabled and a prior server value, so tests can check
    // those exact values come back. The ApiClient and the state both report version 0.2.0, the
    // version the old probe prints.
    UpdateFlow() {
        runtime =
            Runtime::create({.task_threads = 2, .blocking_threads = 2, .connection_contexts = 1});
        store = std::make_shared<FileSettingsStore>(dir.path() / "internet-settings.json");
        EXPECT_TRUE(store->put(kProxyEnable, RegistryValue::dword(0)));
        EXPECT_TRUE(store->put(kProxyServer, RegistryValue::string("proxy.corp.example:8080")));
        proxy = std::make_shared<WindowsSystemProxy>(dir.path() / "data", store);
        api = *ApiClient::create(service.base_url(), std::make_shared<MemoryCredentialStore>(),
                                 "0.2.0");
        std::filesystem::create_directories(dir.path() / "data");
        std::filesystem::create_directories(dir.path() / "bin");
        std::filesystem::copy_file(QM_PROBE_OLD, exe);
        state = AppState::create({.data_dir = dir.path() / "data",
                                  .log_dir = dir.path() / "logs",
                                  .version = "0.2.0",
                                  .api = api,
                                  .proxy_control = proxy,
                                  .runtime = runtime,
                                  .events = events,
                                  .notifier = notifier,
                                  .arming = arming});
        release = file_bytes(QM_PROBE_NEW);
    }
    // The state is released before the runtime stops, the reverse of the order in which they were
    // made.
    ~UpdateFlow() override {
        state.reset();
        runtime->stop();
    }

    UpdateContext context(UpdaterSettings settings) {
        UpdateContext c{.state = state,
                        .updater =
                            std::make_shared<Updater>(std::move(settings), test::transport()),
                        .unless_window_visible =
                            [this](std::function<void()> fn) {
                                // The notice runs only while window_visible is false, which lets a
                                // test stand in for a shown window.
                                if (!window_visible) fn();
                            },
                        .request_restart = [this] { ++restarts; }};
        // Each reading is 50 ms after the one before: an event is due at every third chunk.
        c.progress_clock = [this] {
            // Each reading is 50 ms times the number of earlier readings: 0, 50, 100, 150 ms and
            // so on. With 120 ms between events, events fall at readings 0, 3, 6 and so on, so r
            // readings give (r + 2) / 3 events. For example, 7 readings give events at readings 0,
            // 3 and 6, which is 3 events.
            return std::chrono::steady_clock::time_point(50ms * clock_readings++);
        };
        return c;
    }
    // The default settings point at the fake host, trust signer's key and install over exe.
    UpdateContext context() { return context(test::settings_for(host, signer, exe)); }

    // The manifest's signature always covers the release bytes for the given version. An artifact
    // that differs from release therefore fails verification even though the manifest is valid.
    void offer(const std::string& version, HostReply artifact) {
        host.serve("/files/quillmark", std::move(artifact));
        host.serve(std::string(FakeUpdateHost::kManifestPath),
                   HostReply::json(test::manifest_json(version, host.url("/files/quillmark"),
                                                       signer.sign_release(release, version))));
    }
    // The release is sent in 1024-byte chunks 2 ms apart, so the download takes many
    // progress-clock readings.
    HostReply slow_release() {
        auto r = HostReply::file(release);
        r.chunk_size = 1024;
        r.chunk_delay = 2ms;
        return r;
    }

    // Spawns the coroutine on the runtime's executor and blocks the test thread until it finishes,
    // returning its result.
    template <class T> T run(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future)
            .get();
    }

    // A running key with a real forwarder on a port the system picks.
    std::uint16_t run_key(std::int64_t id) {
        // Port 0 lets the system pick a port. The bound forwarder moves into the running table as
        // key id with name "pk_<id>".
        auto bound = bind_forwarder(runtime->forwarder_executors(), 0, 0);
        EXPECT_TRUE(bound);
        const auto port = bound->port();
        state->lock_running()->emplace(
            id, RunningKey("pk_" + std::to_string(id), KeyType::NORMAL, std::move(*bound)));
        return port;
    }
    // Key 1 holds the system proxy, key 2 only its port; the logon entry is written.
    void connect_two_keys() {
        ports = {run_key(1), run_key(2)};
        // The system proxy is pointed at key 1's port with a local-address bypass, key 1 is
        // recorded as holder, and the logon entry is written. user_setting keeps the resulting
        // store values for later comparison.
        ASSERT_TRUE(proxy->apply({"127.0.0.1", ports[0], {"<local>"}}));
        *state->lock_system_proxy_key() = 1;
        ASSERT_TRUE(arming->write_run_once(exe));
        user_setting = *store->values();
    }
    bool accepts(std::uint16_t port) { return connects(port); }
    std::string run_program() { return testing::run_command({exe.string()}).output; }
    std::optional<std::int64_t> system_proxy_key() { return *state->lock_system_proxy_key(); }
    std::size_t running_count() { return state->lock_running()->size(); }
    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (const auto& e : events->events())
            out.push_back(e.name);
        return out;
    }

    testing::TempDir dir;
    std::filesystem::path exe = dir.path() / "bin" / "quillmark";
    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<FileSettingsStore> store;
    std::shared_ptr<WindowsSystemProxy> proxy;
    testing::FakeService service;
    std::shared_ptr<ApiClient> api;
    std::shared_ptr<testing::RecordingUiEvents> events =
        std::make_shared<testing::RecordingUiEvents>();
    std::shared_ptr<testing::RecordingNotifier> notifier =
        std::make_shared<testing::RecordingNotifier>();
    std::shared_ptr<testing::RecordingArming> arming = std::make_shared<testing::RecordingArming>();
    std::shared_ptr<AppState> state;
    FakeUpdateHost host;
    testing::TestSigner signer;
    std::string release;
    std::vector<std::uint16_t> ports;
    std::map<std::string, RegistryValue> user_setting;
    bool window_visible = false;
    int restarts = 0;
    std::atomic<int> clock_readings{0};
};

// --- the check ------------------------------------------------------------------------------

TEST_F(UpdateFlow, CheckKeepsWhatItFindsAndForgetsWhatIsGone) {
    offer("0.2.1", HostReply::file(release));
    // found is a result holding an optional: it succeeded, and a newer release exists.
    auto found = run(check_for_update(context(), true));
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(dump_json(to_json(**found)),
              R"({"version":"0.2.1","currentVersion":"0.2.0","notes":"Bản sửa lỗi",)"
              R"("date":"2026-12-10T08:00:00Z"})");
    ASSERT_TRUE(pending_update_info(*state));
    EXPECT_EQ(pending_update_info(*state)->version, "0.2.1");
    {
        auto pending = state->lock_pending_update();
        EXPECT_EQ((*pending)->download_url, host.url("/files/quillmark"));
    }

    // An older release offered now: nothing pending any more.
    offer("0.1.9", HostReply::file(release));
    // Offering an older release makes the check answer "none" and also clears the pending update.
    auto none = run(check_for_update(context(), true));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(pending_update_info(*state));

    // No entry for our platform counts as no release, not as an error.
    offer("0.2.1", HostReply::file(release));
    ASSERT_TRUE(run(check_for_update(context(), true)));
    auto manifest = test::manifest_json("0.2.2", host.url("/x"), signer.sign_release("x", "0.2.2"));
    // Moves the current target's entry under a different platform name. The target then has no
    // entry, and the check treats this as no release and clears the pending update.
    manifest["platforms"] = {{"windows-x86_64", manifest["platforms"][update_target()]}};
    host.serve(std::string(FakeUpdateHost::kManifestPath), HostReply::json(manifest));
    auto no_entry = run(check_for_update(context(), true));
    ASSERT_TRUE(no_entry);
    EXPECT_FALSE(*no_entry);
    EXPECT_FALSE(pending_update_info(*state));
}

// Each case first makes 0.2.1 pending with a good check, then checks again with settings that
// break it. The manual check returns the listed error. The background check succeeds instead: it
// keeps the pending update, or reports none in the bad-endpoint case. In every case the pending
// update stays at 0.2.1.
TEST_F(UpdateFlow, CheckFailuresManualAndInTheBackground) {
    testing::TestSigner other;
    struct Case {
        const char* name;
        std::function<void(UpdaterSettings&)> setup;
        const char *kind, *message;
        bool background_keeps_pending = true;
    };
    const testing::RefusingPort refusing;
    const Case cases[] = {
        {"offline",
         [&](UpdaterSettings& s) {
             s.endpoint = "https://127.0.0.1:" + std::to_string(refusing.port()) + "/l.json";
         },
         "network", "Không kiểm tra được cập nhật. Kiểm tra mạng rồi thử lại."},
        {"signed by another key",
         [&](UpdaterSettings&) {
             host.serve(std::string(FakeUpdateHost::kManifestPath),
                        HostReply::json(test::manifest_json("0.2.2", host.url("/q"),
                                                            other.sign_release("q", "0.2.2"))));
         },
         "signature", "Bản cập nhật không có chữ ký hợp lệ nên đã bị bỏ qua."},
        {"invalid version",
         [&](UpdaterSettings&) {
             host.serve(std::string(FakeUpdateHost::kManifestPath),
                        HostReply::json(test::manifest_json("latest", host.url("/q"), "x")));
         },
         "update", "Cập nhật chưa thành công. Vui lòng thử lại sau."},
        {"endpoint not a URL", [](UpdaterSettings& s) { s.endpoint = "https://[::1/l.json"; },
         "update", "Chưa cấu hình máy chủ cập nhật.", false},
    };
    for (const auto& c : cases) {
        offer("0.2.1", HostReply::file(release));
        ASSERT_TRUE(run(check_for_update(context(), true))) << c.name;
        auto settings = test::settings_for(host, signer, exe);
        c.setup(settings);

        auto manual = run(check_for_update(context(settings), true));
        ASSERT_FALSE(manual) << c.name;
        // The error's JSON carries null status, retryAfter and code for every case here.
        EXPECT_EQ(dump_json(qm::to_json(manual.error())),
                  std::string(R"({"kind":")") + c.kind + R"(","message":")" + c.message +
                      R"(","status":null,"retryAfter":null,"code":null})")
            << c.name;
        auto background = run(check_for_update(context(settings), false));
        ASSERT_TRUE(background) << c.name;
        if (c.background_keeps_pending) {
            ASSERT_TRUE(*background) << c.name;
            EXPECT_EQ((*background)->version, "0.2.1") << c.name;
        } else {
            EXPECT_FALSE(*background) << c.name;
        }
        EXPECT_EQ(pending_update_info(*state)->version, "0.2.1") << c.name;
    }
}

TEST_F(UpdateFlow, CheckDuringAnInstallAnswersThePendingUpdateWithoutNetwork) {
    offer("0.2.1", HostReply::file(release));
    ASSERT_TRUE(run(check_for_update(context(), true)));
    offer("0.2.2", HostReply::file(release));
    const auto before = host.requests().size();
    // While update_installing is set, the check answers from the pending 0.2.1 without asking the
    // host. This holds even though 0.2.2 is now offered, and the unchanged request count confirms
    // it.
    state->update_installing = true;
    auto got = run(check_for_update(context(), true));
    state->update_installing = false;
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->version, "0.2.1");
    EXPECT_EQ(host.requests().size(), before);
}

// --- the background loop ---------------------------------------------------------------------

TEST_F(UpdateFlow, LoopAnnouncesEachNewVersionOnce) {
    std::vector<std::chrono::seconds> slept;
    // What happens while the loop sleeps, one step per sleep; the loop ends after the last.
    std::vector<std::function<void()>> steps = {
        [&] { offer("0.2.1", HostReply::file(release)); }, // first check: 0.2.1
        [] {},                                             // still 0.2.1: quiet
        [&] { offer("0.2.2", HostReply::file(release)); }, // replaced: again
        [&] {                                              // found by hand first
            offer("0.2.3", HostReply::file(release));
            ASSERT_TRUE(run(check_for_update(context(), true)));
        },
        [&] { // window shown: no notice
            offer("0.2.4", HostReply::file(release));
            window_visible = true;
        },
    };
    std::size_t step = 0;
    // Records each requested sleep, then runs the next step and continues. Once the steps run out
    // it returns false, which ends the loop. Five steps therefore give six sleeps: 20 s before the
    // first check, then 21600 s between checks.
    Sleeper sleeper = [&](std::chrono::seconds d) -> boost::asio::awaitable<bool> {
        slept.push_back(d);
        if (step == steps.size()) co_return false;
        steps[step++]();
        co_return true;
    };
    run(update_check_loop(context(), sleeper));

    EXPECT_EQ(slept,
              (std::vector<std::chrono::seconds>{20s, 21600s, 21600s, 21600s, 21600s, 21600s}));
    std::vector<std::string> announced;
    for (const auto& p : events->payloads("update-available"))
        announced.push_back(parse_json(p)->at("version").get<std::string>());
    // 0.2.3 is missing because a manual check had already found it. 0.2.4 is announced to the
    // page, but because the window is shown it gets no notification, so only two notices appear.
    EXPECT_EQ(announced, (std::vector<std::string>{"0.2.1", "0.2.2", "0.2.4"}));
    EXPECT_EQ(notifier->shown(),
              (std::vector<testing::ShownNotification>{
                  {"Đã có phiên bản mới", "Quillmark 0.2.1 sẵn sàng. Mở ứng dụng để cập nhật."},
                  {"Đã có phiên bản mới", "Quillmark 0.2.2 sẵn sàng. Mở ứng dụng để cập nhật."}}));
}

// --- the install -----------------------------------------------------------------------------

TEST_F(UpdateFlow, InstallEndToEnd) {
    connect_two_keys();
    offer("0.2.1", slow_release());
    ASSERT_TRUE(run(check_for_update(context(), true)));
    // The check's events are cleared, so only the install's events are counted below.
    events->clear();
    EXPECT_EQ(run_program(), "0.2.0\n");

    auto done = run(update_install(context()));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(restarts, 1);
    EXPECT_FALSE(state->update_installing.load());

    // Progress: the first chunk, then one per 120 ms of the injected clock, then the whole.
    const auto progress = events->payloads("update-progress");
    const int readings = clock_readings.load();
    ASSERT_GE(readings, 3);
    // Every third clock reading gives an event, plus one final event for the whole file. For
    // example, 7 readings give 3 events plus 1, which is 4.
    EXPECT_EQ(progress.size(), static_cast<std::size_t>((readings + 2) / 3 + 1));
    // The first event already carries the total taken from Content-Length.
    EXPECT_EQ(parse_json(progress.front())->at("total"), release.size());
    const std::string whole = std::to_string(release.size());
    EXPECT_EQ(progress.back(), R"({"downloaded":)" + whole + R"(,"total":)" + whole + "}");
    auto names = event_names();
    names.erase(std::remove(names.begin(), names.end(), "update-progress"), names.end());
    // The installing event comes first, then one status-changed per running key. With two keys
    // there are two, and the one-key test below sees one.
    EXPECT_EQ(names,
              (std::vector<std::string>{"update-installing", "status-changed", "status-changed"}));
    EXPECT_EQ(events->payloads("update-installing"), (std::vector<std::string>{R"("0.2.1")"}));
    for (const auto& status : events->payloads("status-changed"))
        EXPECT_EQ(parse_json(status)->at("connected"), false) << status;

    // The network given back, every port closed, the logon entry gone.
    EXPECT_FALSE(system_proxy_key());
    EXPECT_FALSE(proxy->has_recovery());
    EXPECT_EQ(store->value(kProxyServer), RegistryValue::string("proxy.corp.example:8080"));
    // The store is back to the values seeded in the constructor, not merely cleared.
    EXPECT_EQ(store->value(kProxyEnable), RegistryValue::dword(0));
    EXPECT_EQ(running_count(), 0u);
    for (auto port : ports)
        EXPECT_FALSE(accepts(port)) << port;
    EXPECT_FALSE(arming->run_once());

    // The marker for the next start, the new program in place, the update still pending.
    EXPECT_EQ(*read_file(dir.path() / "data" / "update-pending.txt"), "0.2.1");
    EXPECT_EQ(run_program(), "0.2.1\n");
    EXPECT_EQ(pending_update_info(*state)->version, "0.2.1");
}

TEST_F(UpdateFlow, InstallWithoutContentLength) {
    auto artifact = slow_release();
    artifact.content_length = false;
    offer("0.2.1", artifact);
    ASSERT_TRUE(run(check_for_update(context(), true)));
    ASSERT_TRUE(run(update_install(context())));
    auto progress = events->payloads("update-progress");
    ASSERT_GE(progress.size(), 2u);
    // Without Content-Length, every event before the last has a null total. The last event reports
    // the downloaded size as both values.
    for (std::size_t i = 0; i + 1 < progress.size(); ++i)
        EXPECT_EQ(parse_json(progress[i])->at("total"), nullptr) << progress[i];
    const std::string whole = std::to_string(release.size());
    EXPECT_EQ(progress.back(), R"({"downloaded":)" + whole + R"(,"total":)" + whole + "}");
}

TEST_F(UpdateFlow, NothingPendingAndBusy) {
    auto none = run(update_install(context()));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), AppError("noUpdate", "Không có bản cập nhật nào."));
    // A refused install must not leave the installing flag set.
    EXPECT_FALSE(state->update_installing.load());

    // The first attempt waits for the host, then fails; a second one meanwhile is busy.
    offer("0.2.1", HostReply::file(release));
    ASSERT_TRUE(run(check_for_update(context(), true)));
    HostReply unavailable;
    unavailable.status = 503;
    unavailable.delay = 500ms;
    // The 503 reply with a 500 ms delay applies to one request. The retry below then gets the
    // release that was offered earlier.
    host.serve("/files/quillmark", unavailable, 1);
    auto first = boost::asio::co_spawn(runtime->executor(), update_install(context()),
                                       boost::asio::use_future);
    // Waits until the first install has reached the host, so the second call arrives while the
    // first is still installing.
    while (host.count("/files/quillmark") == 0)
        std::this_thread::sleep_for(5ms);
    auto second = run(update_install(context()));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), AppError("busy", "Đang cập nhật."));
    auto failed = first.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              AppError("network", "Tải bản cập nhật bị gián đoạn. Kiểm tra mạng rồi thử lại."));

    // The same update can be tried again, and this time it goes through.
    auto retried = run(update_install(context()));
    EXPECT_TRUE(retried) << retried.error().message;
    EXPECT_EQ(run_program(), "0.2.1\n");
}

TEST_F(UpdateFlow, SignatureFailuresTouchNothing) {
    connect_two_keys();
    testing::TestSigner other;
    // This signer shares signer's key id but uses different key bytes, so a matching key id alone
    // must not pass verification.
    testing::TestSigner same_id(signer.key_id());
    auto edited = signer.sign(release, "file:quillmark\tversion:0.2.1");
    // The trusted comment is changed after signing, so the signature over it no longer matches.
    edited.trusted_comment = "file:quillmark\tversion:0.2.2";
    const struct {
        const char* name;
        std::string file;
        std::string signature;
    } cases[] = {
        {"tampered file", release + "x", signer.sign_release(release, "0.2.1")},
        {"another key", release, other.sign_release(release, "0.2.1")},
        {"same key id, other key bytes", release, same_id.sign_release(release, "0.2.1")},
        {"trusted comment edited", release, edited.base64()},
        {"no version", release, signer.sign(release, "file:quillmark").base64()},
        {"two versions", release, signer.sign(release, "version:0.2.1\tversion:0.2.1").base64()},
        {"older version signed", release, signer.sign_release(release, "0.1.0")},
        {"bad base64", release, "@@@"},
        {"wrong line count", release,
         base64_encode(
             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("a\nb\n"), 4))},
    };
    // Each case puts its own file and signature in the pending update directly. Every failure must
    // happen before any state is touched: the holder, the store, the recovery record, both keys,
    // key 2's port, the logon entry and the installing event and flag.
    for (const auto& c : cases) {
        host.serve("/files/quillmark", HostReply::file(c.file));
        PendingUpdate update{.version = "0.2.1",
                             .current_version = "0.2.0",
                             .download_url = host.url("/files/quillmark"),
                             .signature = c.signature};
        *state->lock_pending_update() = update;
        events->clear();
        auto got = run(update_install(context()));
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(),
                  AppError("signature", "Bản cập nhật không có chữ ký hợp lệ nên đã bị bỏ qua."))
            << c.name;
        EXPECT_EQ(system_proxy_key(), 1) << c.name;
        EXPECT_EQ(*store->values(), user_setting) << c.name;
        EXPECT_TRUE(proxy->has_recovery()) << c.name;
        EXPECT_EQ(running_count(), 2u) << c.name;
        EXPECT_TRUE(accepts(ports[1])) << c.name;
        EXPECT_TRUE(arming->run_once()) << c.name;
        EXPECT_TRUE(events->payloads("update-installing").empty()) << c.name;
        EXPECT_FALSE(state->update_installing.load()) << c.name;
    }
    EXPECT_EQ(run_program(), "0.2.0\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "update-pending.txt"));
}

TEST_F(UpdateFlow, FailedRestoreLeavesEverythingAsItWas) {
    connect_two_keys();
    offer("0.2.1", HostReply::file(release));
    ASSERT_TRUE(run(check_for_update(context(), true)));
    // Makes a store change fail, so giving back the network fails and the install stops there.
    // Everything below must be exactly as connect_two_keys left it.
    store->fail_change(1, true);
    auto got = run(update_install(context()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              AppError("systemProxy", "Chưa trả lại được cài đặt mạng nên chưa cài bản mới. Bấm "
                                      "Sửa Internet trong Cài đặt rồi thử lại."));
    EXPECT_EQ(system_proxy_key(), 1);
    EXPECT_EQ(running_count(), 2u);
    for (auto port : ports)
        EXPECT_TRUE(accepts(port)) << port;
    EXPECT_TRUE(proxy->has_recovery());
    EXPECT_TRUE(arming->run_once());
    EXPECT_TRUE(events->payloads("status-changed").empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "update-pending.txt"));
    EXPECT_EQ(run_program(), "0.2.0\n");
    EXPECT_FALSE(state->update_installing.load());

    // Once the failure is lifted, the same pending update installs.
    store->fail_change(0);
    EXPECT_TRUE(run(update_install(context())));
    EXPECT_EQ(run_program(), "0.2.1\n");
}

// A switch of the system proxy in progress finishes before the install gives the network back.
TEST_F(UpdateFlow, InstallWaitsForASwitchInProgress) {
    connect_two_keys();
    offer("0.2.1", HostReply::file(release));
    ASSERT_TRUE(run(check_for_update(context(), true)));
    // The guard is held through a shared_ptr so the test can release the switch lock at a chosen
    // point.
    auto held = std::make_shared<AsyncMutex::Guard>(run(state->proxy_switch_lock().lock()));
    auto install = boost::asio::co_spawn(runtime->executor(), update_install(context()),
                                         boost::asio::use_future);
    while (events->payloads("update-installing").empty())
        std::this_thread::sleep_for(5ms);
    // 50 ms after the installing event, the install is still waiting on the lock, so neither the
    // holder nor the running keys have changed.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(system_proxy_key(), 1); // not taken while the switch runs
    EXPECT_EQ(running_count(), 2u);
    held.reset();
    auto done = install.get();
    EXPECT_TRUE(done) << done.error().message;
    EXPECT_FALSE(system_proxy_key());
    EXPECT_EQ(running_count(), 0u);
}

TEST_F(UpdateFlow, NoKeyHeldTheSystemProxy) {
    // Key 7 runs without holding the system proxy. The store must stay untouched, the port must
    // close and one status event must appear.
    const auto port = run_key(7);
    offer("0.2.1", HostReply::file(release));
    ASSERT_TRUE(run(check_for_update(context(), true)));
    const auto before = *store->values();
    ASSERT_TRUE(run(update_install(context())));
    EXPECT_EQ(*store->values(), before);
    EXPECT_FALSE(accepts(port));
    EXPECT_EQ(events->payloads("status-changed").size(), 1u);
}

// The marker cannot be written, but the install still succeeds and the new program runs.
TEST_F(UpdateFlow, MarkerThatCannotBeWrittenOnlyWarns) {
    // A folder where the marker should be: no user, root included, can write the file.
    std::filesystem::create_directories(dir.path() / "data" / "update-pending.txt");
    offer("0.2.1", HostReply::file(release));
    ASSERT_TRUE(run(check_for_update(context(), true)));
    auto got = run(update_install(context()));
    EXPECT_TRUE(got) << got.error().message;
    EXPECT_EQ(run_program(), "0.2.1\n");
}

TEST_F(UpdateFlow, UnwritableProgramFolderIsAnInstallFailure) {
    connect_two_keys();
    test::UnwritableFolder folder;
    offer("0.2.1", HostReply::file(release));
    // The executable path lies inside a folder that cannot be written. Replacing the program fails
    // there, before any network state or key is touched.
    auto c = context(test::settings_for(host, signer, folder.path / "quillmark"));
    ASSERT_TRUE(run(check_for_update(c, true)));
    auto got = run(update_install(c));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), AppError("install", "Cài bản cập nhật thất bại. Vui lòng thử lại."));
    // The folder refused the new file before anything was touched: the client runs on as it
    // was, the machine still on its key, and the update stays pending for another try.
    EXPECT_EQ(system_proxy_key(), 1);
    EXPECT_TRUE(proxy->has_recovery());
    EXPECT_EQ(store->value(kProxyServer),
              RegistryValue::string(fmt::format("127.0.0.1:{}", ports[0])));
    EXPECT_TRUE(arming->run_once());
    EXPECT_EQ(running_count(), 2u);
    for (auto port : ports)
        EXPECT_TRUE(accepts(port)) << port;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "update-pending.txt"));
    EXPECT_EQ(pending_update_info(*state)->version, "0.2.1");
    EXPECT_FALSE(state->update_installing.load());
    EXPECT_EQ(restarts, 0);
}

} // namespace
} // namespace qm::updater

namespace qm::updater {
namespace {

TEST_F(UpdateFlow, CommandsAnswerThePagesJson) {
    // Before any check, update_pending answers JSON null.
    EXPECT_EQ(dump_json(update_pending_command(*state)), "null");
    offer("0.2.1", HostReply::file(release));
    auto checked = run(update_check_command(context()));
    ASSERT_TRUE(checked);
    const std::string info = R"({"version":"0.2.1","currentVersion":"0.2.0",)"
                             R"("notes":"Bản sửa lỗi","date":"2026-12-10T08:00:00Z"})";
    EXPECT_EQ(dump_json(*checked), info);
    EXPECT_EQ(dump_json(update_pending_command(*state)), info);
    auto installed = run(update_install_command(context()));
    ASSERT_TRUE(installed);
    // A successful install answers null. The later check of an older release also answers null.
    EXPECT_EQ(dump_json(*installed), "null");

    offer("0.1.0", HostReply::file(release));
    auto none = run(update_check_command(context()));
    ASSERT_TRUE(none);
    EXPECT_EQ(dump_json(*none), "null");
}

TEST_F(UpdateFlow, BuildersContextAsksTheWindowOnTheMainThread) {
    shell::testing::FakeShell shell;
    // Builds the context the program itself uses, with the shell, the transport and exe. The
    // settings carry the real endpoint, the linux-x86_64 target, 30 s limits and a release key
    // that parses.
    auto c = make_update_context(state, shell, test::transport(), exe, nullptr);
    const auto& s = c.updater->settings();
    EXPECT_EQ(s.endpoint, "https://quillmark.vn/tai-app/latest.json");
    EXPECT_EQ(s.target, "linux-x86_64");
    EXPECT_EQ(s.current_version, "0.2.0");
    EXPECT_EQ(s.timeout, std::chrono::seconds(30));
    EXPECT_EQ(s.stall_timeout, std::chrono::seconds(30));
    EXPECT_EQ(s.executable, exe);
    EXPECT_TRUE(parse_public_key(s.pubkey)) << "the configured release key";

    int shown_notices = 0;
    c.unless_window_visible([&] { ++shown_notices; });
    // The notice is posted to the shell, so nothing runs until run_posted. Once the shell is
    // shown, the posted function skips the notice.
    EXPECT_EQ(shown_notices, 0); // nothing happens until the main thread runs it
    shell.run_posted();
    EXPECT_EQ(shown_notices, 1);
    shell.show();
    c.unless_window_visible([&] { ++shown_notices; });
    shell.run_posted();
    EXPECT_EQ(shown_notices, 1);
}

} // namespace
} // namespace qm::updater

namespace qm::updater {
namespace {

// The page's three update commands through the real dispatcher and bridge.
class UpdateCommands : public UpdateFlow {
protected:
    // Builds the services the dispatcher reads, with an UpdateContext only when with_updater is
    // true, and binds the commands onto the shell.
    void bind(bool with_updater) {
        auto services = std::make_shared<commands::CommandServices>();
        services->shell = &shell;
        services->runtime = runtime;
        services->state = state;
        if (with_updater) services->update = std::make_shared<UpdateContext>(context());
        commands::bind_commands(shell, services);
    }
    // Sends an invoke message with empty arguments and runs posted work until one answer is added.
    // It tries up to 2000 rounds with 5 ms sleeps, about 10 s. On timeout it records a failure and
    // returns a failed "no answer" placeholder.
    shell::testing::Answer invoke(const std::string& command) {
        const auto before = shell.answers.size();
        shell.page_message(R"({"op":"invoke","command":")" + command + R"(","args":{}})");
        for (int i = 0; i < 2000 && shell.answers.size() == before; ++i) {
            shell.run_posted();
            if (shell.answers.size() == before) std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(shell.answers.size(), before + 1) << command;
        return shell.answers.size() > before ? shell.answers.back()
                                             : shell::testing::Answer{false, "no answer"};
    }
    shell::testing::FakeShell shell;
};

TEST_F(UpdateCommands, CheckPendingAndInstall) {
    bind(true);
    offer("0.2.1", HostReply::file(release));
    EXPECT_EQ(invoke("update_pending").value, nullptr);
    auto checked = invoke("update_check");
    ASSERT_TRUE(checked.ok) << checked.value.dump();
    EXPECT_EQ(checked.value["version"], "0.2.1");
    EXPECT_EQ(invoke("update_pending").value, checked.value);
    auto installed = invoke("update_install");
    ASSERT_TRUE(installed.ok) << installed.value.dump();
    EXPECT_EQ(installed.value, nullptr);
    EXPECT_EQ(restarts, 1);

    // A 500 reply to the manifest is reported to the page as a network error.
    host.serve(std::string(FakeUpdateHost::kManifestPath), HostReply{.status = 500});
    auto failed = invoke("update_check");
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.value["kind"], "network");
    EXPECT_EQ(failed.value["message"], "Không kiểm tra được cập nhật. Kiểm tra mạng rồi thử lại.");
}

// Without an UpdateContext, update_check fails with kind "update", while update_pending still
// answers null from the state.
TEST_F(UpdateCommands, WithoutTheUpdaterOnlyPendingAnswers) {
    bind(false);
    auto answer = invoke("update_check");
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["kind"], "update");
    EXPECT_EQ(invoke("update_pending").value, nullptr); // needs only the state
}

} // namespace
} // namespace qm::updater
