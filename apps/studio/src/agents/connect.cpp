/*
 * Reads the configuration files of agents and writes them back with Quenlo's entries added or
 * removed. read_agent_text takes a file in as UTF-8 without its byte-order mark and records the
 * mark and line breaks in a TextForm; the JSON readers build on it, and json_text puts that form
 * back. Writing goes through apply_changes, which clears leftovers, makes a backup, settles the
 * file mode and then replaces the file. The hook functions change parsed JSON in memory and leave
 * the saving to their caller; they know Quenlo's entries by the companion's name.
 */
#include "apps/studio/src/agents/connect.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "base/quoted.h"
#include "base/utf.h"
#include "platform/system/files.h"
#include "platform/system/private_files.h"
#include "platform/system/process_tree.h"
#include "platform/system/threads.h"

namespace quenlo {

namespace {

constexpr std::string_view kCompanion = "quenlo-say";
// 64 MiB, the limit given to read_file for an agent's file and for the backups only_ours_ever
// looks through.
constexpr std::size_t kMaxAgentFile = 64u << 20;
constexpr std::string_view kBom = "\xef\xbb\xbf";

std::uint64_t seconds_now() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    // A clock set before 1970 gives a negative count, which would turn into a huge number when
    // made unsigned.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// A TOML basic string, which is also a YAML double-quoted one: the same escapes, no raw control
// character or DEL.
std::string quote(std::string_view text) {
    std::string out;
    append_quoted_string(out, text);
    return out;
}

bool names_companion(const Json& v) {
    // Searches the value written out as JSON, so the name is found at any depth, in a key or a
    // string, and also as part of a longer path such as /opt/bin/quenlo-say.
    return write_json(v, false).find(kCompanion) != std::string::npos;
}

}  // namespace

Result<std::filesystem::path> agent_home_dir() {
    // The first variable that is set wins, so QUENLO_HOME comes before the system's own home
    // folder.
    for (const char* name : {"QUENLO_HOME", "USERPROFILE", "HOME"})
        if (const char* v = std::getenv(name)) return std::filesystem::path(v);
    return fail("no home folder");
}

Status backup_file(const std::filesystem::path& path) { return backup_file(path, seconds_now()); }

Status backup_file(const std::filesystem::path& path, std::uint64_t unix_secs) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    // A file that doesn't exist yet has nothing to lose, so having no backup of it is a success.
    if (ec || !std::filesystem::exists(status)) return {};
    ASSIGN_OR_RETURN(auto bytes, read_file(path));
    auto name = path.filename().u8string();
    std::string valid(reinterpret_cast<const char*>(name.data()), name.size());
    // A file name may hold bytes that aren't UTF-8. It is then rebuilt character by character, so
    // that the backup's name is formatted from valid text.
    if (!valid_utf8(valid)) {
        std::string fixed;
        std::size_t i = 0;
        while (i < valid.size()) append_utf8(fixed, next_char(valid, i));
        valid = std::move(fixed);
    }
    auto backup = path.parent_path() / fmt::format("{}.quenlo-backup-{}", valid, unix_secs);
    // The copy is for the owner alone whatever the original's mode is, since an agent's file may
    // hold keys.
    return platform::write_atomic_with_mode(backup, bytes, 0600);
}

// The first line break decides for the whole file: "a\r\nb\n" counts as CRLF, and a text without a
// break as LF. An empty text leaves the three flags false.
TextForm text_form_of(std::string_view bytes) {
    TextForm form;
    form.bom = bytes.starts_with(kBom);
    const auto nl = bytes.find('\n');
    form.crlf = nl != std::string_view::npos && nl > 0 && bytes[nl - 1] == '\r';
    form.final_newline = bytes.ends_with('\n');
    return form;
}

// Expects a text with LF breaks and no mark. With crlf set, a "\r\n" already in it would come out
// as "\r\r\n".
std::string in_form(std::string text, const TextForm& form) {
    // A missing final break is added when the file had one; a break the text already ends with is
    // never taken off.
    const bool final_newline = form.final_newline && !text.ends_with('\n');
    // A plain LF text is the text itself: a settings file may be megabytes long, and a copy costs
    // as much as the writing.
    if (!form.bom && !form.crlf) {
        if (final_newline) text += '\n';
        return text;
    }
    std::string out;
    // Guesses one line break for every 16 bytes, each growing by one byte, and 8 more for the mark
    // and the final break: 1,600 bytes of CRLF text reserve 1,708. A wrong guess costs only
    // another allocation.
    out.reserve(text.size() + (form.crlf ? text.size() / 16 : 0) + 8);
    if (form.bom) out += kBom;
    if (!form.crlf) {
        out += text;
    } else {
        // Whole lines at a time: a settings file may be megabytes long.
        const std::string_view lf = text;
        for (std::size_t at = 0; at < lf.size();) {
            const std::size_t nl = lf.find('\n', at);
            if (nl == std::string_view::npos) {
                out += lf.substr(at);
                break;
            }
            out += lf.substr(at, nl - at);
            out += "\r\n";
            at = nl + 1;
        }
    }
    if (final_newline) out += form.crlf ? "\r\n" : "\n";
    return out;
}

