// Codex: notify and [mcp_servers.quenlo] in ~/.codex/config.toml, edited as lines, and the
// permission hook in hooks.json.
#include <fmt/format.h>

#include <algorithm>

#include "apps/studio/src/agents/agent_files.h"
#include "apps/studio/src/agents/config_lines.h"
#include "apps/studio/src/agents/connect.h"
#include "apps/studio/src/agents/connect_shared.h"
#include "base/utf.h"

namespace quenlo {

namespace fs = std::filesystem;

namespace {

// Edits Codex's config.toml as lines of text, so the user's comments and layout survive, and uses
// the TOML parser just to check the lines before and after. Install puts the companion in the
// top-level notify setting, carrying any earlier notify program along in its arguments, then
// appends a fresh server table and merges a permission hook into hooks.json. Both files are
// prepared and checked before either is applied. Uninstall takes the same marks out again and
// rebuilds the earlier notify line from the carried arguments. The link check looks for those same
// marks.
constexpr std::string_view kCompanionName = "quenlo-say";
constexpr std::string_view kNotifyComment =
    "# Quenlo: speaks each reply, then runs the original notify program (if any)";
constexpr std::string_view kMcpComment =
    "# Quenlo: the speak tool, so Codex can talk when you ask it to";
constexpr std::string_view kNotifyRefused =
    "Codex's notify setting is in a format Tallowby can't safely change. Add Tallowby there by "
    "hand (see Other apps).";

// Splits at the first "=", so later ones stay in the value: notify = ["a=b"] gives ["a=b"] with
// its leading blank. A line without "=" gives an empty string.
std::string after_equals(std::string_view line) {
    auto eq = line.find('=');
    return eq == std::string_view::npos ? std::string() : std::string(line.substr(eq + 1));
}

bool contains_companion(std::string_view s) {
    return s.find(kCompanionName) != std::string_view::npos;
}

// Whether toml++ reads the file's top-level notify as exactly these words.
bool toml_notify_is(const toml::table& table, const std::vector<std::string>& words) {
    const auto* notify = table["notify"].as_array();
    if (!notify || notify->size() != words.size()) return false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // as_string gives null for an element of another type, so an array such as ["play", 3]
        // never counts as equal.
        const auto* word = notify->get(i)->as_string();
        if (!word || word->get() != words[i]) return false;
    }
    return true;
}

// The file after an install still reads and holds the companion's notify and server table.
Status check_codex_install(const std::string& text, const fs::path& path) {
    auto table = parse_toml(text, path);
    if (!table) return fail(fmt::format("the edit of {} would not be valid TOML", path.string()));
    const auto* notify = (*table)["notify"].as_array();
    // Order matters in this chain: the array must exist, be non-empty and start with a string
    // before its first word is read. Just that word is tested for the companion's name, as it is
    // the program Codex starts.
    const bool notify_ok = notify && !notify->empty() && notify->get(0)->is_string() &&
                           contains_companion(*notify->get(0)->value<std::string>());
    if (!notify_ok || !(*table)["mcp_servers"]["quenlo"].as_table())
        return fail(fmt::format("the edit of {} would not read back", path.string()));
    return {};
}

}  // namespace

// Gives the index of the top-level notify line. The search stops at the first line that opens with
// "[", because in TOML a key below a table header belongs to that table. What follows the six
// letters must be "=" after optional blanks, so notify_x = 1 is passed over.
std::optional<std::size_t> find_notify_line(const std::vector<std::string>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view t = trim_unicode_start(lines[i]);
        if (t.empty()) continue;
        if (t.front() == '[') return std::nullopt;
        if (t.starts_with("notify") && trim_unicode_start(t.substr(6)).starts_with("=")) return i;
    }
    return std::nullopt;
}

bool is_codex_mcp_header(std::string_view line) {
    auto t = trim(line);
    return t == "[mcp_servers.quenlo]" || t == "[mcp_servers.\"quenlo\"]";
}

bool remove_codex_mcp_table(std::vector<std::string>& lines) {
    auto k = std::find_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return is_codex_mcp_header(l); });
    if (k == lines.end()) return false;
    auto end = std::find_if(k + 1, lines.end(), [](const std::string& l) {
        auto t = trim_unicode_start(l);
        return t.starts_with("[") && !t.starts_with("[mcp_servers.quenlo.");
    });
    auto start = k;
    if (k != lines.begin() && *(k - 1) == kMcpComment) --start;
    lines.erase(start, end);
    return true;
}

