/*
 * Reads and writes the settings record as JSON. Parsing first refuses a byte-order mark, a NUL
 * byte or invalid UTF-8. It then builds the document through a SAX builder that flags names
 * repeated where the record reads them. Last, it applies each top-level member onto the defaults,
 * through readers that refuse a wrong type or an out-of-range number. Loading falls back to the
 * defaults when the file cannot be read or does not parse, and keeps a copy of unparsable contents
 * beside it. Saving writes the members in a fixed order, and the last helpers look up per-key
 * entries and split the bypass text into the direct list.
 */
#include "state/settings.hpp"

#include <algorithm>
#include <limits>

#include "state/state_log.hpp"

#include "forwarder/direct_list.hpp"
#include "util/ascii.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace qm {
namespace {

constexpr const char* kFileName = "settings.json";

// Builds the document from nlohmann's SAX events, noting what its DOM parser would let pass
// silently: a member named twice where the settings read it.
class StrictBuilder {
public:
    // Set by the first value placed while no container is open; for a complete document that is
    // the outermost value, which parse then requires to be an object.
    Json root;
    // Set for a name repeated in the top-level object or in the objects under ports or autoRotate;
    // repeats deeper down pass, since nothing reads them.
    bool repeated_member = false;

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(Json::number_integer_t v) { return put(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
    // Kept as a float, which no integer setting accepts (21001.0, 1e3, 2^64 and beyond).
    bool number_float(Json::number_float_t v, const std::string&) { return put(v); }
    bool string(std::string& v) { return put(std::move(v)); }
    // JSON text has no binary values; returning false makes the parse fail.
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // A stack size of 1 means the parser is inside the top-level object, and 2 means one object
    // deeper under the member named by top_key_. For example, {"ports":{"5":1,"5":2}} sets
    // repeated_member at the second "5", because place has already stored the first one.
    bool key(std::string& name) {
        const Json& object = *stack_.back();
        const bool read_here =
            stack_.size() == 1 ||
            (stack_.size() == 2 && (top_key_ == "ports" || top_key_ == "autoRotate"));
        if (read_here && object.contains(name)) repeated_member = true;
        if (stack_.size() == 1) top_key_ = name;
        key_ = std::move(name);
        return true;
    }
    // Returning false makes sax_parse report failure through its result.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

private:
    // Puts a value where the parser stands: as root when nothing is open, appended to an open
    // array, or under the last key of an open object. Its address is returned so open can push it.
    // An array grows only after its earlier children were closed and popped.
    Json* place(Json value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // A repeated name overwrites the earlier value here; key has already flagged the repeats
        // that matter.
        Json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    bool put(Json value) {
        place(std::move(value));
        return true;
    }
    bool open(Json container) {
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    // Open containers, innermost last; it is empty before the first value and after the last
    // close.
    std::vector<Json*> stack_;
    std::string key_;
    // Name of the latest top-level member, which key uses to tell which nested object it is in.
    std::string top_key_;
};

// Accepts only integer JSON numbers from 0 to max; floats, negatives and other types fail. For
// example, portStart 70000 exceeds 65535, so the whole file counts as malformed.
template <class T> bool read_unsigned(const Json& v, T& out, std::uint64_t max) {
    if (!v.is_number_unsigned() && !v.is_number_integer()) return false;
    // An unsigned number also reports is_number_integer, so only the signed kind is checked for a
    // negative value.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        if (v.get<std::int64_t>() < 0) return false;
    }
    const auto n = v.get<std::uint64_t>();
    if (n > max) return false;
    out = static_cast<T>(n);
    return true;
}

// A null clears the id. Unsigned values above the int64 range fail, and signed ones, negatives
// included, are taken as they are.
bool read_key_id(const Json& v, std::optional<std::int64_t>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(n);
        return true;
    }
    if (v.is_number_integer()) {
        out = v.get<std::int64_t>();
        return true;
    }
    return false;
}

bool read_text(const Json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

bool read_flag(const Json& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}

// Collects into a local vector so that a failure leaves out unchanged; any item that is not a
// string fails the whole array.
bool read_texts(const Json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return false;
    std::vector<std::string> texts;
    for (const auto& item : v) {
        if (!item.is_string()) return false;
        texts.push_back(item.get<std::string>());
    }
    out = std::move(texts);
    return true;
}

// Names are kept exactly as written, and each value must pass read_unsigned with max: ports allow
// at most 65535, while autoRotate allows any uint64.
template <class T> bool read_map(const Json& v, std::map<std::string, T>& out, std::uint64_t max) {
    if (!v.is_object()) return false;
    std::map<std::string, T> values;
    for (const auto& [name, item] : v.items()) {
        T n{};
        if (!read_unsigned(item, n, max)) return false;
        values.emplace(name, n);
    }
    out = std::move(values);
    return true;
}

// Returns false only when a known member has the wrong type or range; parse then rejects the whole
// file.
bool read_member(Settings& s, const std::string& name, const Json& v) {
    if (name == "theme") return read_text(v, s.theme);
    if (name == "portStart") return read_unsigned(v, s.port_start, 65535);
    if (name == "bypass") return read_texts(v, s.bypass);
    if (name == "autostart") return read_flag(v, s.autostart);
    if (name == "startMinimized") return read_flag(v, s.start_minimized);
    if (name == "closeToTray") return read_flag(v, s.close_to_tray);
    if (name == "notifyExpiry") return read_flag(v, s.notify_expiry);
    if (name == "autoChangeOnDead") return read_flag(v, s.auto_change_on_dead);
    if (name == "disableProxyOnError") return read_flag(v, s.disable_proxy_on_error);
    if (name == "systemProxyOnConnect") return read_flag(v, s.system_proxy_on_connect);
    if (name == "reconnectOnStart") return read_flag(v, s.reconnect_on_start);
    if (name == "apiBase") return read_text(v, s.api_base);
    if (name == "lastKeyId") return read_key_id(v, s.last_key_id);
    if (name == "ports") return read_map(v, s.ports, 65535);
    if (name == "autoRotate")
        return read_map(v, s.auto_rotate, std::numeric_limits<std::uint64_t>::max());
    if (name == "systemProxyKey") return read_key_id(v, s.system_proxy_key);
    if (name == "localApiEnabled") return read_flag(v, s.local_api_enabled);
    if (name == "localApiPort") return read_unsigned(v, s.local_api_port, 65535);
    if (name == "localApiAllowPurchase") return read_flag(v, s.local_api_allow_purchase);
    return true; // not a setting: skipped whatever it holds
}

// An absent id is written as null, which read_key_id reads back as absent.
OrderedJson key_id_json(const std::optional<std::int64_t>& id) {
    return id ? OrderedJson(*id) : OrderedJson(nullptr);
}

template <class T> OrderedJson map_json(const std::map<std::string, T>& map) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [name, value] : map) // std::map: already in byte order of the names
        out[name] = value;
    return out;
}

} // namespace

// Computed in unsigned so that start + 999 cannot wrap in 16 bits: start 21001 gives 21001..22000,
// and start 65000 gives 65000..65535.
KeyPortRange key_port_range(std::uint16_t start) {
    const unsigned last = std::min<unsigned>(start + 999u, 65535u);
    return {start, static_cast<std::uint16_t>(last)};
}

// port_for and auto_rotate_for look names up by this text, so id 42 matches only the name "42".
std::string key_id_text(std::int64_t id) {
    return std::to_string(id);
}

// parse starts from this record, so a member absent from the file keeps the value set here or by
// its initialiser.
Settings Settings::defaults() {
    Settings s;
    s.bypass = built_in_direct_list();
    s.api_base = kDefaultApiBase;
    return s;
}

std::optional<Settings> Settings::parse(std::string_view bytes) {
    // nlohmann skips a byte-order mark silently; for this file it is not white space.
    if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // nlohmann ends the text at a NUL byte; what followed would be lost at the next save.
    if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
    if (!utf8_valid(bytes)) return std::nullopt;
    StrictBuilder builder;
    bool parsed = false;
    try {
        // strict is true, so text after the document fails; the last argument is false, so
        // comments are refused.
        parsed = Json::sax_parse(bytes, &builder, Json::input_format_t::json, true, false);
    } catch (const std::exception&) {
        parsed = false;
    }
    // The root must be an object: a top-level array or number that parsed is still malformed.
    if (!parsed || builder.repeated_member || !builder.root.is_object()) return std::nullopt;
    Settings s = defaults();
    // Members are applied in document order; the first bad one rejects the record.
    for (const auto& [name, value] : builder.root.items())
        if (!read_member(s, name, value)) return std::nullopt;
    return s;
}

// A file that cannot be read gives the defaults with no copy; only contents that fail parse are
// copied to .bad.
Settings Settings::load(const std::filesystem::path& data_dir) {
    const auto path = data_dir / kFileName;
    auto bytes = read_file(path);
    if (!bytes) return defaults();
    if (auto parsed = parse(*bytes)) return std::move(*parsed);
    auto bad = path;
    bad += ".bad";
    // A failed copy is only logged, and load still returns the defaults.
    if (auto kept = write_file_atomic(bad, *bytes); kept) {
        state_log().warn("settings.json is malformed; using the defaults, the file is kept as {}",
                         bad.string());
    } else {
        state_log().warn(
            "settings.json is malformed; using the defaults (keeping a copy failed: {})",
            kept.error().message);
    }
    return defaults();
}

std::string Settings::to_file_text() const {
    // OrderedJson keeps insertion order, so the members come out in the order assigned below;
    // parse accepts them in any order.
    OrderedJson out = OrderedJson::object();
    out["theme"] = theme;
    out["portStart"] = port_start;
    out["bypass"] = bypass;
    out["autostart"] = autostart;
    out["startMinimized"] = start_minimized;
    out["closeToTray"] = close_to_tray;
    out["notifyExpiry"] = notify_expiry;
    out["autoChangeOnDead"] = auto_change_on_dead;
    out["disableProxyOnError"] = disable_proxy_on_error;
    out["systemProxyOnConnect"] = system_proxy_on_connect;
    out["reconnectOnStart"] = reconnect_on_start;
    out["apiBase"] = api_base;
    out["lastKeyId"] = key_id_json(last_key_id);
    out["ports"] = map_json(ports);
    out["autoRotate"] = map_json(auto_rotate);
    out["systemProxyKey"] = key_id_json(system_proxy_key);
    out["localApiEnabled"] = local_api_enabled;
    out["localApiPort"] = local_api_port;
    out["localApiAllowPurchase"] = local_api_allow_purchase;
    return dump_json_pretty(out);
}

Result<void, Failure> Settings::save(const std::filesystem::path& data_dir) const {
    // The folder is made first, and its failure is returned without writing the file.
    if (auto made = create_private_dir(data_dir); !made) return made;
    return write_file_atomic(data_dir / kFileName, to_file_text());
}

std::optional<std::uint16_t> Settings::port_for(std::int64_t key_id) const {
    auto it = ports.find(key_id_text(key_id));
    if (it == ports.end()) return std::nullopt;
    return it->second;
}

std::optional<std::uint64_t> Settings::auto_rotate_for(std::int64_t key_id) const {
    auto it = auto_rotate.find(key_id_text(key_id));
    if (it == auto_rotate.end()) return std::nullopt;
    return it->second;
}

// The loop runs start up to size inclusive, so the piece after the last separator is also taken.
// Example: "A.com; b.com,,a.com" yields "a.com" and "b.com", because the empty pieces and the
// lowered repeat are dropped.
std::vector<std::string> parse_bypass(const std::vector<std::string>& bypass) {
    auto is_separator = [](char c) {
        return c == ';' || c == ',' || c == '\r' || c == '\n' || c == ' ' || c == '\t';
    };
    std::vector<std::string> out;
    for (const auto& entry : bypass) {
        std::size_t start = 0;
        while (start <= entry.size()) {
            std::size_t end = start;
            while (end < entry.size() && !is_separator(entry[end]))
                ++end;
            // ASCII blanks are already separators; the trim removes other Unicode white space
            // around a piece.
            std::string piece(utf8_trim(std::string_view(entry).substr(start, end - start)));
            std::ranges::transform(piece, piece.begin(), ascii_lower);
            // Repeats are checked after lowering, so names differing only in ASCII case collapse
            // into one.
            if (!piece.empty() && std::ranges::find(out, piece) == out.end())
                out.push_back(std::move(piece));
            start = end + 1;
        }
    }
    return out;
}

} // namespace qm
