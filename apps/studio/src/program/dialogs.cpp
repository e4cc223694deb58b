/*
 * Wraps the open and save dialogs so that environment variables can answer in their place. Each
 * wrapper owns the dialog it was given and reads the environment anew on every call.
 */
#include "apps/studio/src/program/dialogs.h"

#include <cstdlib>
#include <utility>

namespace quenlo {

namespace fs = std::filesystem;

namespace {

const char* test_file_variable(FileUse use) {
    switch (use) {
        case FileUse::document:
            return "QUENLO_TEST_DOCUMENT";
        case FileUse::recording:
            return "QUENLO_TEST_RECORDING";
        case FileUse::clip:
            return "QUENLO_TEST_CLIP";
        case FileUse::other:
            break;
    }
    // Null means no variable stands in for this use, so the real dialog is asked. The caller tests
    // for it first, because `getenv` must not be given null.
    return nullptr;
}

}  // namespace

OpenDialog open_dialog_with_test_files(OpenDialog dialog) {
    return
        [dialog = std::move(dialog)](const FileFilter& filter) -> Result<std::optional<fs::path>> {
            if (const char* name = test_file_variable(filter.use))
                if (const char* file = std::getenv(name)) return std::optional<fs::path>(file);
            return dialog(filter);
        };
}

SaveDialog save_dialog_with_test_folder(SaveDialog dialog) {
    return [dialog = std::move(dialog)](
               const FileFilter& filter,
               const std::string& file_name) -> Result<std::optional<fs::path>> {
        // The offered name is joined to the folder; nothing here checks that the folder exists.
        if (const char* folder = std::getenv("QUENLO_TEST_SAVE_DIR"))
            return std::optional<fs::path>(fs::path(folder) / file_name);
        return dialog(filter, file_name);
    };
}

}  // namespace quenlo
