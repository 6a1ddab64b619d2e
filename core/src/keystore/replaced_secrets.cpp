#include "keystore/replaced_secrets.hpp"

#include <fmt/format.h>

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
    // Unreadable, it may have named anything: every entry is taken as named as a whole, so that
    // nothing signed out comes back, and the next write replaces the damaged file.
    if (!json || !shaped(*json)) {
        logs().warn("the record of replaced keychain entries is unreadable: the stored session and "
                    "local API token are not used until the keychain holds new ones: {}",
                    file_.string());
        for (const auto entry : {kSessionEntryUser, kLocalApiTokenEntryUser})
            digests_[std::string(entry)].insert(std::string(kWholeEntry));
        return;
    }
    for (const auto& [entry, list] : json->items())
        for (const auto& digest : list)
            digests_[entry].insert(digest.get<std::string>());
}

void ReplacedSecrets::add(std::string_view entry, std::string_view value) {
    std::lock_guard lk(mutex_);
    auto [it, added] = digests_[std::string(entry)].insert(digest_of(value));
    if (added) save_locked();
}

void ReplacedSecrets::add_unknown(std::string_view entry) {
    std::lock_guard lk(mutex_);
    auto [it, added] = digests_[std::string(entry)].insert(std::string(kWholeEntry));
    if (added) save_locked();
}

void ReplacedSecrets::remove(std::string_view entry, std::string_view value) {
    std::lock_guard lk(mutex_);
    auto it = digests_.find(entry);
    if (it == digests_.end() || !it->second.erase(digest_of(value))) return;
    if (it->second.empty()) digests_.erase(it);
    save_locked();
}

bool ReplacedSecrets::names(std::string_view entry, std::string_view value) const {
    std::lock_guard lk(mutex_);
    auto it = digests_.find(entry);
    return it != digests_.end() &&
           (it->second.contains(kWholeEntry) || it->second.contains(digest_of(value)));
}

void ReplacedSecrets::settle(std::string_view entry) {
    std::lock_guard lk(mutex_);
    if (digests_.erase(std::string(entry))) save_locked();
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
