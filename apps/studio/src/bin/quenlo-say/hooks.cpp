/*
 * Turns the JSON an agent hands to its hook into a sentence for the desktop program to say. Each
 * hook mode reads standard input through read_bounded_json_text, checks it as UTF-8, parses it and
 * passes the value to that agent's sentence function; a Spoken that comes back goes on to
 * speak_via_app, and no value means silence. The sentence functions share the phrase builders and
 * look members up through helpers that treat a missing or wrongly typed member as absent. Codex's
 * notify path differs: its JSON comes as a program argument, and a chained program may run beside
 * the speaking.
 */
#include "apps/studio/src/bin/quenlo-say/hooks.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "apps/studio/src/bin/quenlo-say/client.h"
#include "base/utf.h"
#include "platform/system/files.h"
#include "platform/system/process.h"
#include "platform/system/standard_streams.h"

namespace quenlo::say {
namespace {

// A member of an object; null when the value is not an object or lacks it.
const Json* member(const Json* v, std::string_view name) {
    // A null `v` is accepted so that lookups can be nested: member(member(&entry, "message"),
    // "content") is null when either step is missing. The pointer refers into `v` and is good only
    // while that value lives unchanged.
    if (!v || !v->is_object()) return nullptr;
    const auto it = v->find(std::string(name));
    return it == v->end() ? nullptr : &*it;
}

// Callers compare the result directly with a literal: an absent member equals no text, so `==
// "Stop"` is false and `!= "assistant"` is true without a separate check.
std::optional<std::string> string_member(const Json* v, std::string_view name) {
    const Json* m = member(v, name);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

bool ends_with_any(std::string_view s, std::string_view chars) {
    return !s.empty() && chars.find(s.back()) != std::string_view::npos;
}

// A command short and plain enough to be read out as it stands.
bool plain_command(std::string_view command) {
    // The limit counts bytes, so a command with multi-byte letters reaches it with fewer than 48
    // characters.
    if (command.empty() || command.size() > 48) return false;
    for (std::size_t i = 0; i < command.size();) {
        // next_char moves `i` past the character it decodes, which is why the loop has no step of
        // its own. "git status" passes; "ls | wc" stops at the "|" and is refused.
        const char32_t c = next_char(command, i);
        if (is_alphanumeric(c)) continue;
        if (c == ' ' || c == '-' || c == '_' || c == '.' || c == ':' || c == '/') continue;
        return false;
    }
    return true;
}

std::string replace_chars(std::string s, std::string_view from, char to) {
    for (auto& c : s)
        if (from.find(c) != std::string_view::npos) c = to;
    return s;
}

// The result completes "{agent} wants to ...", so each branch must begin with a plain verb and
// carry no closing full stop.
std::string action_for(std::string_view tool_name, const Json& tool_input) {
    if (tool_name == "Bash" || tool_name == "shell" || tool_name == "PowerShell" ||
        tool_name == "exec_command") {
        // A missing command becomes empty text, which plain_command refuses, so the wording then
        // falls to the description and, without one, to "run a command".
        const std::string command(trim(string_member(&tool_input, "command").value_or("")));
        if (plain_command(command)) return "run " + command;
        std::string description(trim(string_member(&tool_input, "description").value_or("")));
        if (description.empty()) return "run a command";
        while (!description.empty() && description.back() == '.') description.pop_back();
        // Full stops were taken off the end because permission_phrase adds its own: "List the
        // files." gives "run a command to list the files".
        return "run a command to " + lower_first_letter(description);
    }
    if (tool_name == "Edit" || tool_name == "Write" || tool_name == "MultiEdit" ||
        tool_name == "NotebookEdit") {
        const auto path = string_member(&tool_input, "file_path");
        if (!path) return "edit a file";
        // Both separators are searched for, so only the file's name is spoken for either path
        // style: "C:\src\a.cpp" and "/src/a.cpp" both give "a.cpp".
        const auto slash = path->find_last_of("/\\");
        return "edit " + (slash == std::string::npos ? *path : path->substr(slash + 1));
    }
    if (tool_name == "apply_patch") return "edit files";
    if (tool_name == "WebFetch") return "open a web page";
    if (tool_name == "WebSearch") return "search the web";
    if (tool_name.size() >= 5 && tool_name.starts_with("mcp__")) {
        std::string_view rest = tool_name;
        while (rest.starts_with("mcp__")) rest.remove_prefix(5);
        // The first "__" after the prefix parts server from tool: "mcp__my-server__read_file"
        // gives "my-server" and "read_file", spoken as "use read file from my server". Hyphens are
        // replaced in the server's name only.
        const auto split = rest.find("__");
        const std::string server(rest.substr(0, split));
        const std::string tool(split == std::string_view::npos ? "" : rest.substr(split + 2));
        return fmt::format("use {} from {}", replace_chars(tool, "_", ' '),
                           replace_chars(server, "-_", ' '));
    }
    return "use " + std::string(tool_name);
}

void speak(const std::optional<Spoken>& sentence, std::string_view source) {
    if (sentence) (void)speak_via_app(sentence->text, sentence->style, source);
}

}  // namespace

std::optional<std::string> read_bounded_json_text(const ReadSome& read,
                                                  const HookInputLimits& limits) {
    // A small scanner that knows only where strings begin and end, so an overlong one is dropped
    // as it streams past instead of being held.
    std::string kept;
    std::string current;  // the string being read, its opening quote included
    // This state lives outside the read loop, so a string or an escape may be split between two
    // reads without changing the result. `escaped` means the byte before was a backslash that was
    // not itself escaped.
    bool in_string = false, escaped = false, overlong = false, too_large = false;
    char buffer[65536];
    for (std::size_t got; (got = read(buffer)) > 0;) {
        const std::string_view piece(buffer, got);
        for (const char c : piece) {
            if (too_large) break;
            if (!in_string) {
                if (c == '"') {
                    in_string = true;
                    overlong = false;
                    current.assign(1, c);
                } else {
                    kept += c;
                }
            } else {
                // `closes` must be worked out before `escaped` is updated. After two backslashes a
                // quote closes the string, since the second backslash clears the flag; after one
                // it does not. Both are followed in an overlong string too, or an escaped quote
                // inside it would end it early.
                const bool closes = !escaped && c == '"';
                escaped = !escaped && c == '\\';
                if (!overlong) {
                    current += c;
                    // Quotes and escapes count as written. With a limit of 5, "abc" takes five
                    // bytes and stays, while "abcd" goes over on its closing quote and becomes
                    // null.
                    if (current.size() > limits.longest_string) {
                        overlong = true;
                        // Swapping with a new string gives the memory back; clear() would keep the
                        // capacity.
                        std::string().swap(current);
                    }
                }
                if (closes) {
                    in_string = false;
                    kept += overlong ? std::string_view("null") : std::string_view(current);
                    current.clear();
                }
            }
            // The open string counts as well as the finished text, so memory stays bounded while a
            // string is still arriving. Bytes of a dropped string no longer count, so an input
            // larger than `most_kept` can still be accepted.
            if (kept.size() + current.size() > limits.most_kept) too_large = true;
        }
        // The rest is still read, so the agent's write never meets a closed pipe.
    }
    if (too_large) return std::nullopt;
    // When the input ends inside a string still being held, its beginning is added as it stands,
    // leaving the parser to judge the text as it was sent.
    kept += current;
    return kept;
}

std::optional<Json> read_hook_input() {
    auto text = read_bounded_json_text(
        [](std::span<char> buffer) { return platform::read_standard_input(buffer).value_or(0); },
        {});
    if (!text || !valid_utf8(*text)) return std::nullopt;
    auto v = parse_json(*text);
    if (!v) return std::nullopt;
    return std::move(*v);
}

std::string lower_first_letter(std::string_view text) {
    if (text.empty() || text.starts_with("I ")) return std::string(text);
    std::size_t i = 0;
    // next_char sets `i` to the length of the first character in bytes, so a letter of several
    // bytes is replaced whole and the rest is copied unchanged.
    const char32_t first = next_char(text, i);
    return lower_char(first) + std::string(text.substr(i));
}

std::vector<std::string> transcript_text_items(const Json& content) {
    std::vector<std::string> out;
    if (!content.is_array()) return out;
    for (const auto& item : content)
        if (string_member(&item, "type") == "text")
            if (auto text = string_member(&item, "text")) out.push_back(std::move(*text));
    return out;
}

std::vector<std::string> option_label(const Json& options) {
    std::vector<std::string> out;
    if (!options.is_array()) return out;
    for (const auto& option : options)
        if (auto label = string_member(&option, "label")) out.push_back(std::move(*label));
    return out;
}

// Only the first question is spoken, with its option labels; the others are just counted at the
// end.
std::optional<std::string> question_phrase(const Json& tool_input) {
    const Json* questions = member(&tool_input, "questions");
    if (!questions || !questions->is_array() || questions->empty()) return std::nullopt;
    const Json& first = questions->front();
    const auto question = string_member(&first, "question");
    if (!question) return std::nullopt;
    std::string sentence = fmt::format("{} has a question. {}", "Claude Code", trim(*question));
    if (!ends_with_any(sentence, ".?")) sentence += "?";
    const Json* options = member(&first, "options");
    const auto labels = options ? option_label(*options) : std::vector<std::string>{};
    // The choice goes by labels found, not by options sent, as option_label skips options without
    // one. Labels A, B and C give " A, B, or C."; A and B give " A, or B."
    if (labels.size() == 1) {
        sentence += fmt::format(" {}.", labels[0]);
    } else if (labels.size() >= 2) {
        const std::vector<std::string> head(labels.begin(), labels.end() - 1);
        sentence += fmt::format(" {}, or {}.", join(head, ", "), labels.back());
    }
    if (questions->size() > 1) sentence += fmt::format(" And {} more.", questions->size() - 1);
    return sentence;
}

std::optional<std::string> permission_phrase(std::string_view agent, std::string_view tool_name,
                                             const Json& tool_input) {
    if (tool_name.starts_with("mcp__quenlo__") || tool_name.starts_with("quenlo"))
        return std::nullopt;
    return fmt::format("{} wants to {}. Allow it?", agent, action_for(tool_name, tool_input));
}

std::optional<std::string> transcript_reply(std::string_view transcript) {
    // Lines end at LF, a CR before it dropped; a last line without LF counts. Only the lines
    // looked at from the end are parsed.
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < transcript.size();) {
        const auto newline = transcript.find('\n', start);
        const auto end = newline == std::string_view::npos ? transcript.size() : newline;
        std::string_view line = transcript.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    // Going backwards finds the newest reply first. Lines that do not parse are passed over, and
    // so is an assistant entry without text items, so the search goes on to an earlier entry.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        auto entry = parse_json(*it);
        if (!entry) continue;
        const Json* content = member(member(&*entry, "message"), "content");
        if (string_member(&*entry, "type") != "assistant" || !content || !content->is_array())
            continue;
        const auto texts = transcript_text_items(*content);
        if (!texts.empty()) return join(texts, "\n");
    }
    return std::nullopt;
}

std::optional<Spoken> claude_hook_sentence(const Json& input) {
    const auto event = string_member(&input, "hook_event_name");
    if (event == "Stop") {
        if (auto message = string_member(&input, "last_assistant_message"))
            return Spoken{*message, "reply"};
        // The wait comes before the file is opened, so text added to the transcript during it is
        // seen and text added later is not. A message in the event itself avoids both the wait and
        // the file.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const auto path = string_member(&input, "transcript_path");
        if (!path) return std::nullopt;
        auto text = read_file(*path);
        if (!text || !valid_utf8(*text)) return std::nullopt;
        auto reply = transcript_reply(*text);
        if (!reply) return std::nullopt;
        return Spoken{*reply, "reply"};
    }
    if (event == "PreToolUse") {
        if (string_member(&input, "tool_name") != "AskUserQuestion") return std::nullopt;
        const Json* tool_input = member(&input, "tool_input");
        // A missing tool input is passed as JSON null, in which the lookups find no members, so
        // the result is silence.
        auto sentence = question_phrase(tool_input ? *tool_input : Json(nullptr));
        if (!sentence) return std::nullopt;
        return Spoken{*sentence, "alert"};
    }
    if (event == "Notification") {
        const std::string message(trim(string_member(&input, "message").value_or("")));
        if (const auto type = string_member(&input, "notification_type")) {
            // These types stay silent. Permission requests have their own event below, which names
            // the action; a type not listed here, or none, has its message spoken.
            if (*type == "auth_success" || *type == "agent_completed" ||
                *type == "permission_prompt" || *type == "agent_needs_input" ||
                *type == "elicitation_complete" || *type == "elicitation_response" ||
                type->starts_with("quota_"))
                return std::nullopt;
            if (*type == "idle_prompt") return Spoken{"Claude Code is waiting for you.", "alert"};
        }
        return Spoken{message, "alert"};
    }
    if (event == "PermissionRequest") {
        const Json* tool_input = member(&input, "tool_input");
        auto sentence =
            permission_phrase("Claude Code", string_member(&input, "tool_name").value_or(""),
                              tool_input ? *tool_input : Json(nullptr));
        if (!sentence) return std::nullopt;
        return Spoken{*sentence, "alert"};
    }
    return std::nullopt;
}

std::optional<Spoken> codex_hook_sentence(const Json& input) {
    if (string_member(&input, "hook_event_name") != "PermissionRequest") return std::nullopt;
    const Json* tool_input = member(&input, "tool_input");
    auto sentence = permission_phrase("Codex", string_member(&input, "tool_name").value_or(""),
                                      tool_input ? *tool_input : Json(nullptr));
    if (!sentence) return std::nullopt;
    return Spoken{*sentence, "alert"};
}

std::optional<Spoken> hermes_hook_sentence(const Json& input) {
    const auto event = string_member(&input, "hook_event_name");
    const Json* extra = member(&input, "extra");
    // A string in "extra" wins over one of the same name at the top level; `extra` may be null,
    // which string_member accepts.
    auto either = [&](std::string_view name) {
        if (auto v = string_member(extra, name)) return v;
        return string_member(&input, name);
    };
    if (event == "on_human_input_request") {
        const auto prompt = either("prompt");
        if (!prompt) return std::nullopt;
        const std::string trimmed(trim(*prompt));
        if (trimmed.empty()) return std::nullopt;
        std::string sentence = fmt::format("Hermes has a question. {}", trimmed);
        if (!ends_with_any(sentence, ".!?")) sentence += "?";
        return Spoken{sentence, "alert"};
    }
    if (event == "pre_approval_request") {
        // The request is put in the form of a Bash tool input so that permission_phrase words it
        // as for the other agents: the command "rm -rf build" gives "Hermes wants to run rm -rf
        // build. Allow it?"
        Json tool_input = Json::object();
        tool_input["command"] = std::string(trim(either("command").value_or("")));
        const std::string description(trim(either("description").value_or("")));
        tool_input["description"] = description.empty() ? Json(nullptr) : Json(description);
        auto sentence = permission_phrase("Hermes", "Bash", tool_input);
        if (!sentence) return std::nullopt;
        return Spoken{*sentence, "alert"};
    }
    return std::nullopt;
}

std::optional<Spoken> cursor_hook_sentence(const Json& input) {
    // The event's name is not looked at: whichever event carries a "text" string has it spoken as
    // the reply.
    if (auto text = string_member(&input, "text")) return Spoken{*text, "reply"};
    return std::nullopt;
}

void claude_hook() {
    if (auto input = read_hook_input()) speak(claude_hook_sentence(*input), "Claude Code");
}

void codex_hook() {
    if (auto input = read_hook_input()) speak(codex_hook_sentence(*input), "Codex");
}

void hermes_hook() {
    if (auto input = read_hook_input()) speak(hermes_hook_sentence(*input), "Hermes");
}

void cursor_hook() {
    if (auto input = read_hook_input()) speak(cursor_hook_sentence(*input), "Cursor");
}

void codex_notify(const std::optional<std::string>& json) {
    if (!json) return;
    auto v = parse_json(*json);
    if (!v) return;
    if (string_member(&*v, "type") != "agent-turn-complete") return;
    if (auto message = string_member(&*v, "last-assistant-message"))
        (void)speak_via_app(*message, "reply", "Codex");
}

// The program is started before the reply is spoken and waited for afterwards, so speaking does
// not hold it back. With one word there is only the JSON and no program. If the start fails, the
// reply is still spoken and the status is 0.
int run_codex_chain(const std::vector<std::string>& words) {
    if (words.empty()) return 0;
    std::optional<std::int64_t> child;
    if (words.size() >= 2) {
        // The program's arguments are the words between it and the JSON, then the JSON.
        std::vector<std::string> argv(words.begin(), words.end() - 1);
        argv.push_back(words.back());
        if (auto pid = platform::start_child(argv)) child = *pid;
    }
    codex_notify(words.back());
    if (!child) return 0;
    auto status = platform::wait_program(*child);
    return status ? *status : 0;
}

}  // namespace quenlo::say
