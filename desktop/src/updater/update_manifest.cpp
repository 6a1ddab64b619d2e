/*
 * Parses a release manifest and decides whether it offers an update to this build and platform.
 * read_manifest checks in a fixed order: the text is a JSON object, its version and the running
 * version parse, the release is offered over the running one, the target's entry exists with url
 * and signature, the url is HTTPS, and the signature decodes with claims matching our key and
 * version. A release not offered, or a missing target entry, yields none rather than a failure.
 * The white space helpers serve trim_white_space, which strips both ends.
 */
#include "updater/update_manifest.hpp"

#include "updater/update_version.hpp"
#include "util/json.hpp"

namespace qm::updater {
namespace {

// The length of the Unicode white space character at the start of `s`, or 0.
std::size_t leading_space(std::string_view s) {
    // Empty input answers 0, which is also what ends both trim loops.
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    // ASCII space and the control bytes tab through carriage return (9 to 13) are one byte each.
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    // The other entries are multibyte sequences compared byte by byte; the answer is the entry's
    // byte length, so the caller removes a whole sequence, never part of one.
    static constexpr std::string_view kWide[] = {
        "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
        "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
        "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    for (auto w : kWide)
        if (s.starts_with(w)) return w.size();
    return 0;
}

// Tries the last one, two and three bytes and accepts a suffix only when leading_space consumes
// exactly that suffix; three suffices because no listed entry is longer than three bytes in UTF-8.
// For text ending in a three-byte entry, the one- and two-byte tails are fragments that match
// nothing, and n = 3 answers 3.
std::size_t trailing_space(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (leading_space(s.substr(s.size() - n)) == n) return n;
    return 0;
}

// A member that is absent or not a string reads as none, so a numeric version counts as no
// version.
std::optional<std::string> text_member(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

} // namespace

// Repeats at each end until nothing more matches; text of only white space shrinks to empty.
std::string_view trim_white_space(std::string_view text) {
    while (auto n = leading_space(text))
        text.remove_prefix(n);
    while (auto n = trailing_space(text))
        text.remove_suffix(n);
    return text;
}

Result<std::optional<PendingUpdate>, UpdateFailure> read_manifest(std::string_view text,
                                                                  const ManifestContext& context) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object())
        return std::unexpected(UpdateFailure::other("the manifest is not a JSON object"));
    const Json& manifest = *parsed;
    auto version = text_member(manifest, "version");
    if (!version) return std::unexpected(UpdateFailure::other("the manifest has no version"));
    auto release = parse_semver(*version);
    if (!release)
        return std::unexpected(UpdateFailure::other("invalid version in the manifest: " + *version));
    auto running = parse_semver(context.current_version);
    if (!running)
        return std::unexpected(UpdateFailure::other("invalid running version: " +
                                                    std::string(context.current_version)));
    // This test comes before platforms are read, so a manifest with an unwanted version gives none
    // even when its platforms member is malformed.
    if (!compare_update_version(*running, *release)) return std::nullopt;

    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object())
        return std::unexpected(UpdateFailure::other("the manifest has no platforms"));
    auto entry = platforms->find(std::string(context.target));
    // No entry for our target is not an error: that release is simply not offered here.
    if (entry == platforms->end()) return std::nullopt;
    if (!entry->is_object())
        return std::unexpected(UpdateFailure::other("the platform entry is not an object"));
    auto url = text_member(*entry, "url");
    auto signature = text_member(*entry, "signature");
    if (!url || !signature)
        return std::unexpected(UpdateFailure::other("the platform entry lacks url or signature"));
    // The prefix check is case-sensitive, so a URL starting with HTTPS in capitals is refused.
    if (!url->starts_with("https://"))
        return std::unexpected(UpdateFailure::other("the release is not offered over HTTPS"));

    auto decoded = parse_signature(*signature);
    if (!decoded) return std::unexpected(UpdateFailure::signature(decoded.error().message));
    // The claims are checked against the version string exactly as the manifest wrote it.
    if (auto claims = check_signature_claims(*decoded, context.key, *version); !claims)
        return std::unexpected(UpdateFailure::signature(claims.error().message));

    PendingUpdate update;
    update.version = *version;
    update.current_version = std::string(context.current_version);
    update.notes = text_member(manifest, "notes");
    update.date = text_member(manifest, "pub_date");
    // The whole platform entry is kept, members beyond url and signature included.
    update.raw = *entry;
    update.download_url = std::move(*url);
    update.signature = std::move(*signature);
    return update;
}

} // namespace qm::updater
