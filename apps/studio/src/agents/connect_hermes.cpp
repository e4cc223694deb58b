// Hermes Agent: the companion's lines in config.yaml, each with its mark, and the user's own
// values they stand in for parked behind a mark of their own.
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "apps/studio/src/agents/agent_files.h"
#include "apps/studio/src/agents/config_lines.h"
#include "apps/studio/src/agents/connect.h"
#include "apps/studio/src/agents/connect_shared.h"
#include "base/utf.h"

namespace quenlo {

namespace fs = std::filesystem;

namespace {

// Edits Hermes Agent's YAML config line by line, ending each added line with a mark so it can be
// found again without parsing. An inline value that stands where a block is needed is parked in a
// comment on its key's line and put back later. Install first undoes any earlier install, then
// adds the server and two event hooks, and checks the text as YAML before writing. Uninstall goes
// by the marks alone and keeps the original line endings. Its path lookup decides both which file
// is edited and whether Hermes counts as installed.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    (void)fs::symlink_status(p, ec);
    // symlink_status doesn't follow a link, so a config.yaml that is a link counts as present even
    // when its target is missing.
    return !ec && fs::exists(fs::symlink_status(p, ec));
}

// Has to be the very end of a line to count, blanks included. To YAML it is a comment, so it
// doesn't alter the value before it.
constexpr std::string_view kMarker = "  # quenlo";
constexpr std::string_view kWasMarker = "# quenlo-was ";

bool marked(std::string_view line) { return line.ends_with(kMarker); }

// "key:  # quenlo-was value" as the install writes it, at the start of a line.
std::optional<std::size_t> parked_at(std::string_view line) {
    for (std::string_view key : {"mcp_servers", "hooks"}) {
        std::string prefix = fmt::format("{}:  {}", key, kWasMarker);
        // The result is the position of "#": the key's length plus a colon and two blanks. In
        // "hooks:  # quenlo-was {}" that is 5 + 3 = 8.
        if (line.starts_with(prefix)) return key.size() + 3;
    }
    return std::nullopt;
}

std::size_t indent_width(std::string_view line) {
    return line.size() - trim_ascii_start(line).size();
}

// Blank lines and pure comments don't count, so they neither end a block nor set its indentation.
bool content_line(std::string_view line) {
    auto t = trim(line);
    return !t.empty() && t.front() != '#';
}

// Takes the indentation of the first content line in the range, so that added keys line up with
// the user's. Children indented by 4 give 4, and an empty block gives 2.
std::size_t indent_unit(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        if (content_line(lines[i])) return std::max<std::size_t>(1, indent_width(lines[i]));
    return 2;
}

// An inline value the line edit can take: none, a comment, null or an empty mapping.
bool parkable(std::string_view value) {
    value = trim(value);
    if (value.empty() || value.front() == '#') return true;
    // A trailing comment is cut off before the comparison, so "{} # none yet" still counts as an
    // empty mapping.
    if (auto hash = value.find(" #"); hash != std::string_view::npos)
        value = trim(value.substr(0, hash));
    return value == "null" || value == "Null" || value == "NULL" || value == "~" || value == "{}";
}

// The line of `key` and the end of its block, made when missing; an inline value in the way is
// parked behind the old-value marker. A form the line edit cannot take is refused.
Result<std::pair<std::size_t, std::size_t>> hermes_mark_key(std::vector<std::string>& lines,
                                                            std::string_view key,
                                                            const fs::path& path) {
    const std::string prefix = std::string(key) + ":";
    for (std::size_t k = 0; k < lines.size(); ++k) {
        // The match is at column 0, so an indented key of the same name deeper in the file isn't
        // taken.
        if (!lines[k].starts_with(prefix)) continue;
        const std::string rest = lines[k].substr(prefix.size());
        if (!parkable(rest))
            return fail(
                fmt::format("{} has a {} value Tallowby can't safely change", path.string(), key));
        const std::string v(trim(rest));
        // "hooks: {}" becomes "hooks:  # quenlo-was {}", which opens the key for a block. A line
        // parked by an earlier call now starts with "#" after the colon, so it isn't parked twice.
        if (!v.empty() && v.front() != '#')
            lines[k] = fmt::format("{}  {}{}", prefix, kWasMarker, v);
        // The block runs to the next unindented content line, or to the end of the file. Blank and
        // comment lines before that line are counted as part of it.
        std::size_t end = k + 1;
        while (end < lines.size() && !(content_line(lines[end]) && indent_width(lines[end]) == 0))
            ++end;
        return std::pair{k, end};
    }
    drop_trailing_blank_lines(lines);
    // The added key carries the mark, so an undo removes it as well. The returned range holds no
    // children yet.
    lines.push_back(prefix + std::string(kMarker));
    return std::pair{lines.size() - 1, lines.size()};
}

// The config after an install reads as YAML and holds the server and both hooks.
Status check_hermes_install(const std::string& text, const fs::path& path) {
    auto facts = check_yaml(text, path);
    if (!facts) return fail(fmt::format("the edit of {} would not be valid YAML", path.string()));
    if (facts->ours) return {};
    return fail(fmt::format("the edit of {} would not read back", path.string()));
}

}  // namespace

