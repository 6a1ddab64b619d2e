#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "test_env.hpp"

// Keyfile by default, in a private folder set up before GLib reads anything. With --dconf the
// caller has already made a private home and a session bus whose dconf service shares it.
int main(int argc, char** argv) {
    bool dconf = false;
    for (int i = 1; i < argc; ++i)
        dconf = dconf || std::string_view(argv[i]) == "--dconf";
    if (dconf)
        ::setenv("GSETTINGS_BACKEND", "dconf", 1);
    else
        qm::test::isolate_environment();
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    if (!dconf) qm::test::remove_isolated_environment();
    return rc;
}
