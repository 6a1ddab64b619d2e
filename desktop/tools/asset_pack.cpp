#include "asset_pack.hpp"

#include <algorithm>
#include <array>
#include <brotli/encode.h>
#include <cctype>
#include <fstream>
#include <sstream>

#include "config/content_policy.hpp"

namespace qm::assets {
namespace {

struct TypeByExtension {
    std::string_view extension;
    std::string_view content_type;
};

// Module scripts are refused unless served as JavaScript; stylesheets unless served as CSS.
constexpr std::array<TypeByExtension, 19> kContentTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
}};

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Position of `needle` in `haystack` from `from`, ignoring ASCII case.
size_t find_nocase(std::string_view haystack, std::string_view needle, size_t from = 0) {
    auto hay = lower(haystack);
    return hay.find(lower(needle), from);
}

bool has_src_attribute(std::string_view tag) {
    auto text = lower(tag);
    for (size_t at = text.find("src"); at != std::string::npos; at = text.find("src", at + 1)) {
        bool starts_name = at > 0 && std::isspace(static_cast<unsigned char>(text[at - 1]));
        size_t after = at + 3;
        while (after < text.size() && std::isspace(static_cast<unsigned char>(text[after])))
            ++after;
        if (starts_name && after < text.size() && text[after] == '=') return true;
    }
    return false;
}

std::string brotli(std::string_view data) {
    size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) size = data.size() + 1024;
    std::string out(size, '\0');
    BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                          data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

bool ends_with_nocase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           lower(text.substr(text.size() - suffix.size())) == suffix;
}

void append_bytes(std::string& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t column = 0;
    for (unsigned char byte : bytes) {
        out += "0x";
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
        out += ',';
        if (++column % 24 == 0) out += '\n';
    }
}

// A C++ string literal; the texts here are content types, paths, hashes and policies.
std::string literal(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The browser hashes a script's text after the parser turned CR LF and lone CR into LF, so a
// page saved with Windows line ends must be hashed the same way.
std::string parsed_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        out += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return out;
}

} // namespace

std::string_view content_type_for(std::string_view file_name) {
    for (const auto& entry : kContentTypes)
        if (ends_with_nocase(file_name, entry.extension)) return entry.content_type;
    return "application/octet-stream";
}

std::vector<std::string_view> inline_scripts(std::string_view html) {
    std::vector<std::string_view> scripts;
    size_t at = 0;
    while ((at = find_nocase(html, "<script", at)) != std::string_view::npos) {
        size_t tag_end = html.find('>', at);
        if (tag_end == std::string_view::npos) break;
        size_t close = find_nocase(html, "</script", tag_end + 1);
        if (close == std::string_view::npos) break;
        if (!has_src_attribute(html.substr(at + 7, tag_end - at - 7)))
            scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        at = close + 8;
    }
    return scripts;
}

Result<std::string, Failure> with_policy_meta(std::string_view html, std::string_view policy) {
    if (policy.find('"') != std::string_view::npos) return fail("the policy holds a quote");
    size_t head = find_nocase(html, "<head");
    // "<header" is not a head element.
    while (head != std::string_view::npos && head + 5 < html.size() && html[head + 5] != '>' &&
           !std::isspace(static_cast<unsigned char>(html[head + 5])))
        head = find_nocase(html, "<head", head + 1);
    if (head == std::string_view::npos) return fail("the document has no <head>");
    size_t open_end = html.find('>', head);
    if (open_end == std::string_view::npos) return fail("the <head> tag is not closed");
    std::string out(html.substr(0, open_end + 1));
    out += "<meta http-equiv=\"Content-Security-Policy\" content=\"";
    out += policy;
    out += "\">";
    out += html.substr(open_end + 1);
    return out;
}

