// The GTK 3 file chooser, outside macOS.
#include "shared/base/target.hpp"
#include "shared/platform/file_dialog.hpp"

#if !VORN_TARGET_MACOS
#include <string>

#include <gtk/gtk.h>

namespace shared::platform {

namespace {

bool gtk_ready() {
    // GTK would otherwise switch the whole process to the user's locale, and with it
    // how numbers are printed and read.
    static const bool ready = [] {
        gtk_disable_setlocale();
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return ready;
}

// Lets GTK finish what closing the dialog asked of the display, so it is gone
// before the launcher's next frame.
void drain_events() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace

Result<std::optional<std::filesystem::path>> choose_file(std::string_view title) {
    if (!gtk_ready()) return fail("Failed to open the file dialog: no display for GTK");
    const std::string title_text(title);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title_text.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
        "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    std::optional<std::filesystem::path> chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = std::filesystem::path(name);
            g_free(name);
        }
    }
    gtk_widget_destroy(dialog);
    drain_events();
    return chosen;
}

}  // namespace shared::platform
#endif
