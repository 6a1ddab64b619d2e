// One running copy per user, over a real lock file and local socket; and a restart that hands
// the guard to the new program image.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "shell/single_instance.hpp"

namespace qm::shell {
namespace {

namespace fs = std::filesystem;

class Guard : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("qm-si-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    auto acquire(std::vector<std::string> args = {"/usr/bin/quillmark"}) {
        return SingleInstance::acquire(folder, "app", args, "/home/user");
    }

    // Collects what later copies handed over.
    void listen(SingleInstance& guard) {
        guard.listen([this](SecondInstance second) {
            std::lock_guard lock(mutex);
            seconds.push_back(std::move(second));
            arrived.notify_all();
        });
    }

    fs::path folder;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<SecondInstance> seconds;
};

TEST_F(Guard, LaterCopyHandsOverItsArgumentsAndEnds) {
    auto first = acquire();
    ASSERT_TRUE(first && *first) << (first ? "" : first.error().message);
    listen(**first);

    auto second = acquire({"/usr/bin/quillmark", "--minimized", "ế"});
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, nullptr); // it should end
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(5), [&] { return !seconds.empty(); }));
    EXPECT_EQ(seconds[0].args,
              (std::vector<std::string>{"/usr/bin/quillmark", "--minimized", "ế"}));
    EXPECT_EQ(seconds[0].cwd, "/home/user");
}

TEST_F(Guard, AFailingHandlerDoesNotStopTheListener) {
    auto first = acquire();
    ASSERT_TRUE(first && *first);
    bool failed_once = false;
    (*first)->listen([&](SecondInstance second) {
        if (!std::exchange(failed_once, true)) throw std::runtime_error("handler failed");
        std::lock_guard lock(mutex);
        seconds.push_back(std::move(second));
        arrived.notify_all();
    });
    for (const char* arg : {"--first", "--second"}) {
        auto later = acquire({"/usr/bin/quillmark", arg});
        ASSERT_TRUE(later);
        EXPECT_EQ(*later, nullptr);
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(5), [&] { return !seconds.empty(); }));
    EXPECT_EQ(seconds[0].args, (std::vector<std::string>{"/usr/bin/quillmark", "--second"}));
}

TEST_F(Guard, ReleasedOrCrashedCopyLetsTheNextOneRun) {
    {
        auto first = acquire();
        ASSERT_TRUE(first && *first);
        (*first)->release();
        auto next = acquire();
        ASSERT_TRUE(next && *next) << "the released lock was not free";
    }
    // A crash leaves the socket file but not the lock.
    std::ofstream(folder / "app.sock") << "stale";
    auto after_crash = acquire();
    ASSERT_TRUE(after_crash && *after_crash) << (after_crash ? "" : after_crash.error().message);
    listen(**after_crash);
    auto second = acquire();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, nullptr);
}

TEST_F(Guard, CopyStartedWhileTheRunningOneEndsRunsOnceTheLockIsFree) {
    auto first = acquire();
    ASSERT_TRUE(first && *first);
    listen(**first);
    (*first)->stop_listening(); // its main loop ended; the exit path runs
    std::thread ending([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (*first)->release();
    });
    auto later = acquire();
    ending.join();
    ASSERT_TRUE(later) << later.error().message;
    EXPECT_NE(*later, nullptr) << "it handed over to a copy that was ending";
    std::lock_guard lock(mutex);
    EXPECT_TRUE(seconds.empty());
}

TEST_F(Guard, CopyThatTakesNothingStillKeepsALaterOneOutAndSaysWhy) {
    // Holds the lock and nothing more: a copy that hung before it could take anything.
    const int held = open((folder / "app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::string why;
    auto second = SingleInstance::acquire(folder, "app", {"/usr/bin/quillmark"}, "/", &why);
    close(held);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, nullptr);
    EXPECT_NE(why.find("does not answer"), std::string::npos) << why;
}

// A copy still in its start-up (not listening yet) takes later copies' hand-overs at once and
// acts on them, in order, once it listens: those copies end without a complaint.
TEST_F(Guard, CopyStillStartingTakesTheHandOverAndActsOnItLater) {
    auto first = acquire();
    ASSERT_TRUE(first && *first);
    for (const char* arg : {"--one", "--two"}) {
        std::string why;
        auto later = SingleInstance::acquire(folder, "app", {"/usr/bin/quillmark", arg}, "/", &why);
        ASSERT_TRUE(later);
        EXPECT_EQ(*later, nullptr);
        EXPECT_EQ(why, "");
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(seconds.empty());
    }
    listen(**first);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        arrived.wait_for(lock, std::chrono::seconds(5), [&] { return seconds.size() == 2; }));
    EXPECT_EQ(seconds[0].args, (std::vector<std::string>{"/usr/bin/quillmark", "--one"}));
    EXPECT_EQ(seconds[1].args, (std::vector<std::string>{"/usr/bin/quillmark", "--two"}));
}