// Keeps "no file" (an empty optional) apart from "a file that can't be used" (an error), so that a
// caller doesn't take an unreadable file for a missing one and write over it.
Result<std::optional<AgentText>> read_agent_text(const std::filesystem::path& path) {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (ec && (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory))
        return std::optional<AgentText>{};
    // Absence can show up as an error code or as a status of "not found"; both count as no file.
    // Other errors go on to read_file, whose failure is then reported.
    if (!ec && !std::filesystem::exists(st)) return std::optional<AgentText>{};
    ASSIGN_OR_RETURN(auto bytes, read_file(path, kMaxAgentFile),
                     fmt::format("couldn't read {}", path.string()));
    AgentText text;
    // Must come before the mark is erased, or the form would lose it.
    text.form = text_form_of(bytes);
    if (text.form.bom) bytes.erase(0, kBom.size());
    // A second mark would stay in the text as its first character, which no YAML or JSON reader
    // takes, and an edit would bury it deeper.
    if (text.form.bom && std::string_view(bytes).starts_with(kBom))
        return fail(fmt::format("{} begins with two byte-order marks", path.string()));
    if (!valid_utf8(bytes)) return fail(fmt::format("{} isn't UTF-8 text", path.string()));
    text.text = std::move(bytes);
    return std::optional<AgentText>(std::move(text));
}

// A missing file and an empty one both give an empty object, so callers can add entries without a
// special case; exists tells the two apart.
Result<JsonFile> read_json_doc(const std::filesystem::path& path, bool allow_bom) {
    ASSIGN_OR_RETURN(auto text, read_agent_text(path));
    JsonFile doc;
    doc.value = Json::object();
    if (!text) return doc;
    doc.exists = true;
    doc.form = text->form;
    const std::string& body = text->text;
    if (doc.form.bom && !allow_bom)
        return fail(
            fmt::format("{} isn't valid JSON: it begins with a byte-order mark", path.string()));
    // An empty text isn't JSON and the parser would refuse it.
    if (body.empty()) return doc;
    ASSIGN_OR_RETURN(auto value, parse_json(body),
                     fmt::format("{} isn't valid JSON", path.string()));
    doc.value = std::move(value);
    return doc;
}

// Gives the value alone; a caller that has to tell a missing file from an empty object, or wants
// the form, needs read_json_doc.
Result<Json> read_json_file(const std::filesystem::path& path) {
    ASSIGN_OR_RETURN(auto doc, read_json_doc(path));
    return std::move(doc.value);
}

std::string json_text(const Json& value, const TextForm& form) {
    return in_form(write_json(value, true), form);
}

Status write_json_file(const std::filesystem::path& path, const Json& value) {
    TextForm form;
    // Reads the old file's raw bytes, with the mark still in place, to carry its form over.
    // Without a readable old file the default form is used.
    if (auto old = read_file(path, kMaxAgentFile)) form = text_form_of(*old);
    return write_agent_file(path, json_text(value, form));
}

namespace {

// The file a write replaces: through a link, the file it names.
Result<std::filesystem::path> write_target(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself. Replacing the link's own path by a rename would put
    // a plain file where the user had a link, and leave the file it points to unchanged.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
    auto target = std::filesystem::weakly_canonical(path, ec);
    if (ec) return fail(fmt::format("couldn't follow {}: {}", path.string(), ec.message()));
    return target;
}

// Creates the missing folders above `file`, each 0700 when `secret`.
Status make_folders(const std::filesystem::path& file, bool secret) {
    const auto parent = file.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    if (std::filesystem::is_directory(parent, ec)) return {};
    std::vector<std::filesystem::path> missing;
    // Climbs from the parent to the first folder that exists, collecting the deepest first. For
    // /a/b/c/f with only /a there, missing is /a/b/c, /a/b, and the loop below goes through it
    // backwards to make /a/b first.
    for (auto p = parent; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        // A root is its own parent; without this stop the climb would never end if the root didn't
        // exist.
        if (p == p.parent_path()) break;
    }
    namespace fs = std::filesystem;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // create_directory gives false without an error when the folder has appeared in the
        // meantime. Its mode is then left alone, as it wasn't made here.
        const bool made = fs::create_directory(*it, ec);
        // A folder made for the key's file is the user's alone.
        if (!ec && made && secret) fs::permissions(*it, fs::perms::owner_all, ec);
        if (ec)
            return std::unexpected(
                errno_error(ec.value())
                    .context(fmt::format("Couldn't create the folder {}", it->string())));
    }
    return {};
}

