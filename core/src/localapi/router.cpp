/*
 * Matches request paths against route patterns that are split into segments once, at construction.
 * The router also finds a route's operation for a method and builds its Allow list. patterns_ runs
 * parallel to routes_ by index. match() requires equal segment counts, compares literals exactly,
 * lets {id} take any non-empty segment, and keeps the most literal of the matching routes.
 */
#include "localapi/router.hpp"

#include "localapi/request_reading.hpp"

namespace qm::localapi {

namespace {

// "/a/b/" gives ["a", "b", ""] and "/" gives [""]. A path without a leading slash gives nothing,
// which match() treats as no route.
std::vector<std::string_view> split_segments(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.empty() || path.front() != '/') return out;
    std::size_t start = 1;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

bool is_param(std::string_view segment) {
    // "{}" is too short to be a parameter, so it would be matched literally.
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

} // namespace

Router::Router(std::vector<Route> routes)
    : routes_(std::move(routes)) {
    for (const auto& route : routes_) {
        // The segments are views into route.path, so they stay valid as long as the path text
        // does; the table built in this module uses string literals.
        Pattern p{split_segments(route.path), {}};
        for (auto segment : p.segments)
            p.literal.push_back(!is_param(segment));
        patterns_.push_back(std::move(p));
    }
}

std::optional<Router::Match> Router::match(std::string_view path) const {
    const auto segments = split_segments(path);
    if (segments.empty()) return std::nullopt;
    const Route* best = nullptr;
    const std::vector<bool>* best_literal = nullptr;
    std::optional<std::string_view> best_id;
    for (std::size_t r = 0; r < routes_.size(); ++r) {
        const Pattern& pattern = patterns_[r];
        if (pattern.segments.size() != segments.size()) continue;
        std::optional<std::string_view> id;
        bool ok = true;
        for (std::size_t i = 0; i < segments.size() && ok; ++i) {
            if (pattern.literal[i]) {
                ok = pattern.segments[i] == segments[i];
            } else {
                // An empty segment cannot fill {id}, so "/v1/keys//start" matches no route.
                ok = !segments[i].empty();
                id = segments[i];
            }
        }
        if (!ok) continue;
        // Where two routes match, the one with a literal at the first segment where they differ
        // wins: the same choice as trying literals first and backtracking to {id}.
        if (!best || pattern.literal > *best_literal) {
            best = &routes_[r];
            best_literal = &pattern.literal;
            best_id = id;
        }
    }
    if (!best) return std::nullopt;
    Match m{best, std::nullopt};
    // Only the id is decoded, and with form false, so a '+' stays '+' while "%31" becomes "1".
    if (best_id) m.id = percent_decode(*best_id, false);
    return m;
}

const Operation* Router::find(const Route& route, http::verb method) {
    // HEAD is mapped to GET, so a route without GET has no operation for HEAD either.
    const http::verb wanted = method == http::verb::head ? http::verb::get : method;
    for (const auto& op : route.operations)
        if (op.method == wanted) return &op;
    return nullptr;
}

std::string Router::allow(const Route& route) {
    std::string out;
    for (const auto& op : route.operations) {
        if (!out.empty()) out += ',';
        out += http::to_string(op.method);
        // Example: the system-proxy route gives "GET,HEAD,PUT,DELETE".
        if (op.method == http::verb::get) out += ",HEAD";
    }
    return out;
}

} // namespace qm::localapi
