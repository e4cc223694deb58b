/*
 * Shows GTK's native file choosers and returns the chosen path. The public functions differ only
 * in the chooser action they give to run_dialog, which builds the dialog, runs it to its end and
 * releases it. The overloads with a runner go through run_on_main, which carries the same call to
 * the main thread and brings the result back. The pointer to the open dialog is shared by all of
 * them and is touched only on the main thread, so it needs no lock.
 */
#include "platform/shell/dialogs.h"

#include <gtk/gtk.h>

#include <cctype>

namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;

// The dialog on screen, if any. Main thread only: a dialog runs a nested main loop, in which the
// next request for one can arrive.
GtkFileChooserNative* g_open_dialog = nullptr;

std::optional<fs::path> run_dialog(GtkFileChooserAction action, const DialogOptions& options) {
    // One dialog at a time: a second request while one is open chooses nothing.
    if (g_open_dialog) return std::nullopt;
    // No labels of our own: GTK's translated "Open", "Save", "Select" and "Cancel".
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.c_str(), options.parent, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // Restricts the choice to local files, because the result is read below as a file name and a
    // remote location may have none.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const auto& f : options.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& p : f.patterns)
            gtk_file_filter_add_pattern(filter, any_case_glob(p).c_str());
        // The chooser takes over the new filter's floating reference, so the filter is not
        // released here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
    if (!options.folder.empty())
        gtk_file_chooser_set_current_folder(chooser, options.folder.c_str());
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!options.file_name.empty())
            gtk_file_chooser_set_current_name(chooser, options.file_name.c_str());
    }
    std::optional<fs::path> chosen;
    // Set before the nested loop starts and cleared as soon as it ends, so that a request arriving
    // inside the loop meets the check at the top.
    g_open_dialog = dialog;
    const int response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    g_open_dialog = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        // The name is a newly allocated string, or null when the choice has no local path; null
        // leaves the result empty, just as a cancel does.
        if (char* name = gtk_file_chooser_get_filename(chooser)) {
            chosen = fs::path(name);
            g_free(name);
        }
    }
    // A native dialog is a plain object and not a widget, so the reference from its creation is
    // dropped here. The chooser is the same object under another type and must not be used after
    // this.
    g_object_unref(dialog);
    return chosen;
}

// The job writes to this frame through references, which holds only because the runner returns
// after the job has run; a runner that merely queued it would leave them dangling. The type of the
// dialog parameter also picks the overload without a runner when the callers pass a bare function
// name.
std::optional<fs::path> run_on_main(const MainThreadRunner& on_main,
                                    std::optional<fs::path> (*dialog)(const DialogOptions&),
                                    const DialogOptions& options) {
    std::optional<fs::path> chosen;
    on_main([&] { chosen = dialog(options); });
    return chosen;
}

}  // namespace

// Extensions are given without their dot, since the dot is added here.
FileFilter FileFilter::extensions(std::string name, const std::vector<std::string>& extensions) {
    FileFilter f{std::move(name), {}};
    for (const auto& e : extensions) f.patterns.push_back("*." + e);
    return f;
}

// Each letter becomes a set of its two cases and other characters stay: "*.mp3" gives
// "*.[mM][pP]3".
std::string any_case_glob(std::string_view pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        // The pair is copied whole; a set written after the backslash would have its opening
        // bracket escaped instead of the letter.
        if (c == '\\' && i + 1 < pattern.size()) {
            out += pattern.substr(i, 2);
            ++i;
        } else if (c == '[') {
            // Up to the closing bracket; one right after "[" or "[!" belongs to the set.
            auto j = i + 1;
            if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
            // In "[]a]x" the search starts behind the first "]", so "[]a]" is copied as one set
            // and only the x is expanded.
            if (j < pattern.size() && pattern[j] == ']') ++j;
            auto close = pattern.find(']', j);
            if (close == std::string_view::npos) {
                out += c;
                continue;
            }
            out += pattern.substr(i, close - i + 1);
            i = close;
        } else if (std::isalpha(static_cast<unsigned char>(c))) {
            out += '[';
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<fs::path> open_file(const DialogOptions& options) {
    return run_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, options);
}

std::optional<fs::path> save_file(const DialogOptions& options) {
    return run_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, options);
}

std::optional<fs::path> pick_folder(const DialogOptions& options) {
    return run_dialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, options);
}

std::optional<fs::path> open_file(const MainThreadRunner& on_main, const DialogOptions& options) {
    return run_on_main(on_main, open_file, options);
}

std::optional<fs::path> save_file(const MainThreadRunner& on_main, const DialogOptions& options) {
    return run_on_main(on_main, save_file, options);
}

std::optional<fs::path> pick_folder(const MainThreadRunner& on_main, const DialogOptions& options) {
    return run_on_main(on_main, pick_folder, options);
}

}  // namespace quenlo::platform
