#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include "commands/log_export.hpp"
#include "peers/temp_dir.hpp"
#include "util/file.hpp"

namespace qm::commands {
namespace {

// Every test here reads local time in one fixed zone.
class LogExport : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "Asia/Ho_Chi_Minh", 1);
        ::tzset();
        std::filesystem::create_directories(logs());
    }
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
    }
    std::filesystem::path logs() const { return dir.path() / "logs"; }
    void put(const std::string& name, const std::string& text) {
        std::ofstream(logs() / name, std::ios::binary) << text;
    }
    LogExportInput input(std::vector<std::filesystem::path> targets = {}) const {
        return {logs(), "1.2.3", std::move(targets),
                *UtcTime::parse_rfc3339("2024-01-31T17:30:05Z")};
    }

    qm::testing::TempDir dir;
};

const std::string kHeader =
    "Quillmark Desktop 1.2.3 (" QM_PLATFORM_NAME ") — exported 2024-02-01T00:30:05+07:00\n";

TEST_F(LogExport, JoinsTheLogFilesInNameOrderRedactedWithAddressesMasked) {
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlLXZhbHVl";
    put("b.log", "from 10.1.2.3 and 127.0.0.1 and 999.1.2.3\n");
    put("a.log", "bad \xff byte, token " + jwt + "\n");
    put("c.txt", "not a log\n");
    put("d.LOG", "capitals\n");
    std::filesystem::create_directories(logs() / "e.log"); // a folder, not a file

    auto text = build_log_export(input());
    ASSERT_TRUE(text) << text.error();
    EXPECT_TRUE(text->starts_with(kHeader + "\n===== a.log =====\nbad \xEF\xBF\xBD byte, token "))
        << *text;
    EXPECT_EQ(text->find(jwt), std::string::npos);
    EXPECT_NE(text->find("\n===== b.log =====\nfrom 10.1.x.x and 127.0.0.1 and 999.1.x.x\n"),
              std::string::npos)
        << *text;
    EXPECT_LT(text->find("a.log"), text->find("b.log"));
    EXPECT_EQ(text->find("not a log"), std::string::npos);
    EXPECT_EQ(text->find("capitals"), std::string::npos);
}

TEST_F(LogExport, AnEmptyFolderGivesTheHeaderAlone) {
    auto text = build_log_export(input());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, kHeader);
}

TEST_F(LogExport, AMissingFolderIsAnError) {
    std::filesystem::remove_all(logs());
    EXPECT_FALSE(build_log_export(input()));
}

TEST_F(LogExport, WritesAPrivateFileAndNeverOverAnExistingOne) {
    const auto downloads = dir.path() / "Downloads" / "new";
    auto first = write_log_export(input({downloads}), "one");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, downloads / "quillmark-logs-20240201-003005.txt");
    auto second = write_log_export(input({downloads}), "two");
    auto third = write_log_export(input({downloads}), "three");
    ASSERT_TRUE(second && third);
    EXPECT_EQ(*second, downloads / "quillmark-logs-20240201-003005-2.txt");
    EXPECT_EQ(*third, downloads / "quillmark-logs-20240201-003005-3.txt");
    EXPECT_EQ(read_file(*first).value_or(""), "one");
    EXPECT_EQ(read_file(*third).value_or(""), "three");
    struct stat st {};
    ASSERT_EQ(::stat(first->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing else is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(downloads),
                            std::filesystem::directory_iterator()),
              3);
}

TEST_F(LogExport, AnUnwritableTargetIsAnErrorAndLeavesNothing) {
    std::ofstream(dir.path() / "plain-file") << "x";
    auto written = write_log_export(input({dir.path() / "plain-file" / "sub"}), "text");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("plain-file"), std::string::npos) << written.error();
}

} // namespace
} // namespace qm::commands
