// GET /v1/ports: the open ports, by port, as JSON records or as proxy address lines.
#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>

// g++ 12 pairs Asio's coroutine frame allocator with the wrong delete when it inlines the
// frame's destruction; the pairing is right at run time (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "localapi/request_reading.hpp"
#include "localapi/routes.hpp"
#include "util/ascii.hpp"

namespace qm::localapi {

namespace {

// Shared message for every INVALID_ID refusal of the ids query value.
constexpr std::string_view kBadIds = "ids phải là danh sách số, cách nhau bởi dấu phẩy.";

// Nothing: no filter. A set of ids (any value; unknown ones match nothing).
Result<std::optional<std::unordered_set<std::int64_t>>, LocalApiError> parse_id_filter(std::string_view value) {
    // A blank value means no filter at all, unlike a set of unknown ids, which matches nothing.
    // Example: " 3, +5,-2 " gives {3, 5, -2}, while "3,,5" and "3," each hold an empty piece and
    // are refused.
    value = trim_ascii(value);
    if (value.empty()) return std::optional<std::unordered_set<std::int64_t>>{};
    std::unordered_set<std::int64_t> ids;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = value.find(',', start);
        std::string_view piece = trim_ascii(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        std::string_view digits = piece;
        // The sign is dropped only for the digit check. A '+' is then removed from `piece` before
        // from_chars, which does not accept it, while a '-' is kept for the parse.
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return unexpected(LocalApiError::make(400, "INVALID_ID", kBadIds));
        if (piece.front() == '+') piece.remove_prefix(1);
        std::int64_t id = 0;
        // A value beyond the int64 range makes from_chars fail, which gives INVALID_ID rather than
        // a wrapped id.
        auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
        if (ec != std::errc() || ptr != piece.data() + piece.size())
            return unexpected(LocalApiError::make(400, "INVALID_ID", kBadIds));
        ids.insert(id);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return std::optional(std::move(ids));
}

struct PortLine {
    std::int64_t id;
    std::uint16_t port;
    std::optional<std::string> note;
};

} // namespace

// Only format, scheme and ids are accepted as names. If a name comes through more than once, the
// loop keeps the later value.
awaitable<Response> list_ports(const ServerState& state, RouteRequest& request) {
    static constexpr std::array<std::string_view, 3> kNames{"format", "scheme", "ids"};
    auto pairs = read_query_pairs(request.query, kNames);
    if (!pairs) co_return std::move(pairs.error()).into_response();
    std::optional<std::string> format;
    std::optional<std::string> scheme;
    std::optional<std::unordered_set<std::int64_t>> filter;
    for (auto& [name, value] : *pairs) {
        if (name == "format") format = std::move(value);
        else if (name == "scheme") scheme = std::move(value);
        else {
            auto ids = parse_id_filter(value);
            if (!ids) co_return std::move(ids.error()).into_response();
            filter = std::move(*ids);
        }
    }

    // Reads keys without a refresh. Only running keys that have a port become lines, and the ids
    // filter, if given, narrows them further.
    auto keys = co_await state.backend->list_keys(false);
    if (!keys) co_return std::move(keys.error()).into_response();
    std::vector<PortLine> lines;
    for (const auto& key : *keys) {
        if (!key.running || !key.port) continue;
        if (filter && !filter->contains(key.id)) continue;
        lines.push_back({key.id, *key.port, key.note});
    }
    // Lines are ordered by port, and stable_sort keeps the backend's order among lines with equal
    // ports.
    std::stable_sort(lines.begin(), lines.end(), [](const PortLine& a, const PortLine& b) { return a.port < b.port; });

    // No format, or exactly "json", gives JSON records, and scheme is ignored there. The format
    // comparisons are case-sensitive.
    if (!format || *format == "json") {
        OrderedJson out = OrderedJson::array();
        for (const auto& line : lines) {
            OrderedJson row = OrderedJson::object();
            row["id"] = line.id;
            row["port"] = line.port;
            row["note"] = line.note ? OrderedJson(*line.note) : OrderedJson(nullptr);
            row["httpProxy"] = fmt::format("http://127.0.0.1:{}", line.port);
            row["socks5Proxy"] = fmt::format("socks5://127.0.0.1:{}", line.port);
            out.push_back(std::move(row));
        }
        co_return json_response(out);
    }
    // Only "txt" and "text" select the line form. The keys were already read when this check runs.
    if (*format != "txt" && *format != "text")
        co_return LocalApiError::make(400, "INVALID_QUERY", "format phải là json hoặc txt.").into_response();
    std::string text;
    for (const auto& line : lines) {
        // scheme defaults to hostport. It is checked as each line is written, so the INVALID_QUERY
        // for scheme can only come back when there is at least one line.
        const std::string_view s = scheme ? std::string_view(*scheme) : "hostport";
        if (s == "hostport") text += fmt::format("127.0.0.1:{}\n", line.port);
        else if (s == "http") text += fmt::format("http://127.0.0.1:{}\n", line.port);
        else if (s == "socks5") text += fmt::format("socks5://127.0.0.1:{}\n", line.port);
        else co_return LocalApiError::make(400, "INVALID_QUERY", "scheme phải là hostport, http hoặc socks5.").into_response();
    }
    co_return text_response(std::move(text), "text/plain; charset=utf-8");
}

} // namespace qm::localapi
