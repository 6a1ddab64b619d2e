#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sys/stat.h>

#include "logging/daily_log_file.hpp"
#include "logging/log_line.hpp"
#include "logging/log_writer.hpp"
#include "logging/logging.hpp"
#include "logging/redacting_writer.hpp"
#include "peers/temp_dir.hpp"
#include "util/file.hpp"

namespace qm {
namespace {

UtcTime at(std::string_view rfc3339) {
    return *UtcTime::parse_rfc3339(rfc3339);
}

std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

std::string file_text(const std::filesystem::path& path) {
    return read_file(path).value_or("<missing>");
}

TEST(LogLine, HasTheExactFormat) {
    EXPECT_EQ(format_log_line(at("2024-01-31T23:59:59.123456Z"), spdlog::level::info, "message"),
              "2024-01-31T23:59:59.123456Z  INFO message\n");
    EXPECT_EQ(format_log_line(at("2024-02-01T00:00:00Z"), spdlog::level::err, "x"),
              "2024-02-01T00:00:00.000000Z ERROR x\n");
    EXPECT_EQ(format_log_line(at("1999-12-31T01:02:03.5Z"), spdlog::level::warn, ""),
              "1999-12-31T01:02:03.500000Z  WARN \n");
    EXPECT_EQ(format_log_line(at("2024-01-31T00:00:00Z"), spdlog::level::debug, "d"),
              "2024-01-31T00:00:00.000000Z DEBUG d\n");
    EXPECT_EQ(format_log_line(at("2024-01-31T00:00:00Z"), spdlog::level::trace, "t"),
              "2024-01-31T00:00:00.000000Z TRACE t\n");
}

TEST(LogLine, OutsideTextStaysOneRecordOfValidText) {
    const auto time = at("2024-01-31T12:00:00Z");
    EXPECT_EQ(format_log_line(time, spdlog::level::warn, "bad \xff\xfe byte"),
              "2024-01-31T12:00:00.000000Z  WARN bad \xEF\xBF\xBD\xEF\xBF\xBD byte\n");
    EXPECT_EQ(format_log_line(time, spdlog::level::err,
                              "service said: no\r\n2024-01-31T12:00:00.000000Z  INFO forged"),
              "2024-01-31T12:00:00.000000Z ERROR service said: no\\r\\n"
              "2024-01-31T12:00:00.000000Z  INFO forged\n");
}

TEST(LogLine, SecretsAreRedactedAndAddressesKept) {
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlLXZhbHVl";
    const std::string api_token = "qml_" + std::string(43, 'A');
    const auto line =
        format_log_line(at("2024-01-31T12:00:00Z"), spdlog::level::info,
                        "auth Bearer " + jwt + " token " + api_token + " via 203.0.113.77");
    EXPECT_EQ(line.find(jwt), std::string::npos) << line;
    EXPECT_EQ(line.find(api_token), std::string::npos) << line;
    EXPECT_NE(line.find("via 203.0.113.77"), std::string::npos) << line;
    EXPECT_TRUE(line.starts_with("2024-01-31T12:00:00.000000Z  INFO auth ")) << line;
}

TEST(DailyLogFileNames, OnlyTheExactFormCounts) {
    EXPECT_TRUE(is_daily_log_name("quillmark.2024-01-31.log"));
    for (const char* other :
         {"quillmark.2024-01-31.log.1", "quillmark.2024-1-31.log", "quillmark.log",
          "Quillmark.2024-01-31.log", "quillmark.2024-01-31", "quillmark.2024_01_31.log",
          "xquillmark.2024-01-31.log", "quillmark.2024-01-3a.log"})
        EXPECT_FALSE(is_daily_log_name(other)) << other;
}

// The logging chain of the program, over a folder and a clock of the test's own.
struct Chain {
    explicit Chain(const std::filesystem::path& folder, UtcTime start)
        : clock(start) {
        writer = std::make_shared<LogWriter>(std::make_unique<DailyLogFile>(folder));
        EXPECT_TRUE(writer->start());
        sink->attach(writer);
    }
    ManualClock clock;
    std::shared_ptr<RedactingWriter> sink = std::make_shared<RedactingWriter>(clock);
    std::shared_ptr<LogWriter> writer;
};

TEST(DailyLogFile, EachRecordGoesToTheFileOfItsUtcDay) {
    qm::testing::TempDir dir;
    Chain chain(dir.path(), at("2024-01-31T23:59:59.999999Z"));
    LoggerSet loggers(chain.sink, LogFilter::defaults());
    loggers.get("api").info("last of January");
    chain.clock.set(at("2024-02-01T00:00:00Z"));
    loggers.get("api").info("first of February");
    chain.clock.set(at("2024-01-31T23:59:59.999999Z")); // a record handed late
    loggers.get("state").warn("late January");
    ASSERT_TRUE(chain.writer->drain(std::chrono::seconds(5)));

    EXPECT_EQ(file_text(dir.path() / "quillmark.2024-01-31.log"),
              "2024-01-31T23:59:59.999999Z  INFO last of January\n"
              "2024-01-31T23:59:59.999999Z  WARN late January\n");
    EXPECT_EQ(file_text(dir.path() / "quillmark.2024-02-01.log"),
              "2024-02-01T00:00:00.000000Z  INFO first of February\n");
}

TEST(DailyLogFile, IsPrivateAndAppendsToTheDaysFile) {
    qm::testing::TempDir dir;
    ASSERT_TRUE(write_file_atomic(dir.path() / "quillmark.2024-01-31.log", "earlier\n", 0600));
    {
        Chain chain(dir.path(), at("2024-01-31T10:00:00Z"));
        chain.sink->write(spdlog::level::info, "later");
    } // the writer's end writes what it holds
    EXPECT_EQ(file_text(dir.path() / "quillmark.2024-01-31.log"),
              "earlier\n2024-01-31T10:00:00.000000Z  INFO later\n");

    Chain chain(dir.path(), at("2024-02-01T10:00:00Z"));
    chain.sink->write(spdlog::level::info, "new day");
    ASSERT_TRUE(chain.writer->drain(std::chrono::seconds(5)));
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "quillmark.2024-02-01.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DailyLogFile, ANewFileLeavesSevenAndEveryUnrelatedFile) {
    qm::testing::TempDir dir;
    const std::vector<std::string> older = {"quillmark.2023-12-30.log", "quillmark.2024-01-02.log",
                                            "quillmark.2024-01-05.log", "quillmark.2024-01-10.log",
                                            "quillmark.2024-01-11.log", "quillmark.2024-01-20.log",
                                            "quillmark.2024-01-25.log", "quillmark.2024-01-30.log"};
    const std::vector<std::string> unrelated = {"quillmark.log", "quillmark.2020-01-01.log.old",
                                                "notes.txt", "QUILLMARK.2019-01-01.log",
                                                "quillmark.2019-1-01.log"};
    for (const auto& name : older)
        std::ofstream(dir.path() / name) << "old\n";
    for (const auto& name : unrelated)
        std::ofstream(dir.path() / name) << "keep\n";

    Chain chain(dir.path(), at("2024-01-31T08:00:00Z"));
    chain.sink->write(spdlog::level::info, "today");
    ASSERT_TRUE(chain.writer->drain(std::chrono::seconds(5)));

    std::set<std::string> expected(unrelated.begin(), unrelated.end());
    expected.insert(older.begin() + 2, older.end()); // the two oldest go
    expected.insert("quillmark.2024-01-31.log");
    EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(LogWriter, AFullQueueDropsAndCountsWithoutMakingTheCallerWait) {
    qm::testing::TempDir dir;
    LogWriter writer(std::make_unique<DailyLogFile>(dir.path()));
    const auto time = at("2024-01-31T08:00:00Z");
    // Not started: the writer thread is held, so nothing leaves the queue.
    for (std::size_t i = 0; i < kLogQueueLines; ++i)
        ASSERT_TRUE(writer.push(time, "line\n"));
    EXPECT_FALSE(writer.push(time, "one too many\n"));
    EXPECT_EQ(writer.dropped(), 1u);

    ASSERT_TRUE(writer.start());
    ASSERT_TRUE(writer.drain(std::chrono::seconds(30)));
    const auto text = file_text(dir.path() / "quillmark.2024-01-31.log");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
              static_cast<std::ptrdiff_t>(kLogQueueLines));
    EXPECT_EQ(text.find("one too many"), std::string::npos);
    EXPECT_TRUE(writer.push(time, "room again\n"));
}

TEST(LogWriter, DrainWritesEveryQueuedLineFromManyThreads) {
    qm::testing::TempDir dir;
    Chain chain(dir.path(), at("2024-01-31T08:00:00Z"));
    LoggerSet loggers(chain.sink, LogFilter::defaults());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&loggers, t] {
            for (int i = 0; i < 1000; ++i)
                loggers.get("monitor").info("thread {} record {}", t, i);
        });
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(chain.writer->drain(std::chrono::seconds(30)));
    const auto text = file_text(dir.path() / "quillmark.2024-01-31.log");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4000);
    EXPECT_NE(text.find(" INFO thread 3 record 999\n"), std::string::npos);
    EXPECT_EQ(chain.writer->dropped(), 0u);
}

TEST(LoggerSet, LevelsComeFromTheFilterWhenMadeAndWhenItChanges) {
    qm::testing::TempDir dir;
    Chain chain(dir.path(), at("2024-01-31T08:00:00Z"));
    LoggerSet loggers(chain.sink); // no directive yet: everything off
    loggers.get("http").error("before the filter");
    loggers.set_filter(LogFilter::defaults());
    loggers.get("http").info("http info, filtered");
    loggers.get("http").warn("http warn");
    loggers.get("api").debug("api debug, filtered");
    loggers.get("api").info("api info");
    loggers.set_filter(*LogFilter::parse("debug"));
    loggers.get("http").debug("http debug");
    ASSERT_TRUE(chain.writer->drain(std::chrono::seconds(5)));
    EXPECT_EQ(file_text(dir.path() / "quillmark.2024-01-31.log"),
              "2024-01-31T08:00:00.000000Z  WARN http warn\n"
              "2024-01-31T08:00:00.000000Z  INFO api info\n"
              "2024-01-31T08:00:00.000000Z DEBUG http debug\n");
}

} // namespace
} // namespace qm
