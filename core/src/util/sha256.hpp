#pragma once
// SHA-256 of a text's bytes.
#include <array>
#include <string_view>

namespace qm {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256_of(std::string_view bytes);

} // namespace qm
