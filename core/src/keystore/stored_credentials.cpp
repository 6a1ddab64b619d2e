/*
 * Turns credentials into the compact JSON text kept in the keychain and reads that text back. The
 * writer puts kind first, then the kind's own fields. The reader parses without exceptions, counts
 * each top-level member name as it goes, and accepts a field only if it is a string seen exactly
 * once.
 */
#include "keystore/stored_credentials.hpp"

#include <map>
#include <set>

#include "util/json.hpp"

namespace qm {

std::string StoredCredentials::to_stored_text() const {
    OrderedJson out = OrderedJson::object();
    if (const auto* s = session()) {
        out["kind"] = "session";
        out["accessToken"] = s->access_token;
        out["refreshToken"] = s->refresh_token;
    } else {
        out["kind"] = "apiKey";
        out["apiKey"] = api_key()->api_key;
    }
    return dump_json(out);
}

std::optional<StoredCredentials> StoredCredentials::from_stored_text(std::string_view text) {
    // Top-level members are counted while parsing, since a parsed object keeps only one of
    // each name and a repeated member must make the entry unusable.
    std::map<std::string, int> seen;
    Json::parser_callback_t count = [&seen](int depth, Json::parse_event_t event, Json& parsed) {
        // Depth 1 covers only the top object's keys, so names inside nested values are not
        // counted.
        if (depth == 1 && event == Json::parse_event_t::key && parsed.is_string())
            ++seen[parsed.get<std::string>()];
        return true;
    };
    // With exceptions off, malformed text yields a discarded value instead of throwing.
    Json value = Json::parse(text.begin(), text.end(), count, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto once_string = [&](const char* name) -> const Json* {
        auto it = value.find(name);
        // For example, {"kind":"apiKey","apiKey":"a","apiKey":"b"} parses to one apiKey but counts
        // it twice, so the entry is rejected.
        if (it == value.end() || !it->is_string() || seen[name] != 1) return nullptr;
        return &*it;
    };
    const Json* kind = once_string("kind");
    if (!kind) return std::nullopt;
    const auto& k = kind->get_ref<const std::string&>();
    if (k == "session") {
        const Json* access = once_string("accessToken");
        const Json* refresh = once_string("refreshToken");
        if (!access || !refresh) return std::nullopt;
        return StoredCredentials(Session{access->get<std::string>(), refresh->get<std::string>()});
    }
    if (k == "apiKey") {
        const Json* key = once_string("apiKey");
        if (!key) return std::nullopt;
        return StoredCredentials(ApiKey{key->get<std::string>()});
    }
    // Any other kind string ends here; extra members beside the kind's own fields are not
    // rejected.
    return std::nullopt;
}

} // namespace qm