// "<name>.quenlo-mode" beside a file tightened for the key: the mode it had before, in octal.
std::filesystem::path mode_note_of(const std::filesystem::path& file) {
    auto note = file;
    note += ".quenlo-mode";
    return note;
}

// "644\n" reads as 6*64 + 4*8 + 4 = 420, which is 0644. A note that is empty, longer than four
// digits or not octal counts as no note, so a damaged one can't set a mode.
std::optional<unsigned> noted_mode(const std::filesystem::path& note) {
    auto bytes = read_file(note, 64);
    if (!bytes) return std::nullopt;
    unsigned mode = 0;
    std::size_t digits = 0;
    for (char c : *bytes) {
        if (c == '\n') break;
        if (c < '0' || c > '7' || ++digits > 4) return std::nullopt;
        mode = mode * 8 + unsigned(c - '0');
    }
    if (digits == 0) return std::nullopt;
    // Keeps the nine permission bits and drops a leading fourth digit, such as set-user-id.
    return mode & 0777;
}

// The first tightening's mode is the one to give back: a later connect finds the file 0600.
Status note_mode(const std::filesystem::path& note, unsigned mode) {
    if (noted_mode(note)) return {};
    RETURN_IF_ERROR(platform::create_private(note, fmt::format("{:o}\n", mode & 0777)),
                    fmt::format("Couldn't save {}", note.string()));
    return {};
}

}  // namespace

// Replacing a file by a rename doesn't need write permission on the file itself, so the owner's
// write bit is asked here to respect a file the user has protected. A path without a mode, such as
// a missing file, passes.
Status check_writable(const std::filesystem::path& path) {
    auto mode = platform::file_mode(path);
    if (mode && (*mode & 0200) == 0) return fail(fmt::format("{} is read-only.", path.string()));
    return {};
}

namespace {

// The process id in "<prefix><pid>-<n>.tmp", the temporary name of a private file's write;
// none for any other name.
std::optional<std::uint64_t> temp_writer(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) return std::nullopt;
    name.remove_prefix(prefix.size());
    name.remove_suffix(4);
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto digits = [](std::string_view t) {
        return !t.empty() &&
               std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // With the prefix "config.toml.quenlo-mode.", the name "config.toml.quenlo-mode.4312-7.tmp"
    // leaves "4312-7" and gives 4312. Both parts must be digits, so that a user's file with a
    // similar name isn't taken for a temporary one.
    if (!digits(name.substr(0, dash)) || !digits(name.substr(dash + 1))) return std::nullopt;
    std::uint64_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
    // Digits too many for 64 bits are no process id.
    if (ec != std::errc()) return std::nullopt;
    return pid;
}

void remove_mode_temps_beside(const std::filesystem::path& file) {
    // create_private writes "<name>.quenlo-mode" through "<name>.quenlo-mode.<pid>-<n>.tmp".
    const std::string prefix = mode_note_of(file).filename().string() + ".";
    std::error_code ec;
    std::filesystem::directory_iterator it(file.parent_path(), ec), end;
    // Paths are collected first and removed after the loop, because whether a directory iterator
    // notices changes made during the walk is unspecified.
    std::vector<std::filesystem::path> stale;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto pid = temp_writer(name, prefix);
        // A temporary file whose writer still runs may be in the middle of a write, so it stays.
        if (pid && !platform::live_process_of_ours(*pid)) stale.push_back(it->path());
    }
    for (const auto& p : stale) std::filesystem::remove(p, ec);
}

}  // namespace

// apply_changes puts the mode note beside the file a link points to, so both folders are looked at
// when they differ.
void remove_stale_mode_temps(const std::filesystem::path& path) {
    remove_mode_temps_beside(path);
    if (auto target = write_target(path); target && *target != path)
        remove_mode_temps_beside(*target);
}

