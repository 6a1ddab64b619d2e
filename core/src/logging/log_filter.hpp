#pragma once
// Which records pass, by target and level, as read from QUILLMARK_LOG: comma-separated
// directives, each a level ("debug") or a target prefix with a level ("api=warn").
#include <optional>
#include <spdlog/common.h>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class LogFilter {
public:
    struct Directive {
        std::string prefix; // empty: every target
        spdlog::level::level_enum level;
    };

    // info for everything; warn for our two HTTP transports.
    static LogFilter defaults();
    // The filter of the variable's value: none (unset), invalid UTF-8 or any invalid directive
    // gives the default.
    static LogFilter from_env(std::optional<std::string_view> value);
    // Nothing when any directive is invalid.
    static std::optional<LogFilter> parse(std::string_view text);

    // The directive with the longest prefix of `target` decides; none at all means off.
    spdlog::level::level_enum level_for(std::string_view target) const;

    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;
};

// "trace", "debug", "info", "warn", "error", "off" in any case.
std::optional<spdlog::level::level_enum> parse_log_level(std::string_view text);

} // namespace qm
