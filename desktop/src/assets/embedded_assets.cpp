/*
 * Looks up and unpacks the build-time web UI files: lookup is a binary search over the path-sorted
 * file list, and decompression inflates a file's brotli bytes into a buffer of its recorded size.
 */
#include "assets/embedded_assets.hpp"

#include <algorithm>
#include <brotli/decode.h>

namespace qm::assets {

const EmbeddedFile* find_file(const EmbeddedAssetSet& set, std::string_view path) {
    // lower_bound needs files sorted by path and gives the first path not less than the one asked
    // for, so the exact comparison below still decides.
    auto it = std::ranges::lower_bound(set.files, path, {}, &EmbeddedFile::path);
    return it != set.files.end() && it->path == path ? &*it : nullptr;
}

Result<std::string, Failure> decompress(const EmbeddedFile& file) {
    std::string out(file.size, '\0');
    size_t size = out.size();
    auto status = BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &size,
                                          reinterpret_cast<uint8_t*>(out.data()));
    // A decoded length other than the recorded size also counts as damage, so a short stream is
    // never served as a shorter body.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || size != file.size)
        return fail("embedded file " + std::string(file.path) + " is damaged");
    return out;
}

} // namespace qm::assets
