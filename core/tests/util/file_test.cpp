/*
 * Exercises the file helpers in a fresh temporary folder per test: atomic replacement through a
 * ".tmp" sibling that ends as mode 0600, read errors that name the path, private 0700 folders made
 * with their parents, and the XDG rules that pick the data and log folders.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include "util/file.hpp"
#include "util/folders.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
        // string literal.
        char tmpl[] = "/tmp/qm-file-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    // remove_all also clears the folders that tests create to force failures.
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps only the permission bits and drops the file-type bits, so the result compares directly
    // with 0600 or 0700.
    return st.st_mode & 0777;
}

TEST_F(TempDir, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
    const auto path = dir_ / "settings.json";
    ASSERT_TRUE(write_file_atomic(path, "one"));
    ASSERT_TRUE(write_file_atomic(path, "two"));
    EXPECT_EQ(read_file(path).value(), "two");
    // This is the sibling name the write goes through, as the failure test below shows.
    EXPECT_FALSE(fs::exists(dir_ / "settings.json.tmp"));
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(TempDir, AtomicWriteFailureKeepsTheOldFile) {
    const auto path = dir_ / "recovery.json";
    ASSERT_TRUE(write_file_atomic(path, "old"));
    // A folder where the temporary file should go makes the write fail before the rename.
    fs::create_directory(dir_ / "recovery.json.tmp");
    const auto result = write_file_atomic(path, "new");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("recovery.json.tmp"), std::string::npos);
    EXPECT_EQ(read_file(path).value(), "old");
}

TEST_F(TempDir, ReadingAMissingOrUnreadableFileIsAnError) {
    EXPECT_FALSE(read_file(dir_ / "missing"));
    // A folder in the file's place opens but cannot be read: an error, never an empty text.
    fs::create_directory(dir_ / "settings.json");
    const auto folder = read_file(dir_ / "settings.json");
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().message.find("settings.json"), std::string::npos);
}

TEST_F(TempDir, PrivateDirIsCreatedWithParents) {
    const auto path = dir_ / "a" / "b";
    ASSERT_TRUE(create_private_dir(path));
    EXPECT_EQ(mode_of(path), 0700u);
    ASSERT_TRUE(write_file_atomic(dir_ / "plain", "x"));
    // A regular file where a parent folder has to go makes the creation fail.
    EXPECT_FALSE(create_private_dir(dir_ / "plain" / "sub"));
}

// setenv with overwrite 1 replaces any existing value; the relative XDG_STATE_HOME is ignored, so
// logs fall back under HOME/.local/state.
TEST(Folders, FollowXdgAndIgnoreRelativeValues) {
    ::setenv("HOME", "/home/u", 1);
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    ::setenv("XDG_STATE_HOME", "relative/state", 1);
    auto f = app_folders();
    EXPECT_EQ(f.data, fs::path("/cfg/com.quillmark.desktop"));
    EXPECT_EQ(f.logs, fs::path("/home/u/.local/state/com.quillmark.desktop/logs"));
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("XDG_STATE_HOME", "/st", 1);
    // With XDG_CONFIG_HOME unset, data falls back under HOME/.config.
    f = app_folders();
    EXPECT_EQ(f.data, fs::path("/home/u/.config/com.quillmark.desktop"));
    EXPECT_EQ(f.logs, fs::path("/st/com.quillmark.desktop/logs"));
    ::unsetenv("XDG_STATE_HOME");
}

} // namespace
} // namespace qm
