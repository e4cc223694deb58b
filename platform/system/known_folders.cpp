/*
 * Resolves a user's folders from the home folder and the user-dirs.dirs file in the configuration
 * folder. known_folder settles the home first, since the configuration path, the `$HOME` entries
 * and the fallbacks all build on it, then reads the file afresh and passes its text to
 * parse_user_dirs. The environment comes in as a KnownFoldersEnv, so the lookup can run with
 * values other than the process's own.
 */
#include "platform/system/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quenlo::platform {

namespace fs = std::filesystem;

namespace {

// Keeps an unset variable apart from an empty one; the callers decide what empty means.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// An unset or empty HOME falls back to the password entry of the effective user.
std::optional<fs::path> home_folder(const KnownFoldersEnv& env) {
    if (env.home && !env.home->empty()) return fs::path(*env.home);
    if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir && *pw->pw_dir)
        return fs::path(pw->pw_dir);
    return std::nullopt;
}

// A carriage return is stripped only at the back, which lets lines ending in CRLF parse.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The text between the quotes with "\\" escapes undone; none for an unquoted or unclosed value.
std::optional<std::string> unquote(std::string_view value) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // The backslash is dropped and the character after it is taken as it is, so an escaped
        // quote passes while a bare one rejects the value.
        if (value[i] == '\\' && i + 1 < value.size())
            ++i;
        else if (value[i] == '"')
            return std::nullopt;
        out.push_back(value[i]);
    }
    return out;
}

}  // namespace

KnownFoldersEnv KnownFoldersEnv::from_process() {
    return {variable("HOME"), variable("XDG_CONFIG_HOME")};
}

std::map<std::string, fs::path> parse_user_dirs(std::string_view text, const fs::path& home) {
    std::map<std::string, fs::path> dirs;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        // A last line without a newline is still parsed; the text is then emptied, which ends the
        // loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = trim(line.substr(0, eq));
        // Prefix and suffix take 8 characters. The size test rejects XDG__DIR, whose name would be
        // empty, and XDG_DIR, where the two overlap on one underscore.
        if (!name.starts_with("XDG_") || !name.ends_with("_DIR") || name.size() <= 8) continue;
        auto value = unquote(trim(line.substr(eq + 1)));
        if (!value) continue;
        fs::path path;
        // `$HOME` must end the value or be followed by a slash, so `$HOMES/x` is not taken for the
        // home folder.
        if (value->starts_with("$HOME") && (value->size() == 5 || (*value)[5] == '/')) {
            // The slashes after `$HOME` must go, because joining a path with an absolute one
            // discards the left side: "/Music" alone would replace the home.
            std::string rest = value->substr(5);
            while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
            path = rest.empty() ? home : home / rest;
        } else if (!value->empty() && value->front() == '/') {
            path = *value;
        } else {
            continue;
        }
        // XDG_MUSIC_DIR is stored under MUSIC, and a later line for the same name replaces an
        // earlier one. Normalising lets known_folder compare the path with the home.
        dirs[std::string(name.substr(4, name.size() - 8))] = path.lexically_normal();
    }
    return dirs;
}

std::optional<fs::path> known_folder(KnownFolder folder, const KnownFoldersEnv& env) {
    auto home = home_folder(env);
    if (!home) return std::nullopt;
    if (folder == KnownFolder::profile) return home;

    // A relative or empty XDG_CONFIG_HOME is ignored in favour of .config in the home folder.
    fs::path config = env.xdg_config_home && fs::path(*env.xdg_config_home).is_absolute()
                          ? fs::path(*env.xdg_config_home)
                          : *home / ".config";
    // Stays empty when the file cannot be opened, which then counts as having no entries.
    std::map<std::string, fs::path> dirs;
    if (std::ifstream in(config / "user-dirs.dirs"); in) {
        std::ostringstream text;
        text << in.rdbuf();
        dirs = parse_user_dirs(text.str(), *home);
    }
    const char* name = folder == KnownFolder::desktop ? "DESKTOP"
                       : folder == KnownFolder::music ? "MUSIC"
                                                      : "DOCUMENTS";
    auto it = dirs.find(name);
    // The desktop returns before the checks below, so it yields a path even if that folder does
    // not exist or is the home itself.
    if (folder == KnownFolder::desktop) return it != dirs.end() ? it->second : *home / "Desktop";
    // Without an entry the folder of the usual English name is taken when it is there.
    if (it == dirs.end()) {
        fs::path usual = *home / (folder == KnownFolder::music ? "Music" : "Documents");
        // With the error code is_directory does not throw on a failed lookup; the folder then
        // counts as absent.
        std::error_code ec;
        if (fs::is_directory(usual, ec)) return usual;
        return std::nullopt;
    }
    // xdg-user-dirs points a folder the user turned off at the home folder itself.
    if (it->second == home->lexically_normal()) return std::nullopt;
    return it->second;
}

std::optional<fs::path> known_folder(KnownFolder folder) {
    return known_folder(folder, KnownFoldersEnv::from_process());
}

}  // namespace quenlo::platform
