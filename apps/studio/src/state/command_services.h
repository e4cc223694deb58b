// What the window shell lends the commands: translation into the interface language, the open and
// save dialogs and launch at login.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quenlo {

// An English text (or one with "{}" holes filled) in the interface language.
using Translate = std::function<std::string(std::string_view)>;

// Which command a dialog chooses a file for, so whoever makes the dialog can tell them apart.
enum class FileUse { other, document, recording, clip };

// The window shell's open dialog with one filter: the chosen local path, none when the user
// cancels (or while another dialog is open), or the failure of an item that is not a local file.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
    // The dialog's title, saying what the file is for, in the interface language.
    std::string title = {};
    FileUse use = FileUse::other;
};
using OpenDialog =
    std::function<Result<std::optional<std::filesystem::path>>(const FileFilter& filter)>;
// The window shell's save dialog with one filter and a proposed file name, as the open dialog.
using SaveDialog = std::function<Result<std::optional<std::filesystem::path>>(
    const FileFilter& filter, const std::string& file_name)>;
// The window shell's launch-at-login switch; the entry starts the program with "--hidden".
using SetAutostart = std::function<Status(bool enabled)>;

// The picture on the clipboard as 8-bit RGBA pixels, rows top to bottom without gaps; an error
// when the clipboard holds none or it cannot be read. Called from threads other than the main one.
struct ClipboardPicture {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0, height = 0;
};
using ReadClipboardPicture = std::function<Result<ClipboardPicture>()>;

}  // namespace quenlo
