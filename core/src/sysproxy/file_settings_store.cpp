/*
 * Keeps named registry-style values in a JSON file, each stored as a type name and its bytes in
 * hex. open reads the whole file into a key object that answers get from that snapshot. The key's
 * set and remove go back to the store, which under its mutex rereads the file, applies the one
 * change and writes it back. put, values and value seed and inspect the file directly. fail_open
 * and fail_change make opening, or the nth change, fail on purpose, and notifications counts
 * notify_changed calls.
 */
#include "sysproxy/file_settings_store.hpp"

#include <cerrno>
#include <system_error>

#include "util/file.hpp"
#include "util/json.hpp"

namespace qm {
namespace {

using ValueMap = std::map<std::string, RegistryValue>;

// Type names as they appear in the file; load refuses a name not listed here, and save writes any
// unlisted type as binary.
constexpr std::pair<RegistryType, const char*> kTypeNames[] = {
    {RegistryType::String, "string"},
    {RegistryType::ExpandString, "expandString"},
    {RegistryType::Binary, "binary"},
    {RegistryType::Dword, "dword"},
    {RegistryType::DwordBigEndian, "dwordBigEndian"},
};

// Two lower-case digits per byte, high nibble first: byte 0x3A becomes "3a".
std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Only lower-case digits are accepted, matching to_hex; an odd length or any other character gives
// none. Thus "3a" yields byte 0x3A, while "3A" fails.
std::optional<std::string> from_hex(const std::string& hex) {
    if (hex.size() % 2) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

// A missing file is an ENOENT error here, not an empty map. Every entry must be an object with a
// string type and a string hex, and the first bad entry fails the whole load.
Result<ValueMap, SysProxyError> load(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::unexpected(io_error(path.string(), ENOENT));
    auto text = read_file(path);
    if (!text) return std::unexpected(SysProxyError::io(text.error().message));
    auto json = parse_json(*text);
    if (!json || !json->is_object())
        return std::unexpected(SysProxyError::io(path.string() + ": invalid data"));
    ValueMap values;
    for (const auto& [name, entry] : json->items()) {
        // value() gives a null default when a member is missing, so a missing type or hex counts
        // as invalid.
        if (!entry.is_object() || !entry.value("type", Json()).is_string() ||
            !entry.value("hex", Json()).is_string())
            return std::unexpected(SysProxyError::io(path.string() + ": invalid value " + name));
        RegistryValue v;
        auto type = entry["type"].get<std::string>();
        bool known = false;
        for (auto [t, n] : kTypeNames)
            if (type == n) v.type = t, known = true;
        auto data = from_hex(entry["hex"].get<std::string>());
        if (!known || !data)
            return std::unexpected(SysProxyError::io(path.string() + ": invalid value " + name));
        v.data = *data;
        values.emplace(name, std::move(v));
    }
    return values;
}

// Names come out in map order, and the text ends with a newline.
Result<void, SysProxyError> save(const std::filesystem::path& path, const ValueMap& values) {
    OrderedJson json = OrderedJson::object();
    for (const auto& [name, v] : values) {
        const char* type = "binary";
        for (auto [t, n] : kTypeNames)
            if (t == v.type) type = n;
        json[name] = {{"type", type}, {"hex", to_hex(v.data)}};
    }
    auto written = write_file_atomic(path, json.dump(2) + "\n");
    if (!written) return std::unexpected(SysProxyError::io(written.error().message));
    return {};
}

} // namespace

class FileSettingsKey final : public InternetSettingsKey {
public:
    FileSettingsKey(FileSettingsStore& store, ValueMap values)
        : store_(store)
        , values_(std::move(values)) {}

    // Answers from the values read at open, so a set or remove made through this same key is not
    // seen by a later get on it.
    std::optional<RegistryValue> get(std::string_view name) override {
        auto it = values_.find(std::string(name));
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    // The store rereads the file for each change, so changes made by others since open are kept.
    Result<void, SysProxyError> set(std::string_view name, const RegistryValue& value) override {
        return store_.change(std::string(name), &value);
    }
    Result<void, SysProxyError> remove(std::string_view name) override {
        return store_.change(std::string(name), nullptr);
    }

private:
    // The store must outlive every key it opened.
    FileSettingsStore& store_;
    ValueMap values_; // as read when opened
};

FileSettingsStore::FileSettingsStore(std::filesystem::path path)
    : path_(std::move(path)) {}

Result<std::unique_ptr<InternetSettingsKey>, SysProxyError> FileSettingsStore::open() {
    std::lock_guard lock(mutex_);
    // While fail_open is set, every open fails before the file is touched.
    if (fail_open_) return std::unexpected(SysProxyError::io("Access is denied. (injected)"));
    auto values = load(path_);
    if (!values) return std::unexpected(values.error());
    return std::make_unique<FileSettingsKey>(*this, std::move(*values));
}

Result<void, SysProxyError> FileSettingsStore::change(const std::string& name,
                                                      const RegistryValue* value) {
    std::lock_guard lock(mutex_);
    // Each change decrements the countdown, and the call that brings it to zero fails without
    // writing. When sticky, the count goes back to 1, so every later change fails too. Example:
    // nth 2 lets one change through and fails the second; nth 0 disables this.
    if (fail_countdown_ > 0 && --fail_countdown_ == 0) {
        if (fail_sticky_) fail_countdown_ = 1;
        return std::unexpected(SysProxyError::io("write of " + name + " failed (injected)"));
    }
    auto values = load(path_);
    if (!values) return std::unexpected(values.error());
    // Removing a name the file lacks succeeds without writing.
    if (value)
        (*values)[name] = *value;
    else if (values->erase(name) == 0)
        return {};
    return save(path_, *values);
}

void FileSettingsStore::notify_changed() {
    std::lock_guard lock(mutex_);
    ++notifications_;
}

// Unlike change, a missing file starts out empty here rather than failing, and no injected failure
// applies.
Result<void, SysProxyError> FileSettingsStore::put(const std::string& name,
                                                   const RegistryValue& value) {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    ValueMap values;
    if (std::filesystem::exists(path_, ec)) {
        auto loaded = load(path_);
        if (!loaded) return std::unexpected(loaded.error());
        values = std::move(*loaded);
    }
    values[name] = value;
    return save(path_, values);
}

Result<std::map<std::string, RegistryValue>, SysProxyError> FileSettingsStore::values() const {
    std::lock_guard lock(mutex_);
    return load(path_);
}

// Any load failure, a missing file included, reads as no value.
std::optional<RegistryValue> FileSettingsStore::value(const std::string& name) const {
    auto all = values();
    if (!all) return std::nullopt;
    auto it = all->find(name);
    if (it == all->end()) return std::nullopt;
    return it->second;
}

void FileSettingsStore::fail_open(bool fail) {
    std::lock_guard lock(mutex_);
    fail_open_ = fail;
}

void FileSettingsStore::fail_change(int nth, bool and_later) {
    std::lock_guard lock(mutex_);
    fail_countdown_ = nth;
    fail_sticky_ = and_later;
}

int FileSettingsStore::notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

} // namespace qm
