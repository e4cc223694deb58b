/*
 * Turns a program path into an autostart entry on disk and reads such an entry back. for_user
 * settles the path of the entry, and the other methods work on that path alone, going to the file
 * on each call instead of caching its state. On the way out, enable passes the argument list
 * through exec_value into a fixed text and replaces the file; on the way in, is_enabled and exe
 * split the text into keys, and exe hands the Exec value to parse_exec_value. The two Exec
 * functions are inverses, so a change to the quoting of one needs the matching change in the
 * other.
 */
#include "platform/shell/autostart.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/utf.h"
#include "platform/system/files.h"

namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryName = "app.quenlo.studio.desktop";
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

// A non-empty HOME wins; otherwise the password record of the effective user is used, and only
// with an absolute folder. getpwuid_r leaves found null with a zero return when the user has no
// record, so both are tested. pw_dir points into buf, so the path is built before buf goes away.
std::optional<fs::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    std::string buf(16384, '\0');
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
        !found->pw_dir || found->pw_dir[0] != '/')
        return std::nullopt;
    return fs::path(found->pw_dir);
}

// Gives an error the context of the step that failed. The bare std::unexpected converts to
// whatever result type the caller returns, so the same helper serves Status and Result functions.
std::unexpected<Error> failed(Error e, std::string what) {
    return std::unexpected(std::move(e).context(std::move(what)));
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The keys of the [Desktop Entry] group, values as written (string escapes not yet undone).
std::vector<std::pair<std::string, std::string>> desktop_entry_keys(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> keys;
    bool in_group = false;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = trim(text.substr(0, end));
        // find gives npos for a last line without a newline; the rest of the text is then dropped
        // whole, since end + 1 would wrap around to 0 and the loop would not end.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Another group header switches collection off again, so an Exec in an action group
            // such as [Desktop Action New] never mixes with the main one.
            in_group = line == "[Desktop Entry]";
            continue;
        }
        auto eq = line.find('=');
        if (!in_group || eq == std::string_view::npos) continue;
        keys.emplace_back(std::string(trim(line.substr(0, eq))),
                          std::string(trim(line.substr(eq + 1))));
    }
    return keys;
}

// With a duplicated key the first one counts. The value is returned as a copy, because exe passes
// in a temporary vector that is gone after the call.
std::optional<std::string> key_of(const std::vector<std::pair<std::string, std::string>>& keys,
                                  std::string_view name) {
    for (const auto& [k, v] : keys)
        if (k == name) return v;
    return std::nullopt;
}

// A word that needs no quotes: nothing the Exec rules reserve, no field code.
bool plain_word(std::string_view s) {
    // An empty argument has to be written as a pair of quotes; unquoted it would vanish between
    // the spaces and shift the later arguments.
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("-_./+=:,@").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// Two layers of escaping are written in one pass, so the counts look doubled. The argument a$b
// becomes "a\\$b" in the file: undoing the string escapes leaves "a\$b", and undoing the quotes
// gives a$b. A single backslash therefore takes four. The percent sign is no part of either layer
// and is doubled for the field codes.
std::string exec_value(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& arg : argv) {
        if (!out.empty()) out += ' ';
        if (plain_word(arg)) {
            out += arg;
            continue;
        }
        out += '"';
        for (char c : arg) {
            switch (c) {
                // Quoting inside the argument, then the string escape of its backslash.
                case '"':
                case '`':
                case '$':
                    out += "\\\\";
                    out += c;
                    break;
                case '\\':
                    out += "\\\\\\\\";
                    break;
                case '%':
                    out += "%%";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                default:
                    out += c;
            }
        }
        out += '"';
    }
    return out;
}

