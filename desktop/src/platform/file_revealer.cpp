/*
 * Reveals a file by calling the file manager's ShowItems method asynchronously on the session bus.
 * When there is no bus, no URI or the call fails, it opens the parent folder with its default
 * handler. The file's path travels to the callback in a heap-allocated Pending that the callback
 * takes ownership of.
 */
#include "platform/file_revealer.hpp"

#include <gio/gio.h>

#include "logging/logging.hpp"

namespace qm::platform {
namespace {

spdlog::logger& logs() {
    static spdlog::logger& logger = qm::logger("platform");
    return logger;
}

std::string file_uri(const std::filesystem::path& path) {
    // An empty result means the path couldn't be turned into a file URI, which callers treat as no
    // URI.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string text = uri ? uri : "";
    g_free(uri);
    return text;
}

void open_folder(const std::filesystem::path& folder) {
    const auto uri = file_uri(folder);
    GError* error = nullptr;
    if (uri.empty() || !g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        logs().warn("showing {} failed: {}", folder.string(), error ? error->message : "no URI");
        if (error) g_error_free(error);
    }
}

struct Pending {
    std::filesystem::path file;
};

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
    // Ownership is taken first, so the Pending is freed on every way out of the callback.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
        g_variant_unref(reply);
        return;
    }
    logs().debug("file manager did not show the file: {}", error ? error->message : "");
    if (error) g_error_free(error);
    open_folder(pending->file.parent_path());
}

class SystemFileRevealer final : public FileRevealer {
public:
    void reveal(const std::filesystem::path& file) override {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        const auto uri = file_uri(file);
        if (!bus || uri.empty()) {
            if (bus) g_object_unref(bus);
            open_folder(file.parent_path());
            return;
        }
        // ShowItems takes a NULL-terminated string array for ^as and an empty startup id for the
        // second argument.
        const gchar* uris[] = {uri.c_str(), nullptr};
        g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                               "org.freedesktop.FileManager1", "ShowItems",
                               g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                               5000, nullptr, on_show_items, new Pending{file});
        // Releases the reference g_bus_get_sync returned, once the call is queued.
        g_object_unref(bus);
    }
};

} // namespace

std::unique_ptr<FileRevealer> make_system_file_revealer() {
    return std::make_unique<SystemFileRevealer>();
}

} // namespace qm::platform
