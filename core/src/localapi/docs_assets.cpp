/*
 * Embeds four build-time files in the executable's read-only data with assembler .incbin
 * directives and exposes each one as a string view. Each blob gets a start label and an end label.
 * span turns that pair into a view whose length stops before the zero byte the macro writes after
 * each file. embedded_docs_assets packs the bundle, stylesheet and licence into DocsAssets, and
 * embedded_openapi_text returns the OpenAPI text the same way.
 */
#include "localapi/docs_assets.hpp"

// The files are assembled into read-only data as they are; the build passes their paths (and
// their hash, so that a compiler cache never reuses an object built from older bytes).
#define QM_INCBIN(name, path)                                                                      \
    __asm__(".section .rodata\n"                                                                   \
            ".balign 16\n"                                                                         \
            ".global " #name "_start\n"                                                            \
            ".hidden " #name "_start\n"                                                            \
            #name "_start:\n"                                                                      \
            ".incbin \"" path "\"\n"                                                               \
            ".global " #name "_end\n"                                                              \
            ".hidden " #name "_end\n"                                                              \
            #name "_end:\n"                                                                        \
            ".byte 0\n"                                                                            \
            ".previous\n");                                                                        \
    extern "C" const char name##_start[];                                                          \
    extern "C" const char name##_end[];

// Each use emits name_start and name_end as hidden globals, so the C++ externs below bind to them
// without exporting the symbols from the binary.
QM_INCBIN(qm_docs_bundle_gz, QM_DOCS_BUNDLE_GZ)
QM_INCBIN(qm_docs_css_gz, QM_DOCS_CSS_GZ)
QM_INCBIN(qm_docs_license, QM_DOCS_LICENSE)
QM_INCBIN(qm_docs_openapi, QM_DOCS_OPENAPI)

namespace qm::localapi {

namespace {
[[maybe_unused]] constexpr std::string_view kDocsHash = QM_DOCS_HASH;

// The length is the distance between the labels, so the zero byte after each file lies just past
// the view while still sitting in memory behind it.
std::string_view span(const char* start, const char* end) {
    return {start, static_cast<std::size_t>(end - start)};
}
} // namespace

DocsAssets embedded_docs_assets() {
    // The last field is true because the bundle and stylesheet are stored gzip-compressed, and
    // serve_gzip_asset reads that flag to decide whether gzip must be negotiated.
    return DocsAssets{span(qm_docs_bundle_gz_start, qm_docs_bundle_gz_end), span(qm_docs_css_gz_start, qm_docs_css_gz_end),
                      span(qm_docs_license_start, qm_docs_license_end), true};
}

std::string_view embedded_openapi_text() {
    return span(qm_docs_openapi_start, qm_docs_openapi_end);
}

} // namespace qm::localapi