Result<PackedSet, Failure> pack_folder(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::is_directory(folder, error)) return fail("no UI folder at " + folder.string());
    if (!fs::is_regular_file(folder / "index.html", error))
        return fail("the UI folder has no index.html: " + folder.string());

    PackedSet set;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        if (!in) return fail("cannot read " + it->path().string());
        PackedFile file;
        file.path = "/" + it->path().lexically_relative(folder).generic_string();
        file.content_type = std::string(content_type_for(file.path));
        file.body = bytes.str();
        set.files.push_back(std::move(file));
    }
    if (error) return fail("cannot list " + folder.string() + ": " + error.message());
    std::ranges::sort(set.files, {}, &PackedFile::path);

    for (const auto& file : set.files)
        if (file.content_type.starts_with("text/javascript"))
            set.script_hashes.push_back(config::sha256_source(file.body));
    const std::string shared_policy = config::content_policy(set.script_hashes);

    for (auto& file : set.files) {
        file.policy = shared_policy;
        if (!file.content_type.starts_with("text/html")) continue;
        std::vector<std::string> own;
        for (auto script : inline_scripts(file.body))
            own.push_back(config::sha256_source(parsed_newlines(script)));
        if (!own.empty()) {
            set.document_hash_paths.push_back(file.path);
            set.document_hashes.push_back(own);
        }
        auto hashes = set.script_hashes;
        hashes.insert(hashes.end(), own.begin(), own.end());
        file.policy = config::content_policy(hashes);
        auto document = with_policy_meta(file.body, file.policy);
        if (!document) return fail(file.path + ": " + document.error().message);
        file.body = std::move(*document);
    }
    for (auto& file : set.files)
        file.compressed = brotli(file.body);
    return set;
}

std::string generated_source(const PackedSet& set) {
    std::string out = "// Generated at build time from the web UI folder. Do not edit.\n"
                      "#include \"assets/embedded_assets.hpp\"\n\n"
                      "namespace qm::assets {\nnamespace {\n\n";
    for (size_t i = 0; i < set.files.size(); ++i) {
        out += "// " + set.files[i].path + "\nconst unsigned char kBody" + std::to_string(i) +
               "[] = {\n";
        append_bytes(out, set.files[i].compressed);
        out += "};\n";
    }
    out += "\nconst EmbeddedFile kFiles[] = {\n";
    for (size_t i = 0; i < set.files.size(); ++i) {
        const auto& file = set.files[i];
        out += "    {" + literal(file.path) + ", " + literal(file.content_type) + ", {kBody" +
               std::to_string(i) + ", sizeof kBody" + std::to_string(i) + "}, " +
               std::to_string(file.body.size()) + ", " + literal(file.policy) + "},\n";
    }
    out += "};\n\nconst std::string_view kScriptHashes[] = {\n";
    for (const auto& hash : set.script_hashes)
        out += "    " + literal(hash) + ",\n";
    out += "    \"\"};\n\n";
    for (size_t i = 0; i < set.document_hashes.size(); ++i) {
        out += "const std::string_view kDocumentHashes" + std::to_string(i) + "[] = {";
        for (const auto& hash : set.document_hashes[i])
            out += literal(hash) + ", ";
        out += "};\n";
    }
    out += "const DocumentHashes kDocuments[] = {\n";
    for (size_t i = 0; i < set.document_hashes.size(); ++i)
        out += "    {" + literal(set.document_hash_paths[i]) + ", kDocumentHashes" +
               std::to_string(i) + "},\n";
    out += "    {\"\", {}}};\n\n} // namespace\n\n"
           "const EmbeddedAssetSet& embedded_assets() {\n"
           "    static const EmbeddedAssetSet set{\n"
           "        std::span(kFiles),\n"
           "        std::span(kScriptHashes, std::size(kScriptHashes) - 1),\n"
           "        std::span(kDocuments, std::size(kDocuments) - 1),\n"
           "    };\n"
           "    return set;\n"
           "}\n\n} // namespace qm::assets\n";
    return out;
}

} // namespace qm::assets
