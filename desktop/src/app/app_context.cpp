/*
 * Builds the application context on a dedicated thread with an 8 MiB stack, then joins it. The
 * worker checks that the configured window page is in the embedded assets and decompresses, and
 * keeps the icon only when its bytes start with the PNG signature. It passes either the context or
 * an error text back through a Job that the caller reads after the join.
 */
#include "app/app_context.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <pthread.h>

#include "logging/logging.hpp"

namespace qm::app {

namespace {

// Looked up on first use and reused afterwards.
spdlog::logger& logs() {
    static spdlog::logger& logger = qm::logger("app");
    return logger;
}

constexpr size_t kContextStack = 8 * 1024 * 1024;
constexpr unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Written only by the worker thread and read only after pthread_join, so the join orders every
// access; error is set only when context stays empty.
struct Job {
    std::optional<AppContext> context;
    std::string error;
};

void* build_context(void* data) {
    auto* job = static_cast<Job*>(data);
    const auto& config = config::app_config();
    const auto& assets = assets::embedded_assets();
    if (auto checked = check_embedded_ui(config, assets); !checked) {
        job->error = checked.error().message;
        return nullptr;
    }
    auto icon = window_icon_png();
    if (icon.size() < sizeof kPngSignature ||
        !std::equal(std::begin(kPngSignature), std::end(kPngSignature), icon.begin())) {
        logs().warn("default window icon unusable: not a PNG image");
        // An icon that fails the check becomes an empty span, the context's form for no icon.
        icon = {};
    }
    job->context.emplace(AppContext{config, assets, icon});
    return nullptr;
}

} // namespace

Result<void, Failure> check_embedded_ui(const config::AppConfig& config,
                                        const assets::EmbeddedAssetSet& assets) {
    std::string_view url = config.window.url;
    // The part of the URL after the origin is the path looked up in the embedded set.
    if (!url.starts_with(config.origin)) return fail("the window's page is not ours");
    const auto* page = assets::find_file(assets, url.substr(config.origin.size()));
    if (!page) return fail("the embedded UI has no " + std::string(url));
    // Decompressing proves the page is readable; the body is then dropped, and only a failure is
    // passed on.
    if (auto body = assets::decompress(*page); !body) return std::unexpected(body.error());
    return {};
}

AppContext create_app_context() {
    Job job;
    pthread_attr_t attributes;
    pthread_t thread;
    bool started = pthread_attr_init(&attributes) == 0 &&
                   pthread_attr_setstacksize(&attributes, kContextStack) == 0 &&
                   pthread_create(&thread, &attributes, build_context, &job) == 0;
    if (!started) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    pthread_attr_destroy(&attributes);
    pthread_setname_np(thread, "app-context");
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "error while building the application context: %s\n",
                     job.error.c_str());
        std::exit(101);
    }
    return *job.context;
}

} // namespace qm::app
