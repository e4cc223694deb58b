// Requests to the desktop over D-Bus: keeping the computer awake (a logind "sleep" inhibitor on the
// system bus) and showing a file or folder in the file manager (org.freedesktop.FileManager1 on
// the session bus, else xdg-open of the folder). Safe to call from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace quenlo::platform {

// Holds logind's "sleep" inhibitor lock until the value is dropped. Where no logind answers the
// hold is empty and nothing is kept awake.
std::shared_ptr<void> inhibit_sleep(std::string_view who, std::string_view why);

// A file: the file manager opens its folder with the file selected. A folder: it opens the
// folder. Without a file manager service, xdg-open opens the folder (the child is reaped); an
// xdg-open that is missing or ends with a failure at once is an error.
Status reveal_in_file_manager(const std::filesystem::path& path, bool is_file);

}  // namespace quenlo::platform