void remove_stale_agent_mode_temps() {
    // Without a home folder the two fixed paths are passed over; the Hermes and Claude files are
    // still tried through their own lookups.
    auto home = agent_home_dir();
    if (home) {
        remove_stale_mode_temps(*home / ".codex" / "config.toml");
        remove_stale_mode_temps(*home / ".cursor" / "mcp.json");
    }
    if (auto hermes = hermes_config_path()) remove_stale_mode_temps(*hermes);
    for (const auto& dir : claude_app_config_dirs())
        remove_stale_mode_temps(dir / "claude_desktop_config.json");
}

void remove_stale_temp(const std::filesystem::path& path) {
    remove_stale_mode_temps(path);
    auto temp = [](std::filesystem::path p) {
        p += ".quenlo-tmp";
        return p;
    };
    std::error_code ignored;
    std::filesystem::remove(temp(path), ignored);
    // The write goes to the link's target, so its temporary file is left there and not beside the
    // link.
    if (auto target = write_target(path); target && *target != path)
        std::filesystem::remove(temp(*target), ignored);
    // A backup cut short leaves "<name>.quenlo-backup-<seconds>.quenlo-tmp".
    const std::string prefix = path.filename().string() + ".quenlo-backup-";
    // Backups are made beside the path as given, not beside a link's target, so this folder is the
    // one to search.
    std::error_code ec;
    std::filesystem::directory_iterator it(path.parent_path(), ec), end;
    std::vector<std::filesystem::path> stale;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(".quenlo-tmp")) stale.push_back(it->path());
    }
    for (const auto& p : stale) std::filesystem::remove(p, ec);
}

// True when each finished backup already names the companion, which means that none shows the file
// as it was without Quenlo. With no backups at all it is true as well.
bool only_ours_ever(const std::filesystem::path& path) {
    const std::string prefix = path.filename().string() + ".quenlo-backup-";
    std::error_code ec;
    std::filesystem::directory_iterator it(path.parent_path(), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || name.ends_with(".quenlo-tmp")) continue;
        auto bytes = read_file(it->path(), kMaxAgentFile);
        // A backup that can't be read might be the user's own text, so it counts against.
        if (!bytes || bytes->find(kCompanion) == std::string::npos) return false;
    }
    // A folder that couldn't be listed to its end proves nothing, so the answer is false.
    return !ec;
}

std::string left_alone(const Error& why) { return "Left as it was: " + why.chain(); }

// Gives back sentences to show the user. The changes are made one after the other and aren't
// undone: when the second file fails, the first stays written, with its backup beside it.
Result<Sentences> apply_changes(std::span<const FileChange> changes) {
    // A pass of its own, before anything is touched, so that one read-only file stops the whole
    // set with no file changed.
    for (const auto& change : changes) RETURN_IF_ERROR(check_writable(change.path));
    Sentences notes;
    for (const auto& change : changes) {
        remove_stale_temp(change.path);
        RETURN_IF_ERROR(backup_file(change.path),
                        fmt::format("Couldn't back up {}", change.path.string()));
        // From here on, modes, folders and writes concern the target, while messages keep the path
        // the caller knows.
        ASSIGN_OR_RETURN(auto target, write_target(change.path));
        const auto mode_note = mode_note_of(target);
        // A change without bytes removes the file. One that is already gone isn't an error, as
        // remove only reports that there was nothing to do.
        if (!change.bytes) {
            std::error_code ec;
            if (std::filesystem::remove(target, ec); ec)
                return std::unexpected(
                    errno_error(ec.value())
                        .context(fmt::format("Couldn't remove {}", change.path.string())));
            // A note left behind could later give its mode to a new file of the same name.
            std::filesystem::remove(mode_note, ec);
            continue;
        }
        RETURN_IF_ERROR(make_folders(target, change.secret));
        const auto old_mode = platform::file_mode(target);
        // A new file without the key is made as the user's other files are.
        unsigned mode = old_mode.value_or(change.secret ? 0600 : platform::new_file_mode());
        bool tightened = false;
        // 077 covers the rights of group and others. 0644 & 077 is 044, so the file is tightened
        // to 0644 & 0700 = 0600; a file that is already 0600 is left as it is and gets no note.
        if (change.secret && old_mode && (*old_mode & 077) != 0) {
            mode &= 0700;
            tightened = true;
            notes.push_back(fmt::format("Only you can read {} now, since it holds the service key.",
                                        change.path.string()));
        }
        // Once the key is gone, a file tightened for it gets back the mode it had, unless the
        // user has changed the mode since.
        const auto noted = change.secret ? std::nullopt : noted_mode(mode_note);
        // With 0644 noted, the file is expected at 0600 and goes back to 0644. Found at 0640, it
        // was changed by the user and keeps that.
        if (noted && old_mode && *old_mode == (*noted & 0700)) mode = *noted;
        if (tightened) {
            // The note is written before the file is tightened. In the other order, an
            // interruption between the two would lose the old mode for good.
            RETURN_IF_ERROR(note_mode(mode_note, *old_mode));
        }
        RETURN_IF_ERROR(platform::write_atomic_with_mode(target, *change.bytes, mode),
                        fmt::format("Couldn't save {}", change.path.string()));
        // Only after the write has succeeded; a failed one keeps the note, so the next try can
        // still restore the mode.
        if (noted) {
            std::error_code ec;
            std::filesystem::remove(mode_note, ec);
        }
    }
    return notes;
}