Result<bool> hermes_yaml_holds_companion(const std::string& text, const fs::path& path) {
    ASSIGN_OR_RETURN(auto facts, check_yaml(text, path));
    return facts.ours;
}

// Parked lines are spared even if they end with the mark, because they hold the user's own value.
void drop_marker_lines(std::vector<std::string>& lines) {
    std::erase_if(lines, [](const std::string& l) { return marked(l) && !parked_at(l); });
}

namespace {

// A parked line given back: "key:" then one blank and the parked value.
std::optional<std::string> unparked(std::string_view line) {
    auto p = parked_at(line);
    if (!p) return std::nullopt;
    // With the "#" at 8, the first 6 characters are "hooks:", and the value starts after the
    // old-value marker. "hooks:  # quenlo-was {}" comes back as "hooks: {}".
    const std::string key(line.substr(0, *p - 3 + 1));
    return key + " " + std::string(trim(line.substr(*p + kWasMarker.size())));
}

}  // namespace

// Undoes an install in memory: marked lines go, then parked values return to their places. The
// result is true if either step changed something.
bool hermes_restore_lines(std::vector<std::string>& lines) {
    const std::size_t before = lines.size();
    drop_marker_lines(lines);
    bool changed = lines.size() != before;
    for (auto& line : lines) {
        if (auto restored = unparked(line)) {
            line = std::move(*restored);
            changed = true;
        }
    }
    return changed;
}

// The needle counts just on lines that are marked or parked, so a key of the same name written by
// the user isn't mistaken for the companion's.
bool has_quenlo_marker(std::string_view text, std::string_view needle) {
    for (const auto& line : split_config_lines(text))
        if ((marked(line) || parked_at(line)) && line.find(needle) != std::string::npos)
            return true;
    return false;
}

// The first folder holding the file wins, so the caller's order is the order of preference.
std::optional<fs::path> find_hermes_config(const std::vector<fs::path>& folders) {
    for (const auto& f : folders)
        if (path_exists(f / "config.yaml")) return f / "config.yaml";
    return std::nullopt;
}

std::optional<fs::path> hermes_config_path() {
    std::vector<fs::path> folders;
    // QUENLO_HOME shuts out the other places. Otherwise HERMES_HOME comes first, then the local
    // app data folder, then .hermes in the home folder.
    if (auto home = env_value("QUENLO_HOME")) {
        folders.push_back(fs::path(*home) / ".hermes");
    } else {
        if (auto h = env_value("HERMES_HOME")) folders.push_back(*h);
        if (auto l = env_value("LOCALAPPDATA")) folders.push_back(fs::path(*l) / "hermes");
        if (auto home = agent_home_dir()) folders.push_back(*home / ".hermes");
    }
    return find_hermes_config(folders);
}

bool hermes_installed() { return hermes_config_path().has_value(); }

