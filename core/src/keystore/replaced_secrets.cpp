#include "keystore/replaced_secrets.hpp"

#include <fmt/format.h>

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

} // namespace

ReplacedSecrets::ReplacedSecrets(std::filesystem::path file)
    : file_(std::move(file)) {
    if (file_.empty()) return;
    std::error_code error;
    if (!std::filesystem::exists(file_, error)) return;
    auto text = read_file(file_);
    Result<Json, Failure> json = fail("unreadable");
    if (text) json = parse_json(*text);
    // Unreadable, the file is kept as it is until the next add rewrites it: its names are lost to
    // this run, which the log says.
    if (!json || !json->is_object()) {
        logs().warn("the record of replaced keychain entries is unreadable and was ignored: {}",
                    file_.string());
        return;
    }
    for (const auto& [entry, list] : json->items()) {
        if (!list.is_array()) continue;
        for (const auto& digest : list)
            if (digest.is_string()) digests_[entry].insert(digest.get<std::string>());
    }
}

void ReplacedSecrets::add(std::string_view entry, std::string_view value) {
    std::lock_guard lk(mutex_);
    auto [it, added] = digests_[std::string(entry)].insert(digest_of(value));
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
    return it != digests_.end() && it->second.contains(digest_of(value));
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
