/*
 * Encodes bytes as Base64 through one shared encoder, in the standard alphabet with padding or the
 * URL alphabet without, and decodes the standard alphabet only.
 */
#include "util/base64.hpp"

#include <array>

namespace qm {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
    std::string out;
    // Reserves the padded length, 4 characters per started group of 3 bytes, so 5 bytes reserve 8.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        // Packs three bytes into 24 bits, read as four 6-bit indexes: "Man" is 0x4D616E and gives
        // "TWFu".
        const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    // One leftover byte gives two characters and two pad signs, two leftover bytes give three
    // characters and one: "Ma" becomes "TWE=" padded or "TWE" unpadded.
    if (const std::size_t rest = in.size() - i; rest > 0) {
        const std::uint32_t v = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) out.append(rest == 2 ? "=" : "==");
    }
    return out;
}

} // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    return encode(bytes, kUrl, false);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return encode(bytes, kStandard, true);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    std::array<int, 256> value{};
    value.fill(-1);
    for (std::size_t i = 0; i < kStandard.size(); ++i)
        value[static_cast<unsigned char>(kStandard[i])] = static_cast<int>(i);
    // Any run of trailing '=' is dropped, so padded and unpadded text decode alike.
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    // A lone final character carries only 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        const int v = value[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // Each full 8 bits yields a byte; the 2 or 4 bits left over at the end are dropped.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

} // namespace qm
