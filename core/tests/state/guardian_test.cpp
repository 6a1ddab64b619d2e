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
                          "\nown session yes\nfd 0 /dev/null\nfd 1 /dev/null\nfd 2 /dev/null\n"
                          "others\ndone\n");
    // Reaped once it ended: no zombie answers a signal.
    EXPECT_TRUE(test::eventually(
        [&] { return ::kill(static_cast<pid_t>(*child), 0) != 0 && errno == ESRCH; }));
}

TEST(GuardianSpawn, AMissingProgramFails) {
    auto child = spawn_guardian("/nonexistent/quillmark", 1, "/tmp");
    ASSERT_FALSE(child);
    EXPECT_NE(child.error().message.find("/nonexistent/quillmark"), std::string::npos);
}

} // namespace
} // namespace qm
