/*
 * Shows notifications through libnotify off the caller's thread. show only posts the work to the
 * blocking executor and reports success at once. There, libnotify is started once per process, the
 * body is escaped when the server advertises body-markup, and the notification is sent. A failure
 * ends as a debug log line, never as a result to the caller.
 */
#include "platform/desktop_notifier.hpp"

#include <boost/asio/post.hpp>
#include <glib.h>
#include <libnotify/notify.h>
#include <mutex>

#include "config/app_config.hpp"
#include "logging/logging.hpp"

namespace qm::platform {
namespace {

spdlog::logger& logs() {
    static spdlog::logger& logger = qm::logger("notify");
    return logger;
}

// Asks the server for its capabilities on each notification; the answer is not cached.
bool server_reads_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c; c = c->next)
        if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
    g_list_free_full(caps, g_free);
    return markup;
}

class DesktopNotifier final : public Notifier {
public:
    explicit DesktopNotifier(boost::asio::any_io_executor blocking)
        : blocking_(std::move(blocking)) {}

    Result<void, Failure> show(const std::string& title, const std::string& body) override {
        // The title and body are captured by copy, since the caller's strings may be gone by the
        // time the posted work runs.
        boost::asio::post(blocking_, [title, body] {
            if (auto shown = show_now(title, body); !shown)
                logs().debug("notification failed: {}", shown.error().message);
        });
        return {};
    }

private:
    static Result<void, Failure> show_now(const std::string& title, const std::string& body) {
        static std::once_flag once;
        static bool ready = false;
        // call_once keeps initialization to one run even if the blocking executor has several
        // threads; a failed start stays failed for the rest of the process.
        std::call_once(once, [] {
            ready = notify_init(std::string(config::app_config().identity.product_name).c_str());
        });
        if (!ready) return fail("libnotify could not start");
        const std::string text = notification_body(body, server_reads_markup());
        NotifyNotification* n = notify_notification_new(title.c_str(), text.c_str(), nullptr);
        GError* error = nullptr;
        const bool shown = notify_notification_show(n, &error);
        // Released right after showing; nothing here updates or closes the notification later.
        g_object_unref(n);
        if (shown) return {};
        std::string message = error ? error->message : "no notification server";
        if (error) g_error_free(error);
        return fail(std::move(message));
    }

    boost::asio::any_io_executor blocking_;
};

} // namespace

std::string notification_body(std::string_view text, bool reads_markup) {
    if (!reads_markup) return std::string(text);
    // Escapes markup characters so they show literally: "a<b" becomes "a&lt;b".
    gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
    std::string out = escaped ? escaped : "";
    g_free(escaped);
    return out;
}

std::shared_ptr<Notifier> make_desktop_notifier(boost::asio::any_io_executor blocking) {
    return std::make_shared<DesktopNotifier>(std::move(blocking));
}

} // namespace qm::platform
