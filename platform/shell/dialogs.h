// Open, save and folder dialogs through GtkFileChooserNative (the desktop portal's dialog where
// there is one, GTK's own otherwise).
//
// Thread-safety: GTK belongs to the main thread. The functions that take only options must be
// called there; they block in a nested main loop, so the program's other events are still handled
// meanwhile. The ones that take a MainThreadRunner are for any other thread: they run the dialog
// through the runner and block the calling thread until the user has chosen.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace quenlo::platform {

struct FileFilter {
    std::string name;
    // Globs such as "*.pdf"; they match names in any ASCII case.
    std::vector<std::string> patterns;

    // "Audio" with {"wav", "mp3"}: the patterns "*.wav" and "*.mp3".
    static FileFilter extensions(std::string name, const std::vector<std::string>& extensions);
};

struct DialogOptions {
    GtkWindow* parent = nullptr;  // the dialog stays above it; may be none
    std::string title = {};
    std::vector<FileFilter> filters = {};  // the first is chosen at the start
    std::filesystem::path folder = {};     // the folder shown first; empty: the dialog's choice
    std::string file_name = {};            // the proposed name (save only)
};

// A job for the main thread, run by a runner that returns once the job has run there (the
// shell's post_sync).
using MainThreadRunner = std::function<void(std::function<void()>)>;

// The chosen local path; none when the user cancels, presses Escape or closes the dialog.
// Saving asks before it lets the user pick an existing file. One dialog is open at a time: while
// one is, another request gives none.
std::optional<std::filesystem::path> open_file(const DialogOptions& options);
std::optional<std::filesystem::path> save_file(const DialogOptions& options);
std::optional<std::filesystem::path> pick_folder(const DialogOptions& options);

std::optional<std::filesystem::path> open_file(const MainThreadRunner& on_main,
                                               const DialogOptions& options);
std::optional<std::filesystem::path> save_file(const MainThreadRunner& on_main,
                                               const DialogOptions& options);
std::optional<std::filesystem::path> pick_folder(const MainThreadRunner& on_main,
                                                 const DialogOptions& options);

// A glob that matches in any ASCII case: "*.pdf" gives "*.[pP][dD][fF]". Bracket expressions and
// backslash escapes are kept as they are.
std::string any_case_glob(std::string_view pattern);

}  // namespace quenlo::platform