// Undoes the layers in the reverse order of exec_value: string escapes over the whole value, then
// quotes, then percent signs word by word. The order matters, since the quote rules must see the
// single backslashes that the first pass leaves.
Result<std::vector<std::string>> parse_exec_value(std::string_view value) {
    // The escapes of a string value first.
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            text += value[i];
            continue;
        }
        if (++i == value.size()) return fail("Exec ends in a backslash");
        switch (value[i]) {
            case 's':
                text += ' ';
                break;
            case 'n':
                text += '\n';
                break;
            case 't':
                text += '\t';
                break;
            case 'r':
                text += '\r';
                break;
            case '\\':
                text += '\\';
                break;
            default:
                return fail(fmt::format("Exec has the bad escape \\{}", value[i]));
        }
    }
    // Then the words and their quotes, then the field codes.
    std::vector<std::string> argv;
    std::size_t i = 0;
    // Each turn starts at a separator or at the first character of a word, and a word is either
    // quoted as a whole or not at all.
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t' || text[i] == '\n') {
            ++i;
            continue;
        }
        std::string word;
        if (text[i] == '"') {
            // The first ++i steps over the opening quote, and the break leaves i on the closing
            // one, which is stepped over after the loop. A quoted pair with nothing inside still
            // reaches push_back and gives an empty argument.
            for (++i;; ++i) {
                if (i == text.size()) return fail("Exec has an open quote");
                char c = text[i];
                if (c == '"') break;
                if (c == '\\') {
                    if (++i == text.size()) return fail("Exec has an open quote");
                    c = text[i];
                    if (c != '"' && c != '`' && c != '$' && c != '\\')
                        return fail(fmt::format("Exec has the bad quoted escape \\{}", c));
                }
                word += c;
            }
            ++i;
            if (i < text.size() && text[i] != ' ' && text[i] != '\t')
                return fail("Exec has text right after a closing quote");
        } else {
            while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') {
                if (text[i] == '"' || text[i] == '\\')
                    return fail("Exec has a quote or backslash inside an unquoted word");
                word += text[i++];
            }
        }
        // The quotes are gone by now, so percent signs count the same in quoted and plain words:
        // 50%% gives 50%, while %u or a lone percent sign at the end of a word is refused.
        std::string arg;
        for (std::size_t j = 0; j < word.size(); ++j) {
            if (word[j] != '%') {
                arg += word[j];
            } else if (j + 1 < word.size() && word[j + 1] == '%') {
                arg += '%';
                ++j;
            } else {
                return fail("Exec has a field code");
            }
        }
        argv.push_back(std::move(arg));
    }
    return argv;
}

Result<Autostart> Autostart::for_user() {
    fs::path config;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') {
        config = x;
    } else {
        auto home = home_dir();
        if (!home) return fail("no home folder for the autostart entry");
        config = *home / ".config";
    }
    return Autostart(config / "autostart" / kEntryName);
}

// The path is checked before anything is touched on disk, so a refused path leaves an existing
// entry as it was.
Status Autostart::enable(const fs::path& exe) const {
    if (!exe.is_absolute())
        return fail(fmt::format("the program path {} is not absolute", exe.string()));
    if (!valid_utf8(exe.native()))
        return fail(fmt::format("the program path {} is not UTF-8", exe.string()));
    std::error_code ec;
    fs::create_directories(entry_.parent_path(), ec);
    if (ec)
        return failed(Error(ec.message()), fmt::format("create {}", entry_.parent_path().string()));
    std::string text = fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quenlo\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        exec_value({exe.native(), "--hidden"}));
    return with_context(write_atomic(entry_, text), fmt::format("write {}", entry_.string()));
}

// fs::remove sets no error code for a missing file, which is what makes a second disable succeed.
Status Autostart::disable() const {
    std::error_code ec;
    fs::remove(entry_, ec);
    if (ec) return failed(Error(ec.message()), fmt::format("remove {}", entry_.string()));
    return {};
}

// An entry that cannot be read counts as off. A key that is absent compares unequal to both texts,
// so an entry with neither key is on.
bool Autostart::is_enabled() const {
    auto text = read_file(entry_, kMaxEntryBytes);
    if (!text) return false;
    auto keys = desktop_entry_keys(*text);
    return key_of(keys, "Hidden") != "true" && key_of(keys, "X-GNOME-Autostart-enabled") != "false";
}

Result<std::optional<fs::path>> Autostart::exe() const {
    std::error_code ec;
    // symlink_status looks at the entry itself and does not follow it, so a dangling link is not
    // taken for a missing entry.
    if (!fs::exists(fs::symlink_status(entry_, ec))) return std::nullopt;
    auto text = read_file(entry_, kMaxEntryBytes);
    if (!text) return failed(text.error(), fmt::format("read {}", entry_.string()));
    auto exec = key_of(desktop_entry_keys(*text), "Exec");
    if (!exec) return fail(fmt::format("{} has no Exec line", entry_.string()));
    auto argv = parse_exec_value(*exec);
    if (!argv) return failed(argv.error(), fmt::format("read {}", entry_.string()));
    if (argv->empty()) return fail(fmt::format("{} has an empty Exec line", entry_.string()));
    return fs::path(argv->front());
}

}  // namespace quenlo::platform
