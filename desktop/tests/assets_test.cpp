// The embedded UI: the built set against the folder it was made from, the packing steps on small
// documents, and what the scheme serves.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

#include "asset_pack.hpp"
#include "assets/embedded_assets.hpp"
#include "config/content_policy.hpp"
#include "shell/scheme_response.hpp"

namespace qm::assets {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so the bytes, line ends included, match the file on disk.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Keys each regular file by its path relative to folder, with a leading "/" and forward slashes.
// For example folder/assets/x.js becomes "/assets/x.js", the same form find_file is asked for. The
// map keeps the paths sorted.
std::map<std::string, std::string> folder_files(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files["/" + entry.path().lexically_relative(folder).generic_string()] =
                read(entry.path());
    return files;
}

TEST(EmbeddedSet, HoldsEveryFileOfTheUiFolderWithItsHashes) {
    const auto source = folder_files(QM_TEST_UI_FOLDER);
    const auto& set = embedded_assets();
    // Equal counts, together with every source path being found below, mean the set holds no file
    // outside the folder.
    ASSERT_EQ(set.files.size(), source.size());

    // Collected in the map's sorted path order, so the set's script hash list must come in that
    // same order to compare equal.
    std::vector<std::string> script_hashes;
    for (const auto& [path, bytes] : source) {
        const auto* file = find_file(set, path);
        ASSERT_NE(file, nullptr) << path;
        auto body = decompress(*file);
        ASSERT_TRUE(body) << path;
        EXPECT_EQ(file->content_type, content_type_for(path)) << path;
        if (path.ends_with(".html")) {
            // Served as built, with the policy first in <head>.
            EXPECT_EQ(*body, *with_policy_meta(bytes, file->policy)) << path;
        } else {
            EXPECT_EQ(*body, bytes) << path;
        }
        // Only .js files add a hash here; the page's inline script is hashed separately below.
        if (path.ends_with(".js")) script_hashes.push_back(config::sha256_source(bytes));
    }
    EXPECT_EQ(std::vector<std::string>(set.script_hashes.begin(), set.script_hashes.end()),
              script_hashes);

    // The page's one inline script (the theme script) is the only inline script allowed.
    const auto page = source.at("/index.html");
    const auto inline_scripts_of_page = inline_scripts(page);
    ASSERT_EQ(inline_scripts_of_page.size(), 1u);
    const auto theme_hash = config::sha256_source(inline_scripts_of_page[0]);
    ASSERT_EQ(set.documents.size(), 1u);
    EXPECT_EQ(set.documents[0].path, "/index.html");
    ASSERT_EQ(set.documents[0].hashes.size(), 1u);
    EXPECT_EQ(set.documents[0].hashes[0], theme_hash);

    // The page's expected policy is built from the external script hashes followed by the theme
    // hash, in that order.
    auto document_hashes = script_hashes;
    document_hashes.push_back(theme_hash);
    EXPECT_EQ(find_file(set, "/index.html")->policy, config::content_policy(document_hashes));
}

// Extensions match regardless of case ("/LOGO.SVG" gives image/svg+xml), and an unknown or missing
// extension falls back to application/octet-stream.
TEST(EmbeddedSet, ContentTypesByExtension) {
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-DeZlg6uu.js", "text/javascript; charset=utf-8"},
        {"/assets/index-CULNsJh-.css", "text/css; charset=utf-8"},
        {"/assets/logo-qm-CTuJkOtW.png", "image/png"},
        {"/assets/inter-vietnamese-wght-normal.woff2", "font/woff2"},
        {"/LOGO.SVG", "image/svg+xml"},
        {"/data.json", "application/json"},
        {"/blob.bin", "application/octet-stream"},
        {"/no-extension", "application/octet-stream"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(content_type_for(c.name), c.type) << c.name;
}

// Tag names match in any case. A script with a src attribute is skipped even when a newline
// separates the tag name from src, while data-src does not count as src. Bodies come back
// verbatim, whitespace included, in page order.
TEST(AssetPack, FindsInlineScriptsOnly) {
    struct Case {
        const char* html;
        std::vector<std::string_view> scripts;
    } cases[] = {
        {"<script>a()</script>", {"a()"}},
        {R"(<script type="module" crossorigin src="/assets/x.js"></script>)", {}},
        {"<SCRIPT type=module>b</SCRIPT><script\nsrc=y.js></script>", {"b"}},
        {R"(<script data-src="y">c</script>)", {"c"}}, // data-src is not src
        {"<script>\n  d\n</script><p>x</p><script>e</script>", {"\n  d\n", "e"}},
        {"<p>no scripts</p>", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;
}

// The meta tag goes right after the opening head tag, keeping its attributes. A `<header>` tag is
// not taken as head, and a page without head is refused.
TEST(AssetPack, PutsThePolicyFirstInHead) {
    struct Case {
        const char* html;
        const char* expected; // empty: refused
    } cases[] = {
        {"<html><head><title>t</title></head></html>",
         R"(<html><head><meta http-equiv="Content-Security-Policy" content="P"><title>t</title></head></html>)"},
        {"<HEAD lang=vi>x",
         R"(<HEAD lang=vi><meta http-equiv="Content-Security-Policy" content="P">x)"},
        {"<body><header>no head</header></body>", ""},
        {"<p>none</p>", ""},
    };
    for (const auto& c : cases) {
        auto out = with_policy_meta(c.html, "P");
        // An empty expected string marks a case that must be refused; *c.expected is its first
        // character.
        if (*c.expected) {
            ASSERT_TRUE(out) << c.html;
            EXPECT_EQ(*out, c.expected);
        } else {
            EXPECT_FALSE(out) << c.html;
        }
    }
    // A policy containing a double quote is refused, since it would end the content attribute
    // early.
    EXPECT_FALSE(with_policy_meta("<head>", "a\"b"));
}

class PackFolder : public ::testing::Test {
protected:
    // The folder name joins gtest's random seed and the process id, so separate runs do not share
    // a folder.
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("qm-pack-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                  "-" + std::to_string(getpid()));
        fs::create_directories(folder / "assets" / "deep");
    }
    // Runs even after a failed assertion, so a half-written folder is not left behind.
    void TearDown() override { fs::remove_all(folder); }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(folder / name, std::ios::binary) << text;
    }
    fs::path folder;
};

TEST_F(PackFolder, PacksNestedFilesAndRefusesAFolderWithoutAPage) {
    write("assets/deep/a.js", "export const a = 1;");
    // The length argument keeps the leading NUL byte, which a plain C-string constructor would
    // stop at.
    write("assets/blob.xyz", std::string("\0\1\2", 3));
    // Refused twice: first because the folder has no index.html yet, then because the folder does
    // not exist.
    EXPECT_FALSE(pack_folder(folder));
    EXPECT_FALSE(pack_folder(folder / "missing"));

    write("index.html", "<head><script>t()</script><script>u()</script></head>");
    auto set = pack_folder(folder);
    ASSERT_TRUE(set) << set.error().message;
    std::vector<std::string> paths;
    for (const auto& file : set->files)
        paths.push_back(file.path);
    // Files come out sorted by path, so files[0] below is the binary blob.
    EXPECT_EQ(paths,
              (std::vector<std::string>{"/assets/blob.xyz", "/assets/deep/a.js", "/index.html"}));
    EXPECT_EQ(set->files[0].body, std::string("\0\1\2", 3));
    EXPECT_EQ(set->script_hashes,
              std::vector<std::string>{config::sha256_source("export const a = 1;")});
    ASSERT_EQ(set->document_hashes.size(), 1u);
    // One entry per HTML document, holding the hashes of its inline scripts in page order.
    EXPECT_EQ(set->document_hashes[0], (std::vector<std::string>{config::sha256_source("t()"),
                                                                 config::sha256_source("u()")}));

    // Hashed as the browser sees the text: line ends CR LF and CR read as LF.
    write("index.html", "<head><script>\r\nt()\r\n</script><script>u()\rv()</script></head>");
    set = pack_folder(folder);
    ASSERT_TRUE(set) << set.error().message;
    ASSERT_EQ(set->document_hashes.size(), 1u);
    EXPECT_EQ(set->document_hashes[0],
              (std::vector<std::string>{config::sha256_source("\nt()\n"),
                                        config::sha256_source("u()\nv()")}));

    // A page without a head element cannot take the policy meta, so the whole pack is refused.
    write("index.html", "<p>no head</p>");
    EXPECT_FALSE(pack_folder(folder));
}

// Only host "app" is served, and "/" stands for /index.html. Unknown files, paths containing "..",
// and paths without a leading "/" all get 404.
TEST(SchemeResponse, ServesEmbeddedFilesOfOurHostOnly) {
    const auto& set = embedded_assets();
    struct Case {
        const char* host;
        const char* path;
        int status;
    } cases[] = {
        {"app", "/index.html", 200},    {"app", "/", 200},
        {"app", "/missing.js", 404},    {"other", "/index.html", 404},
        {"app", "/../index.html", 404}, {"app", "index.html", 404},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::scheme_response(set, c.host, c.path).status, c.status) << c.host << c.path;

    auto page = shell::scheme_response(set, "app", "/");
    const auto* file = find_file(set, "/index.html");
    EXPECT_EQ(page.body, *decompress(*file));
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    // Copied into a map so that headers can be looked up by name.
    std::map<std::string, std::string> headers(page.headers.begin(), page.headers.end());
    EXPECT_EQ(headers["Content-Type"], "text/html; charset=utf-8");
    EXPECT_EQ(headers["Content-Security-Policy"], file->policy);
    EXPECT_EQ(headers["X-Content-Type-Options"], "nosniff");
    // The same policy travels in the document's own <meta>, first in <head>.
    auto head = page.body.find("<head>");
    ASSERT_NE(head, std::string::npos);
    // head + 6 points just past the six characters of "<head>".
    EXPECT_TRUE(page.body.substr(head + 6).starts_with(
        R"(<meta http-equiv="Content-Security-Policy" content=")"));
}

} // namespace
} // namespace qm::assets
