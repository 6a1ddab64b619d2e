#include "keystore/replaced_secrets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "keystore/keychain_store.hpp"
#include "logging/logging.hpp"
#include "util/file.hpp"
#include "util/json.hpp"
#include "util/sha256.hpp"

namespace qm {

namespace {

spdlog::logger& logs() {
    static spdlog::logger& logger = qm::logger("keystore");
    return logger;
}

std::string digest_of(std::string_view value) {
    std::string hex;
    for (const unsigned char byte : sha256_of(value))
        hex += fmt::format("{:02x}", byte);
    return hex;
}

// Stands in an entry's list for a value the run never saw: no digest is written this way.
constexpr std::string_view kWholeEntry = "*";
// Stands in an entry's list when the record could not be read: it may have named anything, so
// nothing is used, but nothing is known to be replaced either, and nothing is deleted for it.
constexpr std::string_view kUnreadable = "?";
// Before the digest of a value the client wrote after the entry was named (whole, by the digests
// of older values, or unreadable): that one is the person's own, though it be one of those named,
// as when the same user API key signs in again after a sign-out the keyring left unfinished. Set
// before the write, so that it holds though the write is never told done; one whose write never
// landed names a value nobody holds.
constexpr char kWrittenSince = '+';

std::string written_since(std::string_view digest) {
    return kWrittenSince + std::string(digest);
}

bool drop_written_since(std::set<std::string, std::less<>>& marks) {
    return std::erase_if(
               marks, [](const std::string& mark) { return mark.starts_with(kWrittenSince); }) > 0;
}

} // namespace

ReplacedSecrets::ReplacedSecrets(std::filesystem::path file)
    : file_(std::move(file)) {
    if (file_.empty()) return;
    std::error_code error;
    if (!std::filesystem::exists(file_, error) && !error) return;
    auto text = read_file(file_);
    Result<Json, Failure> json = fail("unreadable");
    if (text) json = parse_json(*text);
    const auto shaped = [](const Json& json) {
        if (!json.is_object()) return false;
        for (const auto& [entry, list] : json.items()) {
            if (!list.is_array()) return false;
            for (const auto& digest : list)
                if (!digest.is_string()) return false;
        }
        return true;
    };
    // Unreadable, it may have named anything: no entry is used, so that nothing signed out comes
    // back, and the next write replaces the damaged file. Nothing is deleted on its word.
    if (!json || !shaped(*json)) {
        logs().warn("the record of replaced keychain entries is unreadable: the stored session and "
                    "local API token are not used until the keychain holds new ones: {}",
                    file_.string());
        for (const auto entry : {kSessionEntryUser, kLocalApiTokenEntryUser})
            digests_[std::string(entry)].insert(std::string(kUnreadable));
        return;
    }
    for (const auto& [entry, list] : json->items())
        for (const auto& digest : list)
            digests_[entry].insert(digest.get<std::string>());
}

void ReplacedSecrets::add(std::string_view entry, std::string_view value) {
    std::lock_guard lk(mutex_);
    auto& marks = digests_[std::string(entry)];
    // What the client wrote since, whether its write landed or not, is taken back with it.
    const bool dropped = drop_written_since(marks);
    if (marks.insert(digest_of(value)).second || dropped) save_locked();
}

void ReplacedSecrets::add_unknown(std::string_view entry) {
    std::lock_guard lk(mutex_);
    auto& marks = digests_[std::string(entry)];
    const bool dropped = drop_written_since(marks);
    if (marks.insert(std::string(kWholeEntry)).second || dropped) save_locked();
}

void ReplacedSecrets::writing(std::string_view entry, std::string_view value) {
    std::lock_guard lk(mutex_);
    auto it = digests_.find(entry);
    // Nothing named: nothing the value could be taken for.
    if (it == digests_.end()) return;
    if (it->second.insert(written_since(digest_of(value))).second) save_locked();
}

void ReplacedSecrets::remove(std::string_view entry, std::string_view value) {
    std::lock_guard lk(mutex_);
    auto it = digests_.find(entry);
    const auto digest = digest_of(value);
    if (it == digests_.end() || !it->second.erase(digest)) return;
    // The value stays the entry's own: the whole-entry mark, if any, leaves it out again, as it
    // does the value of the write refused, which may yet land.
    if (it->second.contains(kWholeEntry)) it->second.insert(written_since(digest));
    if (it->second.empty()) digests_.erase(it);
    save_locked();
}

bool ReplacedSecrets::replaced_in(const Marks& marks, std::string_view value) {
    const auto digest = digest_of(value);
    return !marks.contains(written_since(digest)) &&
           (marks.contains(digest) || marks.contains(kWholeEntry));
}

bool ReplacedSecrets::names(std::string_view entry, std::string_view value) const {
    std::lock_guard lk(mutex_);
    auto it = digests_.find(entry);
    if (it == digests_.end()) return false;
    const auto& marks = it->second;
    return replaced_in(marks, value) ||
           (marks.contains(kUnreadable) && !marks.contains(written_since(digest_of(value))));
}

bool ReplacedSecrets::replaced(std::string_view entry, std::string_view value) const {
    std::lock_guard lk(mutex_);
    auto it = digests_.find(entry);
    return it != digests_.end() && replaced_in(it->second, value);
}

bool ReplacedSecrets::replaced_any(std::string_view entry) const {
    std::lock_guard lk(mutex_);
    auto it = digests_.find(entry);
    return it != digests_.end() && std::ranges::any_of(it->second, [](const std::string& mark) {
               return mark != kUnreadable && !mark.starts_with(kWrittenSince);
           });
}

void ReplacedSecrets::written(std::string_view entry, const std::optional<std::string>& current,
                              const std::vector<std::string>& others, bool others_unknown) {
    std::lock_guard lk(mutex_);
    auto it = digests_.find(entry);
    Marks marks;
    for (const auto& other : others)
        marks.insert(digest_of(other));
    // What the unread items hold may be anything replaced before, or older still.
    if (others_unknown) {
        if (it != digests_.end())
            for (const auto& mark : it->second)
                if (mark != kUnreadable && !mark.starts_with(kWrittenSince)) marks.insert(mark);
        marks.insert(std::string(kWholeEntry));
    }
    if (current && !marks.empty()) {
        const auto digest = digest_of(*current);
        marks.erase(digest);
        if (marks.contains(kWholeEntry)) marks.insert(written_since(digest));
    }
    if (it == digests_.end() ? marks.empty() : it->second == marks) return;
    if (marks.empty())
        digests_.erase(it);
    else
        digests_[std::string(entry)] = std::move(marks);
    save_locked();
}

void ReplacedSecrets::tidied(std::string_view entry, const std::vector<std::string>& held,
                             bool unknown) {
    std::lock_guard lk(mutex_);
    auto it = digests_.find(entry);
    // What the unread items hold may be any of the values named.
    if (it == digests_.end() || unknown) return;
    Marks marks;
    for (const auto& value : held)
        if (replaced_in(it->second, value)) marks.insert(digest_of(value));
    // The mark of an unreadable record stays until the client writes again, and what it wrote
    // meanwhile stays its own beside it.
    if (it->second.contains(kUnreadable)) {
        marks.insert(std::string(kUnreadable));
        std::ranges::copy_if(
            it->second, std::inserter(marks, marks.end()),
            [](const std::string& mark) { return mark.starts_with(kWrittenSince); });
    }
    if (it->second == marks) return;
    if (marks.empty())
        digests_.erase(it);
    else
        it->second = std::move(marks);
    save_locked();
}

void ReplacedSecrets::save_locked() {
    if (file_.empty()) return;
    Json json = Json::object();
    for (const auto& [entry, list] : digests_)
        json[entry] = Json(std::vector<std::string>(list.begin(), list.end()));
    if (auto written = write_file_atomic(file_, dump_json(json)); !written)
        logs().warn("the record of replaced keychain entries could not be written: {}",
                    written.error().message);
}

} // namespace qm
