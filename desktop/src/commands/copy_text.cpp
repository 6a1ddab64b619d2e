// copy_text: one of seven texts about the keys, onto the clipboard.
#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "commands/bodies.hpp"
#include "platform/clipboard.hpp"
#include "state/app_state.hpp"

namespace qm::commands {
namespace {

// Of the seven kinds, the first three need a key with a local port, Key needs the cached key, and
// Upstream needs the current IP. The last two cover every key.
enum class CopyKind { Local, LocalHttp, LocalSocks, Key, Upstream, AllKeys, AllPorts };

// The wire names are matched exactly and case-sensitively. They must stay in step with the list in
// the unknown-variant message below.
constexpr std::array<std::pair<std::string_view, CopyKind>, 7> kKinds = {{
    {"local", CopyKind::Local},
    {"localHttp", CopyKind::LocalHttp},
    {"localSocks", CopyKind::LocalSocks},
    {"key", CopyKind::Key},
    {"upstream", CopyKind::Upstream},
    {"allKeys", CopyKind::AllKeys},
    {"allPorts", CopyKind::AllPorts},
}};

// This is the converter for Args::required. A non-string gets the generic type text, and an
// unknown string gets a text naming every accepted spelling. Either one is wrapped as the
// invalid-arguments text for `kind`.
Result<CopyKind, std::string> to_copy_kind(const Json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a copy kind"));
    const auto& name = value.get_ref<const std::string&>();
    for (auto [kind_name, kind] : kKinds)
        if (name == kind_name) return kind;
    return std::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `local`, `localHttp`, `localSocks`, `key`, "
        "`upstream`, `allKeys`, `allPorts`",
        name));
}

// The lines are joined with "\n" and no trailing newline, so a single line comes back unchanged.
std::string join_lines(const std::vector<std::string>& lines) {
    return fmt::format("{}", fmt::join(lines, "\n"));
}

// The line of every running key, in port order (then key id).
std::vector<std::string> all_port_lines(AppState& state) {
    // The pairs sort by port first, then by id. For example, (8002, 5), (8001, 9), (8001, 3) give
    // ids 3, 9, 5.
    std::vector<std::pair<std::uint16_t, std::int64_t>> ports;
    {
        // The running lock is released at the end of this block, before sorting and before
        // port_lines runs.
        auto running = state.lock_running();
        for (const auto& [id, key] : *running)
            ports.emplace_back(key.forwarder.port(), id);
    }
    std::ranges::sort(ports);
    std::vector<std::int64_t> ids;
    for (auto [port, id] : ports)
        ids.push_back(id);
    return state.port_lines(ids);
}

Result<std::string, AppError> text_of(AppState& state, CopyKind kind,
                                      std::optional<std::int64_t> key_id) {
    // The row is looked up only when a key id is given, so without one the local and Upstream
    // kinds fail. With duplicate ids in the views, the last one wins.
    std::optional<KeyView> row;
    if (key_id)
        for (auto& view : state.key_views())
            if (view.id == *key_id) row = std::move(view);
    switch (kind) {
    case CopyKind::Local:
    case CopyKind::LocalHttp:
    case CopyKind::LocalSocks: {
        if (!row || !row->port)
            return std::unexpected(AppError("notConnected", "Key chưa có cổng local."));
        const char* scheme = kind == CopyKind::Local       ? ""
                             : kind == CopyKind::LocalHttp ? "http://"
                                                           : "socks5://";
        return fmt::format("{}127.0.0.1:{}", scheme, *row->port);
    }
    case CopyKind::Key: {
        // Key reads the cached key, not the view row, so it works for a key that has no port.
        auto key = key_id ? state.cached_key(*key_id) : std::nullopt;
        if (!key) return std::unexpected(AppError("notFound", "Không tìm thấy key."));
        return key->proxy_key;
    }
    case CopyKind::Upstream:
        if (!row || !row->current_ip) return std::unexpected(AppError("noIp", "Key chưa có IP."));
        return *row->current_ip;
    case CopyKind::AllKeys: {
        std::vector<std::string> lines;
        for (const auto& key : *state.lock_keys())
            lines.push_back(key.proxy_key);
        if (lines.empty()) return std::unexpected(AppError("empty", "Chưa có key nào."));
        return join_lines(lines);
    }
    case CopyKind::AllPorts: {
        auto lines = all_port_lines(state);
        if (lines.empty())
            return std::unexpected(
                AppError("empty", "Chưa có key nào được gán cổng. Hãy kết nối key trước."));
        return join_lines(lines);
    }
    }
    // This is reached only if kind holds a value outside the enum; every listed kind returns
    // inside the switch.
    return std::unexpected(AppError("notFound", "Không tìm thấy key."));
}

} // namespace

Outcome copy_text(Call& call) {
    // The arguments are read in table order, so a bad `kind` is reported before any problem with
    // `keyId`.
    auto kind = call.args.required<CopyKind>("kind", to_copy_kind);
    if (!kind) return bridge_error(kind.error());
    auto key_id = call.args.optional_integer("keyId");
    if (!key_id) return bridge_error(key_id.error());
    // The optional is passed on as it is; an absent or null keyId gives none.
    auto text = text_of(*call.state, *kind, *key_id);
    if (!text) return std::unexpected(CommandError(text.error()));
    // A clipboard failure becomes a "clipboard" AppError carrying the platform's text; success
    // answers with JSON null.
    if (auto written = call.services->clipboard->write_text(*text); !written)
        return app_error("clipboard", written.error());
    return OrderedJson(nullptr);
}

} // namespace qm::commands
