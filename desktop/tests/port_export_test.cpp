// The port-list text and its export through a save dialog (a fake here) to real files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/port_export.hpp"
#include "peers/temp_dir.hpp"
#include "util/file.hpp"

namespace qm::commands {
namespace {

using Choice = std::optional<Result<std::filesystem::path, std::string>>;

TEST(PortList, LinesCountAndMissingKeys) {
    auto list = port_list_from({"127.0.0.1:21001", "127.0.0.1:21003"}, {1, 2, 3, 3});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->text, "127.0.0.1:21001\n127.0.0.1:21003\n");
    EXPECT_EQ(list->count, 2u);
    EXPECT_EQ(list->missing, 1u);
    EXPECT_EQ(dump_json(export_result_json(*list, std::nullopt)),
              R"({"count":2,"missing":1,"path":null})");
    for (const auto& ids : {std::vector<std::int64_t>{}, std::vector<std::int64_t>{4, 5}}) {
        auto none = port_list_from({}, ids);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().kind, "empty");
        EXPECT_EQ(none.error().message, "Các key đã chọn chưa bật cổng. Hãy bấm Bật cổng trước.");
    }
}

TEST(PortList, SuggestedNameInLocalTime) {
    const char* previous = std::getenv("TZ");
    const std::string saved = previous ? previous : "";
    const auto at = *UtcTime::parse_rfc3339("2025-03-07T09:05:00Z");
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    EXPECT_EQ(suggested_export_name(at), "quillmark-cong-20250307-0905.txt");
    ::setenv("TZ", "<+07>-7", 1);
    ::tzset();
    EXPECT_EQ(suggested_export_name(at), "quillmark-cong-20250307-1605.txt");
    if (previous) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

class Export : public ::testing::Test {
protected:
    // Runs the export with a dialog that answers `choice`; the options it was shown are kept.
    Result<OrderedJson, AppError> save(Choice choice,
                                       std::optional<std::filesystem::path> downloads = {}) {
        boost::asio::io_context io;
        auto done = boost::asio::co_spawn(
            io,
            export_port_list(
                list, *UtcTime::parse_rfc3339("2025-03-07T09:05:00Z"), downloads,
                [&](platform::SaveDialogOptions options) -> boost::asio::awaitable<Choice> {
                    shown = std::move(options);
                    co_return choice;
                }),
            boost::asio::use_future);
        io.run();
        return done.get();
    }
    std::string content(const std::filesystem::path& p) { return read_file(p).value_or("(none)"); }

    qm::testing::TempDir dir;
    PortList list = *port_list_from({"127.0.0.1:21001", "127.0.0.1:21003"}, {1, 2, 3});
    std::optional<platform::SaveDialogOptions> shown;
};

TEST_F(Export, TheDialogAsTheUserSeesIt) {
    ASSERT_TRUE(save(std::nullopt, dir.path()));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->title, "Xuất danh sách cổng");
    EXPECT_TRUE(shown->suggested_name.starts_with("quillmark-cong-20250307-"));
    EXPECT_EQ(shown->filter_name, "Văn bản");
    EXPECT_EQ(shown->filter_pattern, "*.txt");
    EXPECT_EQ(shown->folder, dir.path());
    ASSERT_TRUE(save(std::nullopt, dir.path() / "Downloads")); // not there: the dialog chooses
    EXPECT_FALSE(shown->folder);
}

TEST_F(Export, WhereTheFileGoes) {
    struct Case {
        const char* name;
        const char* chosen;
        const char* written;           // nullptr: the call fails
        const char* present = nullptr; // a file there before, with "old"
    };
    const Case cases[] = {
        {"no extension", "list", "list.txt"},
        {"another extension", "list.csv", "list.csv"},
        {"a final dot", "list.", "list."},
        {"replaces what the dialog confirmed", "old.txt", "old.txt", "old.txt"},
        {"never over a file the user did not choose", "taken", nullptr, "taken.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.present) {
            ASSERT_TRUE(write_file_atomic(dir.path() / c.present, "old"));
        }
        auto answer = save(dir.path() / c.chosen);
        if (c.written) {
            ASSERT_TRUE(answer) << answer.error().message;
            EXPECT_EQ(dump_json(*answer),
                      dump_json(OrderedJson{{"count", 2},
                                            {"missing", 1},
                                            {"path", (dir.path() / c.written).string()}}));
            EXPECT_EQ(content(dir.path() / c.written), list.text);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().kind, "file");
            EXPECT_EQ(answer.error().message, "Không ghi được file: File exists");
            EXPECT_EQ(content(dir.path() / c.present), "old");
        }
    }
    // Nothing but the files themselves is left in the folder.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 5u);
}

TEST_F(Export, CancelledOrNotWritable) {
    auto cancelled = save(std::nullopt);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(dump_json(*cancelled), R"({"count":2,"missing":1,"path":null})");

    auto remote = save(unexpected(std::string("không phải đường dẫn trên máy: sftp://x/y")));
    ASSERT_FALSE(remote);
    EXPECT_EQ(remote.error().kind, "file");
    EXPECT_EQ(remote.error().message, "không phải đường dẫn trên máy: sftp://x/y");

    auto missing = save(dir.path() / "gone" / "list.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Không ghi được file: No such file or directory");

    const auto locked = dir.path() / "locked";
    std::filesystem::create_directory(locked);
    ::chmod(locked.c_str(), 0500);
    if (::access(locked.c_str(), W_OK) == 0) GTEST_SKIP() << "root writes anywhere";
    auto refused = save(locked / "list.txt");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, "file");
    EXPECT_TRUE(refused.error().message.starts_with("Không ghi được file: "));
}

} // namespace
} // namespace qm::commands
