#include <gtest/gtest.h>

#include "logging/log_filter.hpp"

namespace qm {
namespace {

namespace L = spdlog::level;
using L::level_enum;

struct FilterCase {
    const char* name;
    std::optional<std::string_view> env;
    // target -> level it gets
    std::vector<std::pair<std::string_view, level_enum>> expected;
};

class FilterFromEnv : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterFromEnv, GivesEachTargetItsLevel) {
    const auto filter = LogFilter::from_env(GetParam().env);
    for (auto [target, level] : GetParam().expected)
        EXPECT_EQ(filter.level_for(target), level) << "target " << target;
}

const std::vector<std::pair<std::string_view, level_enum>> kDefaultLevels = {
    {"api", L::info},
    {"http", L::warn},
    {"localapi::http", L::warn},
    {"localapi", L::info},
    {"state", L::info}};

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterFromEnv,
    ::testing::Values(
        FilterCase{"unset", std::nullopt, kDefaultLevels},
        FilterCase{"bare_debug_reaches_the_http_transports",
                   "debug",
                   {{"api", L::debug}, {"http", L::debug}, {"localapi::http", L::debug}}},
        FilterCase{
            "any_case_and_blanks", " WARN , api=Debug ", {{"api", L::debug}, {"state", L::warn}}},
        FilterCase{"longest_prefix_wins",
                   "info,localapi=error,localapi::http=trace,local=off",
                   {{"localapi::http", L::trace},
                    {"localapi::server", L::err},
                    {"locale", L::off},
                    {"api", L::info}}},
        FilterCase{
            "prefix_not_whole_word", "info,api=off", {{"apiary", L::off}, {"state", L::info}}},
        FilterCase{"target_without_level_default_off",
                   "api=debug",
                   {{"api", L::debug}, {"state", L::off}}},
        FilterCase{"trailing_comma_skipped", "error,", {{"api", L::err}}},
        FilterCase{"unknown_level_gives_default", "verbose", kDefaultLevels},
        FilterCase{"one_bad_directive_spoils_all", "debug,api=loud", kDefaultLevels},
        FilterCase{"empty_target", "=debug", kDefaultLevels},
        FilterCase{"blank_in_target", "my api=debug", kDefaultLevels},
        FilterCase{"two_equals", "api=debug=x", kDefaultLevels},
        FilterCase{"empty_value", "", kDefaultLevels},
        FilterCase{"invalid_utf8", "debug\xff", kDefaultLevels}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qm