std::string codex_hook_command(std::string_view companion) {
    const std::string path = forward_slashes(std::string(companion));
    return shell_word(path, path) + " --codex-hook";
}

Result<Sentences> install_codex(std::string_view key, std::uint16_t port) {
    ASSIGN_OR_RETURN(auto companion, companion_path());
    ASSIGN_OR_RETURN(auto home, agent_home_dir());
    const std::string exe = companion.string();
    const fs::path config = home / ".codex" / "config.toml";
    const fs::path hooks_path = home / ".codex" / "hooks.json";
    remove_stale_temp(config);
    remove_stale_temp(hooks_path);
    ASSIGN_OR_RETURN(auto text, read_agent_text(config));
    std::vector<std::string> lines;
    toml::table table;
    const bool bom = text && text->form.bom;
    if (text) {
        // The whole file must parse before an install edits it. The parsed table is kept for
        // comparing the notify words below.
        ASSIGN_OR_RETURN(auto parsed, parse_toml(text->text, config));
        table = std::move(parsed);
        lines = split_config_lines(text->text);
    }

    // A new notify line goes to the very top, since below a table header it would become that
    // table's key. A line that already names the companion matches neither branch and stays, so a
    // second install doesn't chain the companion to itself.
    if (auto i = find_notify_line(lines); !i) {
        lines.insert(lines.begin(), {std::string(kNotifyComment),
                                     "notify = " + toml_string_array({exe, "--codex"})});
    } else if (!contains_companion(lines[*i])) {
        // The words go back unchanged on disconnect: the line reader must read them as toml++
        // does.
        auto words = parse_toml_string_array(after_equals(lines[*i]));
        if (!words || !toml_notify_is(table, *words)) return fail(std::string(kNotifyRefused));
        // The old command follows the flag word for word: ["play", "x"] becomes [exe,
        // "--codex-chain", "play", "x"]. Uninstall depends on this order to recover it.
        std::vector<std::string> chained = {exe, "--codex-chain"};
        chained.insert(chained.end(), words->begin(), words->end());
        lines[*i] = "notify = " + toml_string_array(chained);
        // The comment takes index i and pushes the notify line to i + 1, so the line has to be
        // rewritten before this insert.
        lines.insert(lines.begin() + std::ptrdiff_t(*i), std::string(kNotifyComment));
    }
    // The old table must go before the new block is appended, since TOML forbids defining a table
    // twice. This is also how a repeated install takes up a new port or key.
    remove_codex_mcp_table(lines);
    drop_trailing_blank_lines(lines);
    const std::vector<std::string> block = {
        "",
        std::string(kMcpComment),
        "[mcp_servers.quenlo]",
        "command = " + toml_quote(exe),
        "args = [\"--mcp\"]",
        "",
        "[mcp_servers.quenlo.env]",
        "QUENLO_PORT = " + toml_quote(std::to_string(port)),
        "QUENLO_KEY = " + toml_quote(key),
    };
    lines.insert(lines.end(), block.begin(), block.end());
    const std::string out = join_config_lines(lines);
    // The edited text is parsed again while the file on disk is still untouched, so a bad edit
    // ends here as an error.
    RETURN_IF_ERROR(check_codex_install(out, config));

    // hooks.json is read and checked before either file is written.
    ASSIGN_OR_RETURN(auto hooks, read_json_doc(hooks_path));
    RETURN_IF_ERROR(
        merge_hooks(hooks.value, codex_hook_command(exe), {{"PermissionRequest", std::nullopt}}),
        fmt::format("{} has an unexpected format", hooks_path.string()));
    ASSIGN_OR_RETURN(auto notes,
                     apply_changes({
                         FileChange{config, in_form(out, TextForm{bom, false, false}), true},
                         FileChange{hooks_path, json_text(hooks.value, hooks.form), false},
                     }));
    return message_with(
        "Codex will read its replies, can speak when you ask it to, and will tell you when it "
        "needs permission (Codex asks you to trust the new hook once).",
        notes);
}

