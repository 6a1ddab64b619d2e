/*
 * Drives the updater end to end against a fake update host over real TLS: checks that read a
 * signed manifest, downloads that stream, verify and report progress, and the failure kind each
 * broken reply maps to. Each fixture test gets a fresh host and signer. It serves replies at paths
 * through `offer` or `host.serve`, runs the updater's coroutine to completion on the shared pool
 * through test::run, and then inspects both the result and the requests the host recorded. The
 * installer tests replace, refuse and sweep executables in temporary folders. The progress test
 * steps a throttle through a clock the test sets by hand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>

#include "peers/net.hpp"
#include "support.hpp"
#include "updater/installer.hpp"
#include "updater/update_progress.hpp"
#include "util/file.hpp"

namespace qm::updater {
namespace {
using namespace std::chrono_literals;
using testing::FakeUpdateHost;
using testing::HostReply;
using Kind = UpdateFailure::Kind;

// Every test gets its own host, signer and artifact. The artifact is 300 × 1024 'q' bytes plus
// "end", 307203 bytes in all, which the chunk counts below are worked from.
class UpdaterOverTls : public ::testing::Test {
protected:
    FakeUpdateHost host;
    testing::TestSigner signer;
    std::string artifact = std::string(300 * 1024, 'q') + "end";

    // The artifact route is served before the manifest that names it. The manifest's signature is
    // made over both the artifact and `version`, so a signature for another version fails, as the
    // download cases show.
    void offer(const std::string& version, std::string path = "/files/quillmark") {
        host.serve(path, HostReply::file(artifact));
        host.serve(std::string(FakeUpdateHost::kManifestPath),
                   HostReply::json(test::manifest_json(version, host.url(path),
                                                       signer.sign_release(artifact, version))));
    }

    // A fresh Updater is built for each call, so no state carries from one check to the next.
    // test::run blocks until the coroutine has finished on a strand of the shared pool.
    Result<std::optional<PendingUpdate>, UpdateFailure> check(const UpdaterSettings& s) {
        Updater u(s, test::transport());
        return test::run(u.check());
    }
    Result<std::optional<PendingUpdate>, UpdateFailure> check() {
        return check(test::settings_for(host, signer));
    }
};

// A newer signed release becomes a PendingUpdate. The check fetches only the manifest, so the host
// logs exactly one request, and it asks for JSON.
TEST_F(UpdaterOverTls, CheckFindsTheSignedRelease) {
    offer("0.2.1");
    auto got = check();
    ASSERT_TRUE(got) << got.error().detail;
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->version, "0.2.1");
    EXPECT_EQ((*got)->download_url, host.url("/files/quillmark"));
    const auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, FakeUpdateHost::kManifestPath);
    EXPECT_EQ(requests[0].header("accept"), "application/json");
}

// The check follows two hops to the real manifest, the second one a 307, and succeeds through
// both.
TEST_F(UpdaterOverTls, CheckFollowsHttpsRedirects) {
    host.serve(std::string(FakeUpdateHost::kManifestPath), HostReply::redirect(host.url("/r1")));
    host.serve("/r1", HostReply::redirect(host.url("/real.json"), 307));
    host.serve("/real.json", HostReply::json(test::manifest_json(
                                 "0.2.1", host.url("/a"), signer.sign_release(artifact, "0.2.1"))));
    auto got = check();
    ASSERT_TRUE(got) << got.error().detail;
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->version, "0.2.1");
}

// Each case swaps the manifest reply or edits the settings, then states the expected failure kind
// and how many requests reached the host. Transport problems are Network: status, time,
// truncation, an untrusted certificate, refusal and a redirect loop. Size limits, insecure schemes
// and a manifest of the wrong shape are Other. An endpoint that does not parse is InvalidEndpoint.
TEST_F(UpdaterOverTls, CheckFailures) {
    const std::string manifest_path(FakeUpdateHost::kManifestPath);
    // 20 KiB of padding exceeds the 16 KiB manifest limit from settings_for. It is sent once with
    // a length header and once chunked in 1 KiB pieces with no length, so both the announced limit
    // and the streamed limit are reached.
    auto big = HostReply::json(Json{{"pad", std::string(20 * 1024, 'x')}});
    auto big_chunked = big;
    big_chunked.content_length = false;
    big_chunked.chunk_size = 1024;
    auto cut = HostReply::json(test::manifest_json("0.2.1", host.url("/a"), "x"));
    cut.cut_after = 20;
    auto slow = HostReply::json(Json::object());
    // The 3 s delay outlasts the 500 ms limit that the "time limit" case sets, but stays under the
    // 5 s default.
    slow.delay = 3s;

    struct Case {
        const char* name;
        HostReply reply;
        Kind kind;
        std::function<void(UpdaterSettings&)> edit = nullptr;
        std::size_t requests = 1;
    };
    // Nothing listens on this port. The "refused" case therefore reaches no host, and 0 requests
    // are expected.
    const testing::RefusingPort refusing;
    const Case cases[] = {
        {"server error",
         [] {
             HostReply r;
             r.status = 500;
             return r;
         }(),
         Kind::Network},
        {"not found",
         [] {
             HostReply r;
             r.status = 404;
             return r;
         }(),
         Kind::Network},
        {"time limit", slow, Kind::Network, [](UpdaterSettings& s) { s.timeout = 500ms; }},
        {"cut mid-body", cut, Kind::Network},
        {"unknown certificate authority", HostReply::json(Json::object()), Kind::Network,
         [](UpdaterSettings& s) { s.ca_file.reset(); }, 0},
        {"refused",
         {},
         Kind::Network,
         [&](UpdaterSettings& s) {
             s.endpoint = "https://127.0.0.1:" + std::to_string(refusing.port()) + "/x.json";
         },
         0},
        {"announced too large", big, Kind::Other},
        {"streamed too large", big_chunked, Kind::Other},
        {"redirect to plain HTTP", HostReply::redirect("http://127.0.0.1:1/latest.json"),
         Kind::Other},
        {"redirect loop", HostReply::redirect(host.manifest_url()), Kind::Network, nullptr, 6},
        {"plain HTTP endpoint",
         {},
         Kind::Other,
         [](UpdaterSettings& s) { s.endpoint = "http://127.0.0.1:1/tai-app/latest.json"; },
         0},
        {"endpoint not a URL",
         {},
         Kind::InvalidEndpoint,
         [](UpdaterSettings& s) { s.endpoint = "https://[::1/latest.json"; },
         0},
        {"not a manifest", HostReply::json(Json::array()), Kind::Other},
    };
    // Each case starts from a cleared host and fresh settings. The request count is taken after
    // clear and compared as a difference, so it holds whether or not clear empties the request
    // log. The unknown-authority case and both endpoint cases expect 0 requests, so they fail
    // before anything reaches the host. The redirect loop expects 6: the first request plus five
    // followed redirects.
    for (const auto& c : cases) {
        host.clear();
        const auto before = host.requests().size();
        host.serve(manifest_path, c.reply);
        auto s = test::settings_for(host, signer);
        if (c.edit) c.edit(s);
        auto got = check(s);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind, c.kind) << c.name << ": " << got.error().detail;
        EXPECT_EQ(host.requests().size() - before, c.requests) << c.name;
    }
}

// Collects every progress call under a mutex, because the callback is invoked from the pool's
// threads.
struct Recorded {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;
    Updater::Progress progress() {
        return [this](std::uint64_t n, std::optional<std::uint64_t> total) {
            std::lock_guard lk(mutex);
            chunks.emplace_back(n, total);
        };
    }
};

// Runs once with and once without a length header. 307203 bytes in 64 KiB chunks make 5 pieces: 4
// of 65536 bytes and one of 45059. That gives at least five calls. Their counts must strictly grow
// and end at the full size, and they carry the total only when the length was announced.
TEST_F(UpdaterOverTls, DownloadReportsEveryChunkAndVerifies) {
    for (bool length : {true, false}) {
        host.clear();
        auto reply = HostReply::file(artifact);
        reply.content_length = length;
        reply.chunk_size = 64 * 1024;
        reply.chunk_delay = 20ms;
        host.serve("/files/quillmark", reply);
        PendingUpdate u;
        u.version = "0.2.1";
        u.download_url = host.url("/files/quillmark");
        u.signature = signer.sign_release(artifact, "0.2.1");
        Recorded seen;
        Updater updater(test::settings_for(host, signer), test::transport());
        auto got = test::run(updater.download(u, seen.progress()));
        ASSERT_TRUE(got) << got.error().detail;
        EXPECT_EQ(*got, artifact);
        ASSERT_GE(seen.chunks.size(), 5u);
        for (std::size_t i = 1; i < seen.chunks.size(); ++i)
            EXPECT_GT(seen.chunks[i].first, seen.chunks[i - 1].first);
        EXPECT_EQ(seen.chunks.back().first, artifact.size());
        for (const auto& [n, total] : seen.chunks)
            EXPECT_EQ(total, length ? std::optional<std::uint64_t>(artifact.size()) : std::nullopt);
        // Downloads ask for octet-stream, where checks ask for JSON.
        EXPECT_EQ(host.requests().back().header("accept"), "application/octet-stream");
    }
}

// Every case must fail with the given kind. Tampered bytes, another key and a signature made for
// 0.1.0 are all Signature, so the version in the PendingUpdate takes part in verification.
TEST_F(UpdaterOverTls, DownloadFailures) {
    testing::TestSigner other;
    auto cut = HostReply::file(artifact);
    cut.cut_after = 1000;
    auto cut_chunked = cut;
    cut_chunked.content_length = false;
    auto announced = HostReply::file("small");
    // 5 << 30 announces 5 GiB against the 4 MiB artifact limit. The body stops after its 5 bytes,
    // so only the header is over the limit.
    announced.announced_length = 5ull << 30;
    announced.cut_after = 5;
    // 5 MiB are streamed with no length in 256 KiB chunks. The 4 MiB limit equals 16 chunks, so
    // the 17th chunk crosses it.
    auto streamed = HostReply::file(std::string(5 * 1024 * 1024, 'x'));
    streamed.content_length = false;
    streamed.chunk_size = 256 * 1024;

    struct Case {
        const char* name;
        HostReply reply;
        std::string signature;
        Kind kind;
        std::string url = {};
    };
    const std::string good = signer.sign_release(artifact, "0.2.1");
    const Case cases[] = {
        {"tampered", HostReply::file(artifact + "x"), good, Kind::Signature},
        {"another key", HostReply::file(artifact), other.sign_release(artifact, "0.2.1"),
         Kind::Signature},
        {"signed for an older version", HostReply::file(artifact),
         signer.sign_release(artifact, "0.1.0"), Kind::Signature},
        {"service unavailable",
         [] {
             HostReply r;
             r.status = 503;
             return r;
         }(),
         good, Kind::Network},
        {"cut mid-body", cut, good, Kind::Network},
        {"cut mid-body, chunked", cut_chunked, good, Kind::Network},
        {"announced too large", announced, good, Kind::Other},
        {"streamed too large", streamed, good, Kind::Other},
        {"plain HTTP", HostReply::file(artifact), good, Kind::Other, "http://127.0.0.1:1/q"},
        {"redirect to plain HTTP", HostReply::redirect("http://127.0.0.1:1/q"), good, Kind::Other},
    };
    for (const auto& c : cases) {
        host.clear();
        host.serve("/files/quillmark", c.reply);
        PendingUpdate u;
        u.version = "0.2.1";
        // An empty url in a case means the host's own route.
        u.download_url = c.url.empty() ? host.url("/files/quillmark") : c.url;
        u.signature = c.signature;
        Updater updater(test::settings_for(host, signer), test::transport());
        // A null progress callback is accepted.
        auto got = test::run(updater.download(u, nullptr));
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().kind, c.kind) << c.name << ": " << got.error().detail;
    }
}

// A slow link: the release keeps coming, but takes longer in all than the limit of a request.
TEST_F(UpdaterOverTls, ASlowButSteadyReleaseIsDownloadedWhole) {
    auto slow = HostReply::file(artifact);
    slow.chunk_size = 16 * 1024;
    slow.chunk_delay = 200ms; // 19 pieces: 3.6 s at the least
    host.serve("/files/quillmark", slow);
    auto s = test::settings_for(host, signer);
    // The 2 s limit is shorter than the transfer, which takes at least 3.6 s. The download still
    // succeeds, so this limit does not cap a whole transfer while data keeps arriving.
    s.timeout = 2s;
    PendingUpdate u;
    u.version = "0.2.1";
    u.download_url = host.url("/files/quillmark");
    u.signature = signer.sign_release(artifact, "0.2.1");
    Recorded seen;
    Updater updater(s, test::transport());
    auto got = test::run(updater.download(u, seen.progress()));
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(*got, artifact);
    // 307203 bytes in 16384-byte pieces is 18 full pieces plus 12291 bytes, so 19 pieces, and each
    // one is reported.
    ASSERT_GE(seen.chunks.size(), 19u);
    EXPECT_EQ(seen.chunks.back().first, artifact.size());
}

// A release that stops coming ends once nothing came for the stall limit, however long the
// whole limit is, and the person reads the same message as for any broken download.
TEST_F(UpdaterOverTls, AReleaseThatStopsComingEndsAfterTheStallLimit) {
    // Two ways to go quiet: 100 KiB into the body, or before the status line. Each stays silent
    // for 10 minutes, against a 1 s stall limit under a 1 h overall limit.
    auto mid_body = HostReply::file(artifact);
    mid_body.cut_after = 100 * 1024;
    mid_body.silent_before_cut = 10min;
    auto before_head = HostReply::file(artifact);
    before_head.delay = 10min;
    const std::pair<const char*, HostReply> cases[] = {
        {"silent mid-body", mid_body},
        {"silent before the status line", before_head},
    };
    for (const auto& [name, reply] : cases) {
        SCOPED_TRACE(name);
        host.clear();
        host.serve("/files/quillmark", reply);
        auto s = test::settings_for(host, signer);
        s.timeout = 1h;
        s.stall_timeout = 1s;
        PendingUpdate u;
        u.version = "0.2.1";
        u.download_url = host.url("/files/quillmark");
        u.signature = signer.sign_release(artifact, "0.2.1");
        // The task owns what it uses: after the hang limit it may still run, until the host
        // goes away with the test.
        auto updater = std::make_shared<const Updater>(s, test::transport());
        // The lambda holds copies of the shared_ptr and the update, so the Updater stays alive
        // even if the coroutine outlasts this loop iteration.
        auto download = [updater, u]() { return updater->download(u, nullptr); };
        auto done = boost::asio::co_spawn(boost::asio::make_strand(test::runtime()),
                                          std::move(download), boost::asio::use_future);
        // 60 s bounds the test itself. Reaching it means the stall limit did not end the download.
        ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "still downloading";
        auto got = done.get();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, Kind::Network) << got.error().detail;
        // A stall yields the same text that download_error_text gives any Network failure.
        EXPECT_EQ(download_error_text(got.error()).message,
                  "Tải bản cập nhật bị gián đoạn. Kiểm tra mạng rồi thử lại.");
    }
}

// The new bytes replace the file, mode 0755 is kept, and the folder holds only the program
// afterwards.
TEST(Installer, ReplacesTheExecutableWhole) {
    testing::TempDir dir;
    const auto exe = dir.path() / "quillmark";
    ASSERT_TRUE(write_file_atomic(exe, "old program", 0755));
    const std::string bytes = std::string(100000, '\x7f') + "new program";
    auto done = replace_executable(exe, bytes);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(*read_file(exe), bytes);
    EXPECT_EQ(std::filesystem::status(exe).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0755));
    // Nothing but the program is left in its folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(Installer, UnwritableFolderLeavesTheOldProgram) {
    test::UnwritableFolder folder;
    const auto exe = folder.path / "quillmark";
    // The failure message names the file that could not be created. An empty path fails as well.
    auto done = replace_executable(exe, "new program");
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().message.find("cannot create a file"), std::string::npos)
        << done.error().message;
    EXPECT_FALSE(replace_executable({}, "x"));
}

// An install waiting for the network when the exit comes is never resumed: its coroutine, and
// the prepared file it owns, stay where the stopped runtime left them.
TEST(Installer, TheExitRemovesAReleaseAnInstallNeverFinished) {
    testing::TempDir dir;
    const auto exe = dir.path() / "quillmark";
    ASSERT_TRUE(write_file_atomic(exe, "old program", 0755));
    auto prepared = PreparedExecutable::write(exe, "new program");
    ASSERT_TRUE(prepared);
    // The object is leaked, so its destructor never runs. Only remove_unfinished_releases can
    // delete the prepared file.
    auto* never_finished = new PreparedExecutable(std::move(*prepared));
    (void)never_finished; // as the stopped runtime's frame: never destroyed
    // After the call, only the program remains in the folder, with its old contents.
    remove_unfinished_releases();
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_EQ(*read_file(exe), "old program");
}

// A file is removed only when its name is a dot, this program's name, ".update-", then exactly six
// letters or digits. Here that is one file, so the count returned is 1. Shorter or longer
// suffixes, other characters, another program's prefix and a name without the leading dot are all
// kept.
TEST(Installer, AStartSweepsOnlyThisProgramsLeftReleases) {
    testing::TempDir dir;
    const auto exe = dir.path() / "quillmark";
    ASSERT_TRUE(write_file_atomic(exe, "program", 0755));
    const std::vector<std::pair<std::string, bool>> files = {
        {".quillmark.update-a1B2c3", true},   // left by a run that died
        {".quillmark.update-a1B2", false},    // not a name we make
        {".quillmark.update-a1B2c3d", false}, // nor this
        {".quillmark.update-v1.2.3", false},  // six characters, but not letters and digits
        {".quillmark.update-a1 B2_", false},
        {".other.update-a1B2c3", false},      // another program's
        {"quillmark.update-a1B2c3", false},   {"notes.txt", false},
    };
    for (const auto& [name, swept] : files)
        ASSERT_TRUE(write_file_atomic(dir.path() / name, "x"));
    // "Folder" is six letters, so the name matches, but a directory is not swept.
    std::filesystem::create_directory(dir.path() / ".quillmark.update-Folder");
    EXPECT_EQ(sweep_leftover_releases(exe), 1);
    for (const auto& [name, swept] : files)
        EXPECT_EQ(std::filesystem::exists(dir.path() / name), !swept) << name;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / ".quillmark.update-Folder"));
    EXPECT_TRUE(std::filesystem::exists(exe));
}

// The throttle reads the clock the test sets. The first call is due, and after that one call per
// interval: with 10 ms steps from 0 to 400 ms, events land at 0, 120, 240 and 360.
TEST(Progress, OneEventPerIntervalAfterTheFirst) {
    using namespace std::chrono;
    steady_clock::time_point now{};
    ProgressThrottle throttle([&] { return now; });
    std::vector<int> due_at;
    for (int ms = 0; ms <= 400; ms += 10) {
        now = steady_clock::time_point(milliseconds(ms));
        if (throttle.due()) due_at.push_back(ms);
    }
    EXPECT_EQ(due_at, (std::vector<int>{0, 120, 240, 360}));
    // An unknown total is written as JSON null.
    EXPECT_EQ(dump_json(update_progress_json(5, std::nullopt)), R"({"downloaded":5,"total":null})");
    EXPECT_EQ(dump_json(update_progress_json(5, 9)), R"({"downloaded":5,"total":9})");
}

} // namespace
} // namespace qm::updater
