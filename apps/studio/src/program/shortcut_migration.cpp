/*
 * Gives an installed program's old Desktop launcher its new file name, and does so only when the
 * launcher's bytes mention this very executable. The start function checks the install location
 * and the Desktop folder, then hands copies of both paths to a detached thread. That thread makes
 * two passes, and each pass looks at the disk afresh, so nothing found in the first is carried
 * into the second.
 */
#include "apps/studio/src/program/shortcut_migration.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "base/utf.h"
#include "platform/system/files.h"
#include "platform/system/known_folders.h"
#include "platform/system/threads.h"

namespace quenlo {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kSecondPassDelay{20};
// A launcher is a few hundred bytes; a huge file under the old name is not ours.
constexpr std::size_t kMaxShortcutBytes = 16u << 20;

void lower_ascii(std::string& bytes) {
    for (char& c : bytes)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
}

std::string utf16le(std::string_view text) {
    std::string out;
    auto unit = [&](std::uint32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    };
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = next_char(text, i);
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600 after the subtraction, giving the units 0xD83D and 0xDE00,
            // stored low byte first as 3D D8 00 DE.
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
    // An empty needle would be found in any text, so it is ruled out first.
    return !needle.empty() && haystack.find(needle) != std::string_view::npos;
}

// "Exists" as the migration means it: the entry's own metadata can be read.
bool metadata_readable(const fs::path& path) {
    // Looks at the entry itself, not at a link's target, so a dangling link under the new name
    // still counts as existing.
    std::error_code ec;
    (void)fs::symlink_status(path, ec);
    return !ec;
}

}  // namespace

bool is_installed_copy(const fs::path& exe) {
    std::error_code ec;
    fs::path real = fs::canonical(exe, ec);
    if (ec) return false;
    // "/usr/bin/studio" iterates as "/", "usr", "bin", "studio"; "/usr" alone fails because
    // nothing follows it.
    auto it = real.begin();
    if (it == real.end() || *it != "/" || ++it == real.end()) return false;
    // The first component must be usr or opt with something below it.
    return (*it == "usr" || *it == "opt") && std::next(it) != real.end();
}

bool shortcut_points_here(const fs::path& shortcut, const fs::path& exe) {
    auto bytes = read_file(shortcut, kMaxShortcutBytes);
    if (!bytes) return false;
    std::string haystack = std::move(*bytes);
    lower_ascii(haystack);
    const fs::path folder_name = exe.parent_path().filename();
    if (folder_name.empty() || exe.filename().empty()) return false;
    // For /opt/Quenlo/studio the needles are "quenlo" and "studio", and both must be found.
    for (const fs::path& needle : {folder_name, exe.filename()}) {
        std::string narrow = needle.string();
        lower_ascii(narrow);
        if (!contains(haystack, narrow) && !contains(haystack, utf16le(narrow))) return false;
    }
    return true;
}

void migrate_desktop_shortcut(const fs::path& desktop, const fs::path& exe,
                              const MigrationWait& wait) {
    const fs::path old_shortcut = desktop / kOldShortcutName;
    const fs::path new_shortcut = desktop / kNewShortcutName;
    for (std::chrono::seconds delay : {std::chrono::seconds(0), kSecondPassDelay}) {
        wait(delay);
        // This check must come before the rename, which on POSIX replaces an existing target
        // silently. It also makes the second pass do nothing after a successful first one.
        if (metadata_readable(new_shortcut)) continue;
        if (!shortcut_points_here(old_shortcut, exe)) continue;
        std::error_code ec;
        fs::rename(old_shortcut, new_shortcut, ec);  // a failure leaves both names as they were
    }
}

void migrate_desktop_shortcut(const fs::path& desktop, const fs::path& exe) {
    migrate_desktop_shortcut(desktop, exe,
                             [](std::chrono::seconds d) { std::this_thread::sleep_for(d); });
}

void start_shortcut_migration() {
    auto exe = platform::current_executable();
    if (!exe || !is_installed_copy(*exe)) return;
    auto desktop = platform::known_folder(platform::KnownFolder::desktop);
    if (!desktop) return;
    try {
        // The paths are captured by value because the detached thread outlives this call.
        std::thread([desktop = *desktop, exe = *exe] {
            migrate_desktop_shortcut(desktop, exe);
        }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "cannot start a thread: %s\n", e.what());
        std::abort();
    }
}

}  // namespace quenlo