namespace {

// config.toml without the companion's lines, every other byte as it was; none when nothing of the
// companion is there. A TOML error elsewhere in the file does not matter: the lines are found by
// their own marks.
std::optional<EndedLines> codex_without_companion(const std::string& text) {
    EndedLines lines;
    bool changed = false;
    EndedLines all = split_ended(text);
    for (std::size_t n = 0; n < all.size(); ++n) {
        std::string& line = all.text[n];
        // This prefix takes the notify comment. The server table's comment begins differently and
        // is removed with its table below.
        if (line.starts_with("# Quenlo: speak")) {
            changed = true;
            continue;
        }
        // Three outcomes: words that can't be read, or a line with no chained command, drop the
        // line. A chained one is rebuilt from what follows the flag, so [exe, "--codex-chain",
        // "play", "x"] becomes notify = ["play", "x"] with its own line ending.
        if (trim_unicode_start(line).starts_with("notify") && contains_companion(line)) {
            changed = true;
            auto words = parse_toml_string_array(after_equals(line));
            if (!words) continue;
            auto chain = std::find(words->begin(), words->end(), "--codex-chain");
            if (chain == words->end() || chain + 1 == words->end()) continue;
            lines.push(
                "notify = " + toml_string_array(std::vector<std::string>(chain + 1, words->end())),
                all.end[n]);
            continue;
        }
        lines.push(std::move(line), all.end[n]);
    }
    // The server table, as remove_codex_mcp_table finds it.
    auto k = std::find_if(lines.text.begin(), lines.text.end(),
                          [](const std::string& l) { return is_codex_mcp_header(l); });
    if (k != lines.text.end()) {
        auto end = std::find_if(k + 1, lines.text.end(), [](const std::string& l) {
            auto t = trim_unicode_start(l);
            return t.starts_with("[") && !t.starts_with("[mcp_servers.quenlo.");
        });
        // The comment is looked for just above the header, as the install writes it, and is
        // compared in full so that a user's comment there stays.
        auto start = k;
        if (k != lines.text.begin() && *(k - 1) == kMcpComment) --start;
        lines.erase(std::size_t(start - lines.text.begin()), std::size_t(end - lines.text.begin()));
        changed = true;
    }
    // Trailing blank lines are trimmed after this test, so a file without the companion isn't
    // rewritten merely for its blank lines.
    if (!changed) return std::nullopt;
    while (lines.size() && trim(lines.text.back()).empty()) lines.pop();
    return lines;
}

}  // namespace

Result<Sentences> uninstall_codex() {
    ASSIGN_OR_RETURN(auto home, agent_home_dir());
    const fs::path config = home / ".codex" / "config.toml";
    const fs::path hooks_path = home / ".codex" / "hooks.json";
    remove_stale_temp(config);
    remove_stale_temp(hooks_path);
    // Trouble with one file becomes a note, and the other is still handled. What can be changed is
    // gathered here and applied at the end.
    Sentences notes;
    std::vector<FileChange> changes;
    // A config.toml that cannot be read is left as it was; hooks.json is still cleaned.
    if (auto text = read_agent_text(config); !text) {
        notes.push_back(left_alone(text.error()));
    } else if (*text) {
        const std::string& before = (*text)->text;
        if (auto lines = codex_without_companion(before)) {
            const std::string out = join_ended(*lines, (*text)->form.bom);
            // A file that read as TOML must still read after the edit.
            if (parse_toml(before, config) && !parse_toml(out, config))
                notes.push_back(left_alone(
                    Error(fmt::format("the edit of {} would not be valid TOML", config.string()))));
            else
                plan_removal(config, out, lines->blank(), changes, notes);
        }
    }
    if (auto hooks = read_json_doc(hooks_path, true); !hooks)
        notes.push_back(left_alone(hooks.error()));
    else if (remove_companion_hooks(hooks->value))
        plan_removal(hooks_path, json_text(hooks->value, hooks->form),
                     bare(hooks->value, {"hooks"}), changes, notes);
    RETURN_IF_ERROR(apply_into(changes, notes));
    return notes;
}

// Each flag is found on its own, so a partly removed setup shows as partly linked: replies from
// the notify line, tool from the server header, alerts from hooks.json.
AgentLink codex_link() {
    AgentLink link;
    auto home = agent_home_dir();
    if (!home) return link;
    std::vector<std::string> lines;
    // A missing or unreadable config.toml leaves lines empty, which makes both replies and tool
    // false.
    if (auto text = read_agent_text(*home / ".codex" / "config.toml"); text && *text)
        lines = split_config_lines((*text)->text);
    auto i = find_notify_line(lines);
    link.replies = i && contains_companion(lines[*i]);
    link.tool = std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return is_codex_mcp_header(l); });
    auto hooks = read_json_file(*home / ".codex" / "hooks.json");
    link.alerts = hooks && hook_has_companion(*hooks, "PermissionRequest");
    return link;
}

}  // namespace quenlo
