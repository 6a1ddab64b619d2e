#include <gtest/gtest.h>

#include "test_env.hpp"

// The programs these tests start read the XDG folders and GSETTINGS_BACKEND: they point at a
// private folder before any test runs, so no test can touch the real user's settings.
int main(int argc, char** argv) {
    qm::test::isolate_environment();
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    qm::test::remove_isolated_environment();
    return rc;
}