Status write_agent_file(const std::filesystem::path& path, std::string_view bytes) {
    // The change isn't marked secret, and notes arise only for secret ones, so no sentence is lost
    // by dropping the result.
    RETURN_IF_ERROR(apply_changes({FileChange{path, std::string(bytes), false}}));
    return {};
}

// An entry is judged as a whole: it goes if the companion is named anywhere in it. The others keep
// their order, and a value that isn't an array stays untouched.
void drop_companion_entries(Json& list) {
    if (!list.is_array()) return;
    Json kept = Json::array();
    for (auto& item : list)
        if (!names_companion(item)) kept.push_back(std::move(item));
    list = std::move(kept);
}

// Returns whether an entry was removed, so a caller can tell whether there is something to save.
// The hooks object itself stays, even when it ends up empty.
bool remove_companion_hooks(Json& value) {
    if (!value.is_object()) return false;
    auto it = value.find("hooks");
    if (it == value.end() || !it->is_object()) return false;
    bool removed = false;
    Json kept = Json::object();
    for (auto& [event, list] : it->items()) {
        if (list.is_array()) {
            const auto before = list.size();
            drop_companion_entries(list);
            removed = removed || list.size() != before;
            // An event with an empty list is left out, so removal leaves no bare event names
            // behind; this also drops lists that were empty before. Values that aren't arrays are
            // carried over as they are.
            if (list.empty()) continue;
        }
        kept[event] = std::move(list);
    }
    *it = std::move(kept);
    return removed;
}

// Earlier companion entries are taken out before the new ones are added, so connecting twice
// doesn't run the companion twice. After an error the settings may be half changed, so the caller
// must not save them.
Status merge_hooks(Json& settings, std::string_view command,
                   const std::vector<std::pair<std::string, std::optional<std::string>>>& events) {
    if (!settings.is_object()) return fail("unexpected settings format");
    if (settings.find("hooks") == settings.end())
        settings["hooks"] = Json::object();
    else
        (void)remove_companion_hooks(settings);
    for (const auto& [event, matcher] : events) {
        Json hook = Json::object();
        hook["type"] = "command";
        hook["command"] = std::string(command);
        hook["timeout"] = 10;
        Json entry = Json::object();
        // The hook sits in a list inside its entry, and the matcher beside that list, only when
        // the event has one: {"hooks": [{...}], "matcher": "..."}.
        entry["hooks"] = Json::array({hook});
        if (matcher) entry["matcher"] = *matcher;
        Json& hooks = settings["hooks"];
        // remove_companion_hooks passes over a "hooks" value of another kind, so it is caught
        // here, before the code below would index into it.
        if (!hooks.is_object()) return fail("hooks isn't an object");
        if (!hooks.contains(event)) hooks[event] = Json::array();
        Json& list = hooks[event];
        if (!list.is_array()) return fail("hook list isn't an array");
        list.push_back(std::move(entry));
    }
    return {};
}

// Looks at the one event's list; a companion entry under another event doesn't count.
bool hook_has_companion(const Json& value, std::string_view event) {
    if (!value.is_object()) return false;
    auto hooks = value.find("hooks");
    if (hooks == value.end() || !hooks->is_object()) return false;
    auto list = hooks->find(std::string(event));
    if (list == hooks->end()) return false;
    return names_companion(*list);
}

std::string toml_quote(std::string_view text) { return quote(text); }
std::string yaml_quote(std::string_view text) { return quote(text); }
bool has_space(std::string_view text) { return text.find(' ') != std::string_view::npos; }

}  // namespace quenlo
