#include <gtest/gtest.h>

#include <cstdlib>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include "logging/log_line.hpp"
#include "logging/logging.hpp"
#include "peers/temp_dir.hpp"
#include "util/file.hpp"
#include "util/time.hpp"

namespace qm {
namespace {

// The process-wide set-up runs once per process: this is the only test that calls it.
TEST(InitLogging, SendsEveryLoggerToTheDaysFileThroughTheEnvironmentsFilter) {
    qm::testing::TempDir dir;
    const auto folder = dir.path() / "state" / "logs";
    ::setenv("QUILLMARK_LOG", "info,sysproxy=debug", 1);
    logger("api").error("before init goes nowhere");
    init_logging(folder);
    init_logging(dir.path() / "elsewhere"); // once per process

    logger("api").info("api info with Bearer abcdefghijklmnop1234");
    logger("api").debug("api debug, filtered");
    logger("sysproxy").debug("sysproxy debug");
    spdlog::warn("through the default logger");
    ASSERT_TRUE(drain_logs());

    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
    const auto text =
        read_file(folder / ("quillmark." + log_date(SystemClock::instance().now()) + ".log"))
            .value_or("");
    EXPECT_EQ(text.find("before init"), std::string::npos);
    EXPECT_EQ(text.find("abcdefghijklmnop1234"), std::string::npos) << text;
    EXPECT_NE(text.find("  INFO api info with "), std::string::npos) << text;
    EXPECT_EQ(text.find("filtered"), std::string::npos) << text;
    EXPECT_NE(text.find(" DEBUG sysproxy debug\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  WARN through the default logger\n"), std::string::npos) << text;
}

} // namespace
} // namespace qm
