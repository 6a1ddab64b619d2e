#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "support.hpp"
#include "sysproxy/guardian_spawn.hpp"
#include "util/file.hpp"

namespace qm {
namespace {

// A real spawn: the probe reports its arguments, its session and its descriptors while this
// process holds a key port and a plain descriptor without close-on-exec.
class Guardian : public test::StateFixture {};

TEST_F(Guardian, StartsAloneAndIsReaped) {
    auto port = bind_forwarder(runtime->forwarder_executors(), 0, 0);
    ASSERT_TRUE(port);
    const int inherited = ::open("/dev/zero", O_RDONLY); // no O_CLOEXEC on purpose
    ASSERT_GE(inherited, 0);

    const auto folder = dir.path() / "probe";
    std::filesystem::create_directories(folder);
    auto child = spawn_guardian(QM_GUARDIAN_PROBE, 4321, folder);
    ::close(inherited);
    ASSERT_TRUE(child) << child.error().message;

    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(folder / "probe.txt"); }));
    const auto report = *read_file(folder / "probe.txt");
    EXPECT_EQ(report, "args --qm-guardian 4321 " + folder.string() +
                          "\nown session yes\nready on 3\nfd 0 /dev/null\nfd 1 /dev/null\n"
                          "fd 2 /dev/null\nothers\ndone\n");
    // Reaped once it ended: no zombie answers a signal.
    EXPECT_TRUE(test::eventually(
        [&] { return ::kill(static_cast<pid_t>(*child), 0) != 0 && errno == ESRCH; }));
}

// A guardian that cannot watch is no safety net: the switch must not count on it.
TEST(GuardianSpawn, OneThatEndsOrStaysSilentIsAFailure) {
    qm::testing::TempDir dir;
    const auto silent = dir.path() / "silent";
    ASSERT_TRUE(write_file_atomic(silent, "#!/bin/sh\nexec sleep 2\n"));
    std::filesystem::permissions(silent, std::filesystem::perms::owner_all);
    struct Case {
        std::filesystem::path program;
        std::chrono::milliseconds limit;
        const char* says;
    };
    for (const Case& c : {Case{"/bin/true", std::chrono::seconds(10), "ended before it watched"},
                          Case{silent, std::chrono::milliseconds(300), "did not report"}}) {
        SCOPED_TRACE(c.program);
        auto child = spawn_guardian(c.program, 1, "/tmp", c.limit);
        ASSERT_FALSE(child);
        EXPECT_NE(child.error().message.find(c.says), std::string::npos) << child.error().message;
    }
}

// Counted from its start until it has ended: a switch-on starts a guardian whenever none is left,
// and never a second beside one that runs.
TEST(GuardianSpawn, CountsAsRunningUntilItEnds) {
    qm::testing::TempDir dir;
    const auto go = dir.path() / "go";
    const auto guardian = dir.path() / "guardian";
    ASSERT_TRUE(write_file_atomic(guardian,
                                  "#!/bin/sh\nprintf 1 >&3\nexec 3>&-\nwhile [ ! -e '" +
                                      go.string() + "' ]; do sleep 0.01; done\n",
                                  0755));
    auto child = spawn_guardian(guardian, 1, "/tmp");
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_TRUE(guardian_running());
    ASSERT_TRUE(write_file_atomic(go, ""));
    EXPECT_TRUE(test::eventually([] { return !guardian_running(); }));
}

TEST(GuardianSpawn, AMissingProgramFails) {
    auto child = spawn_guardian("/nonexistent/quillmark", 1, "/tmp");
    ASSERT_FALSE(child);
    EXPECT_NE(child.error().message.find("/nonexistent/quillmark"), std::string::npos);
}

} // namespace
} // namespace qm
