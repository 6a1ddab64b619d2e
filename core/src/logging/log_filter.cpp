/*
 * Parses the QUILLMARK_LOG syntax into prefix/level directives and answers which level applies to
 * a logger target. parse splits on commas, trims each piece, and refuses the whole text on any bad
 * level or target. from_env falls back to the defaults for an unset, non-UTF-8 or unparsable
 * value. level_for picks the directive with the longest matching prefix.
 */
#include "logging/log_filter.hpp"

#include <algorithm>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace qm {
namespace {

// These are the characters a target prefix may use: ASCII letters, digits, '_', ':', '.' and '-'.
bool is_target_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '.' || c == '-';
}

} // namespace

std::optional<spdlog::level::level_enum> parse_log_level(std::string_view text) {
    using namespace spdlog::level;
    constexpr std::pair<std::string_view, level_enum> kLevels[] = {
        {"trace", trace}, {"debug", debug}, {"info", info},
        {"warn", warn},   {"error", err},   {"off", off},
    };
    for (auto [name, level] : kLevels)
        if (equals_ignoring_ascii_case(text, name)) return level;
    return std::nullopt;
}

LogFilter LogFilter::defaults() {
    LogFilter filter;
    // The empty prefix matches every target, which makes info the base level; "http" and
    // "localapi::http" are raised to warn.
    filter.directives_ = {{"", spdlog::level::info},
                          {"http", spdlog::level::warn},
                          {"localapi::http", spdlog::level::warn}};
    return filter;
}

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
    LogFilter filter;
    while (true) {
        auto comma = text.find(',');
        auto part = trim_ascii(text.substr(0, comma));
        // Empty pieces ("info,", ",,") say nothing and are skipped.
        if (!part.empty()) {
            auto equals = part.find('=');
            std::string_view prefix;
            std::string_view level_text = part;
            // A piece without '=' is a bare level with an empty prefix, so "debug,api=warn" gives
            // {"", debug} and {"api", warn}.
            if (equals != std::string_view::npos) {
                prefix = trim_ascii(part.substr(0, equals));
                level_text = trim_ascii(part.substr(equals + 1));
                if (prefix.empty() || !std::ranges::all_of(prefix, is_target_char))
                    return std::nullopt;
            }
            auto level = parse_log_level(level_text);
            if (!level) return std::nullopt;
            filter.directives_.push_back({std::string(prefix), *level});
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // Text with only empty pieces, such as "" or ",,", is refused, which makes from_env use the
    // defaults.
    if (filter.directives_.empty()) return std::nullopt;
    return filter;
}

LogFilter LogFilter::from_env(std::optional<std::string_view> value) {
    if (!value || !utf8_valid(*value)) return defaults();
    if (auto parsed = parse(*value)) return std::move(*parsed);
    return defaults();
}

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_)
        if (target.starts_with(d.prefix) && (!best || d.prefix.size() >= best->prefix.size()))
            best = &d;
    return best ? best->level : spdlog::level::off;
}

} // namespace qm
