/*
 * Checks `RankedMutex`, whose locks each carry a `LockRank`. Taking them in rank order (Running,
 * then Settings, then SystemProxyKey) works, and so does taking any one alone. When built with
 * `QM_CHECK_LOCK_ORDER`, taking a lower rank while holding a higher one ends the process with
 * "lock order violated".
 */
#include <gtest/gtest.h>

#include "state/ranked_mutex.hpp"

namespace qm {
namespace {

TEST(LockOrder, InOrderIsFine) {
    RankedMutex keys(LockRank::Keys), running(LockRank::Running), settings(LockRank::Settings),
        proxy_key(LockRank::SystemProxyKey);
    {
        std::scoped_lock a(running);
        std::scoped_lock b(settings);
        std::scoped_lock c(proxy_key);
    }
    { std::scoped_lock a(keys); }
    { std::scoped_lock a(running); }
}

#ifdef QM_CHECK_LOCK_ORDER
void settings_then_running() {
    RankedMutex settings(LockRank::Settings), running(LockRank::Running);
    std::scoped_lock a(settings);
    std::scoped_lock b(running);
}

void running_then_keys() {
    RankedMutex keys(LockRank::Keys), running(LockRank::Running);
    std::scoped_lock a(running);
    std::scoped_lock b(keys);
}

TEST(LockOrderDeathTest, OutOfOrderEndsTheProcess) {
    // The threadsafe style re-runs the test binary for each death check, so the dying child starts
    // fresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(settings_then_running(), "lock order violated");
    EXPECT_DEATH(running_then_keys(), "lock order violated");
}
#endif

} // namespace
} // namespace qm
