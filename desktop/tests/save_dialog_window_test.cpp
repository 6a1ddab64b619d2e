// The real save dialog under Xvfb: found among the toplevel windows with its title, suggested
// name and filter, then cancelled or accepted as a user would.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>

#include "commands/dispatcher.hpp"
#include "fake_platform.hpp"
#include "fake_shell.hpp"
#include "peers/temp_dir.hpp"
#include "platform/save_dialog.hpp"
#include "support.hpp"

namespace qm::platform {
namespace {

GtkFileChooserDialog* find_dialog() {
    GList* windows = gtk_window_list_toplevels();
    GtkFileChooserDialog* found = nullptr;
    for (GList* w = windows; w; w = w->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            found = GTK_FILE_CHOOSER_DIALOG(w->data);
    g_list_free(windows);
    return found;
}

// Polls for the dialog from the nested loop the dialog runs, then lets `act` answer it. On a busy
// machine the chooser drops an Accept that comes while it still reads its folder, as it would a
// user's early click; like the user, the driver answers again while the dialog stays up, waiting
// longer each time, since each answer cancels the chooser's check of the one before.
struct Driver {
    std::function<void(GtkFileChooserDialog*)> act;
    bool seen = false;
    unsigned ticks_left = 0; // until the next answer
    unsigned patience = 10;  // ticks before a repeat, doubled with each
    static gboolean tick(gpointer data) {
        auto* self = static_cast<Driver*>(data);
        GtkFileChooserDialog* dialog = find_dialog();
        if (!dialog) return G_SOURCE_CONTINUE;
        if (self->ticks_left > 0) {
            --self->ticks_left;
            return G_SOURCE_CONTINUE;
        }
        self->seen = true;
        self->act(dialog);
        self->ticks_left = self->patience;
        self->patience *= 2;
        return G_SOURCE_CONTINUE;
    }
};

class SaveDialogWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The file chooser keeps its own settings; none of them reach the user's.
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    std::optional<Result<std::filesystem::path, std::string>>
    run(std::function<void(GtkFileChooserDialog*)> act) {
        Driver driver{std::move(act)};
        const guint source = g_timeout_add(50, &Driver::tick, &driver);
        auto answer = make_gtk_save_dialog()->choose({
            .title = "Xuất danh sách cổng",
            .suggested_name = "quillmark-cong-20250307-0905.txt",
            .filter_name = "Văn bản",
            .filter_pattern = "*.txt",
            .folder = dir.path(),
        });
        g_source_remove(source);
        EXPECT_TRUE(driver.seen);
        return answer;
    }
    qm::testing::TempDir dir;
};

TEST_F(SaveDialogWindow, CancelledAnswersNothing) {
    auto answer = run([](GtkFileChooserDialog* dialog) {
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Xuất danh sách cổng");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        char* name = gtk_file_chooser_get_current_name(chooser);
        EXPECT_STREQ(name, "quillmark-cong-20250307-0905.txt");
        g_free(name);
        GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
        ASSERT_TRUE(filter);
        EXPECT_STREQ(gtk_file_filter_get_name(filter), "Văn bản");
        EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    });
    EXPECT_FALSE(answer);
}

TEST_F(SaveDialogWindow, AcceptedAnswersTheLocalPath) {
    auto answer = run([](GtkFileChooserDialog* dialog) {
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), "danh-sach");
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    });
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error();
    EXPECT_EQ(**answer, dir.path() / "danh-sach");
}

// The whole export_ports call with the real dialog: the page's call is answered with path null.
class ExportWithTheRealDialog : public qm::test::StateFixture {
protected:
    static void SetUpTestSuite() {
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
};

TEST_F(ExportWithTheRealDialog, CancelledAnswersPathNull) {
    qm::shell::testing::FakeShell shell;
    auto services = std::make_shared<commands::CommandServices>();
    services->shell = &shell;
    services->runtime = runtime;
    services->state = state;
    services->clipboard = std::make_shared<testing::FakeClipboard>();
    services->known_folders = std::make_shared<testing::FakeKnownFolders>();
    services->save_dialog = make_gtk_save_dialog();
    commands::bind_commands(shell, services);
    run_key(1);

    Driver driver{[](GtkFileChooserDialog* dialog) {
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Xuất danh sách cổng");
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    }};
    const guint source = g_timeout_add(50, &Driver::tick, &driver);
    shell.page_message(R"({"op":"invoke","command":"export_ports","args":{"keyIds":[1,2]}})");
    for (int i = 0; i < 2000 && shell.answers.empty(); ++i) {
        shell.run_posted(); // the dialog runs here, on this (main) thread
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (shell.answers.empty()) g_usleep(5000);
    }
    g_source_remove(source);
    EXPECT_TRUE(driver.seen);
    ASSERT_EQ(shell.answers.size(), 1u);
    EXPECT_TRUE(shell.answers[0].ok);
    EXPECT_EQ(shell.answers[0].value.dump(), R"({"count":1,"missing":1,"path":null})");
}

} // namespace
} // namespace qm::platform