// Copies arriving while the running one starts to listen: each is acted on once, and each
// sender's in the order sent.
TEST_F(Guard, HandOversDuringTheStartOfListeningAreEachActedOnOnce) {
    auto first = acquire();
    ASSERT_TRUE(first && *first);
    constexpr int kSenders = 3, kEach = 6;
    std::vector<std::thread> senders;
    std::atomic<int> ended{0};
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) {
                std::string why;
                auto later = SingleInstance::acquire(
                    folder, "app", {"q", std::to_string(s), std::to_string(i)}, "/", &why);
                if (later && !*later && why.empty()) ++ended;
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    listen(**first);
    for (auto& sender : senders)
        sender.join();
    EXPECT_EQ(ended, kSenders * kEach);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return seconds.size() == kSenders * kEach; }));
    std::vector<int> next(kSenders, 0);
    for (const auto& second : seconds) {
        ASSERT_EQ(second.args.size(), 3u);
        const int s = std::stoi(second.args[1]);
        EXPECT_EQ(std::stoi(second.args[2]), next[s]++) << "sender " << s;
    }
}

// The logon's recovery holds the lock while it gives the proxy setting back, however long the
// settings take to answer: a copy started meanwhile waits past its hand-over budget and runs.
TEST_F(Guard, CopyStartedDuringTheLogonRecoveryRunsOnceItIsDone) {
    auto recovery = SingleInstance::try_hold(folder, "app");
    ASSERT_TRUE(recovery);
    EXPECT_EQ(SingleInstance::try_hold(folder, "app"), nullptr);
    std::thread done([&] {
        std::this_thread::sleep_for(std::chrono::seconds(4)); // beyond the 3 s budget
        recovery.reset();
    });
    std::string why;
    auto copy = SingleInstance::acquire(folder, "app", {"/usr/bin/quillmark"}, "/", &why);
    done.join();
    ASSERT_TRUE(copy) << copy.error().message;
    EXPECT_NE(*copy, nullptr) << why;
    // It runs as any copy does: the next one hands over to it.
    listen(**copy);
    auto later = acquire();
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, nullptr);
}

// A helper that never lets go (hung in the settings, say) must not hold a start back for ever:
// the copy gives up after its limit and says why.
TEST_F(Guard, CopyBehindAHungRecoveryGivesUpAndSaysWhy) {
    auto recovery = SingleInstance::try_hold(folder, "app");
    ASSERT_TRUE(recovery);
    std::string why;
    // The copy's answer is kept here rather than passed through a future, whose inlined clean-up
    // of this type g++ 12 warns of wrongly.
    std::optional<bool> handed_over;
    std::string failure;
    std::promise<void> done;
    std::thread copy([&] {
        auto result = SingleInstance::acquire(folder, "app", {"/usr/bin/quillmark"}, "/", &why,
                                              std::chrono::milliseconds(1500));
        if (result)
            handed_over = *result == nullptr;
        else
            failure = result.error().message;
        done.set_value();
    });
    // A bound on a hang only: the copy used to wait as long as the helper held on.
    const bool ended =
        done.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    recovery.reset();
    copy.join();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(handed_over) << failure;
    EXPECT_TRUE(*handed_over);
    EXPECT_NE(why.find("recovery still holds"), std::string::npos) << why;
    EXPECT_NE(why.find("after 1500 ms"), std::string::npos) << why;
}

TEST_F(Guard, GarbageOnTheSocketIsIgnored) {
    auto first = acquire();
    ASSERT_TRUE(first && *first);
    listen(**first);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (folder / "app.sock").c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(write(fd, "{\"args\":\"x\"}", 12), 12);
    shutdown(fd, SHUT_WR);
    char ack = 0;
    EXPECT_EQ(read(fd, &ack, 1), 0); // no confirmation for a bad message
    close(fd);

    auto second = acquire({"/usr/bin/quillmark"});
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, nullptr);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(5), [&] { return !seconds.empty(); }));
    EXPECT_EQ(seconds.size(), 1u);
}

TEST_F(Guard, FolderThatCannotHoldTheLockIsAnError) {
    EXPECT_FALSE(SingleInstance::acquire(folder / "missing", "app", {}, ""));
}

// A data folder deep enough that the socket's path is longer than a socket address takes.
TEST_F(Guard, CopiesMeetInAFolderWithALongPath) {
    const fs::path deep = folder / std::string(60, 'x') / std::string(60, 'y');
    fs::create_directories(deep);
    ASSERT_GT((deep / "app.sock").native().size(), sizeof(sockaddr_un{}.sun_path));
    auto first = SingleInstance::acquire(deep, "app", {"/usr/bin/quillmark"}, "/home/user");
    ASSERT_TRUE(first && *first) << (first ? "" : first.error().message);
    listen(**first);
    auto second = SingleInstance::acquire(deep, "app", {"/usr/bin/quillmark", "--deep"}, "/");
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, nullptr);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(5), [&] { return !seconds.empty(); }));
    EXPECT_EQ(seconds[0].args, (std::vector<std::string>{"/usr/bin/quillmark", "--deep"}));
    lock.unlock();
    (*first)->release();
    EXPECT_FALSE(fs::exists(deep / "app.sock"));
}

TEST_F(Guard, RestartReplacesTheProcessAndTheNewImageHoldsTheGuard) {
    const auto marker = folder / "marker.txt";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(QM_RESTART_PROBE, QM_RESTART_PROBE, folder.c_str(), marker.c_str(), "1", nullptr);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(marker);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "1 primary\n2 primary clean reaped\n");
}

} // namespace
} // namespace qm::shell