Result<Sentences> install_hermes(std::string_view key, std::uint16_t port) {
    ASSIGN_OR_RETURN(auto companion, companion_path());
    auto path = hermes_config_path();
    if (!path) return fail("Hermes Agent's config.yaml wasn't found.");
    remove_stale_temp(*path);
    ASSIGN_OR_RETURN(auto text, read_agent_text(*path));
    const std::string original = text ? text->text : std::string();
    const bool bom = text && text->form.bom;
    // A config that doesn't parse is refused before the line edit, which relies on ordinary block
    // layout.
    RETURN_IF_ERROR(check_yaml(original, *path));
    std::vector<std::string> lines = split_config_lines(original);
    // Starting from the undone text makes a repeated install replace the old port, key and path
    // rather than add a second server.
    hermes_restore_lines(lines);

    const std::string exe = forward_slashes(companion.string());
    const std::string command = shell_word(exe, exe) + " --hermes-hook";
    auto pad = [](std::size_t n) { return std::string(n, ' '); };
    auto mark = [](std::string s) { return s + std::string(kMarker); };

    ASSIGN_OR_RETURN(auto servers, hermes_mark_key(lines, "mcp_servers", *path));
    {
        auto [k, end] = servers;
        // Existing servers set the unit. With theirs at 4 blanks, quenlo: lands at 4, its settings
        // at 8 and the env entries at 12.
        const std::size_t u = indent_unit(lines, k + 1, end);
        const std::vector<std::string> block = {
            mark(pad(u) + "quenlo:"),
            mark(pad(2 * u) + "command: " + yaml_quote(exe)),
            mark(pad(2 * u) + "args: [\"--mcp\"]"),
            mark(pad(2 * u) + "env:"),
            mark(pad(3 * u) + fmt::format("QUENLO_PORT: \"{}\"", port)),
            mark(pad(3 * u) + "QUENLO_KEY: " + yaml_quote(key)),
        };
        lines.insert(lines.begin() + std::ptrdiff_t(k + 1), block.begin(), block.end());
    }
    for (std::string_view event : {"pre_approval_request", "on_human_input_request"}) {
        // Looked up afresh for each event, because the lines added for the one before have moved
        // the end of the block, and the first pass may have created the key.
        ASSIGN_OR_RETURN(auto hooks, hermes_mark_key(lines, "hooks", *path));
        auto [k, end] = hooks;
        const std::size_t u = indent_unit(lines, k + 1, end);
        const std::string l = pad(u) + std::string(event) + ":";
        std::optional<std::size_t> found;
        for (std::size_t j = k + 1; j < end && !found; ++j) {
            // An event line counts when nothing, or just a comment after a blank, follows its
            // colon.
            if (std::string(trim_end(lines[j])) == l)
                found = j;
            else if (lines[j].starts_with(l + " ")) {
                // An event holding an inline value would get entries under a key with a value.
                auto rest = trim(std::string_view(lines[j]).substr(l.size()));
                if (!rest.empty() && rest.front() != '#')
                    return fail(fmt::format("{} has a {} value Tallowby can't safely change",
                                            path->string(), event));
                found = j;
            }
        }
        if (found) {
            // New entries go ahead of the existing ones and must share their indentation to form
            // one YAML list. It is read from the next content line, with u + 2 when there is none.
            std::size_t e = u + 2;
            for (std::size_t i = *found + 1; i < end; ++i)
                if (content_line(lines[i])) {
                    e = indent_width(lines[i]);
                    break;
                }
            const std::vector<std::string> entry = {
                mark(pad(e) + "- command: " + yaml_quote(command)),
                mark(pad(e) + "  timeout: 10"),
            };
            lines.insert(lines.begin() + std::ptrdiff_t(*found + 1), entry.begin(), entry.end());
        } else {
            // A missing event gets its own key at the end of the block. With u = 2 the dash sits
            // at column 4, and both command and timeout start at 6, which makes them keys of the
            // same entry.
            const std::vector<std::string> entry = {
                mark(l),
                mark(pad(u) + "  - command: " + yaml_quote(command)),
                mark(pad(u) + "    timeout: 10"),
            };
            lines.insert(lines.begin() + std::ptrdiff_t(end), entry.begin(), entry.end());
        }
    }
    const std::string out = join_config_lines(lines);
    // Checked before apply_changes, so text that doesn't read back with the companion in it never
    // replaces the file.
    RETURN_IF_ERROR(check_hermes_install(out, *path));
    ASSIGN_OR_RETURN(
        auto notes,
        apply_changes({FileChange{*path, in_form(out, TextForm{bom, false, false}), true}}));
    return message_with(
        "Hermes can speak when you ask it to, and will tell you when it needs your approval or has "
        "a question. Restart Hermes and approve Tallowby's hooks when it asks.",
        notes);
}

Result<Sentences> uninstall_hermes() {
    auto path = hermes_config_path();
    if (!path) return Sentences{};
    remove_stale_temp(*path);
    auto text = read_agent_text(*path);
    if (!text) return Sentences{left_alone(text.error())};
    if (!*text) return Sentences{};
    // The companion's lines are found by their marks alone: they go, parked values come back,
    // and every other byte stays as it was, whatever the rest of the file holds.
    const std::string& before = (*text)->text;
    EndedLines all = split_ended(before), lines;
    bool changed = false;
    for (std::size_t n = 0; n < all.size(); ++n) {
        // The same rules as hermes_restore_lines, applied here to lines that keep their own
        // endings, so a file with mixed line endings comes through unchanged elsewhere.
        if (marked(all.text[n]) && !parked_at(all.text[n])) {
            changed = true;
            continue;
        }
        if (auto restored = unparked(all.text[n])) {
            lines.push(std::move(*restored), all.end[n]);
            changed = true;
            continue;
        }
        lines.push(std::move(all.text[n]), all.end[n]);
    }
    // Without a mark there is nothing to undo, and the file isn't written at all.
    if (!changed) return Sentences{};
    const std::string out = join_ended(lines, (*text)->form.bom);
    // A file that read as YAML must still read after the edit.
    if (check_yaml(before, *path) && !check_yaml(out, *path))
        return Sentences{left_alone(
            Error(fmt::format("the edit of {} would not be valid YAML", path->string())))};
    Sentences notes;
    std::vector<FileChange> changes;
    plan_removal(*path, out, false, changes, notes);
    RETURN_IF_ERROR(apply_into(changes, notes));
    return notes;
}

AgentLink hermes_link() {
    AgentLink link;
    auto path = hermes_config_path();
    if (!path) return link;
    auto text = read_agent_text(*path);
    if (!text || !*text) return link;
    // The mark has no colon, so searching for "quenlo:" isn't satisfied by the mark alone.
    link.tool = has_quenlo_marker((*text)->text, "quenlo:");
    link.alerts = has_quenlo_marker((*text)->text, "pre_approval_request:");
    return link;
}

}  // namespace quenlo
