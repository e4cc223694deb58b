// Agent hook events turned into at most one spoken sentence: Claude Code, Codex (hook, notify
// program and chained notify program), Hermes and Cursor.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quenlo::say {

// All of standard input as one JSON value; none when it cannot be read or is not one value.
// Read within `HookInputLimits`: a string longer than the service would take reads as null.
std::optional<Json> read_hook_input();

// What a hook keeps of its input. The service takes no request body above 1 MiB, and a JSON
// string of 8 MiB holds more than that however it is escaped, so no longer string can be spoken.
struct HookInputLimits {
    std::size_t longest_string = 8 << 20;  // bytes as written, quotes included
    std::size_t most_kept = 16 << 20;      // above this the input counts as unreadable
};
// A source of bytes, such as standard input: up to buffer.size() of them at the buffer's start,
// and how many; 0 at the end (a failed read ends it too).
using ReadSome = std::function<std::size_t(std::span<char>)>;
// The JSON text of `read` read to its end, with every string longer than `longest_string`
// replaced by null; none when what is kept grows past `most_kept`. The same however the source
// cuts the bytes.
std::optional<std::string> read_bounded_json_text(const ReadSome& read,
                                                  const HookInputLimits& limits);

// The sentence for Claude Code's AskUserQuestion tool input.
std::optional<std::string> question_phrase(const Json& tool_input);
// "{agent} wants to {action}. Allow it?", or none for the companion's own tools.
std::optional<std::string> permission_phrase(std::string_view agent, std::string_view tool_name,
                                             const Json& tool_input);
// The first character in lower case, unless the text begins with "I ".
std::string lower_first_letter(std::string_view text);
std::vector<std::string> transcript_text_items(const Json& content);
std::vector<std::string> option_label(const Json& options);
// The last assistant text of a Claude Code transcript (JSON lines), read from the end.
std::optional<std::string> transcript_reply(std::string_view transcript);

// The sentence a hook input gives and its style ("reply" or "alert"); none for silence. Claude
// Code's Stop without a message waits 400 ms and reads the transcript.
struct Spoken {
    std::string text;
    std::string style;
};
std::optional<Spoken> claude_hook_sentence(const Json& input);
std::optional<Spoken> codex_hook_sentence(const Json& input);
std::optional<Spoken> hermes_hook_sentence(const Json& input);
std::optional<Spoken> cursor_hook_sentence(const Json& input);

// The hook modes: read standard input, speak at most one sentence. They print nothing.
void claude_hook();
void codex_hook();
void hermes_hook();
void cursor_hook();
// Speaks the final answer of a Codex turn given as notify JSON.
void codex_notify(const std::optional<std::string>& json);
// Starts the chained notify program (all words but the last, with the JSON last), speaks the
// reply, then gives the program's exit status (0 when none ran).
int run_codex_chain(const std::vector<std::string>& words);

}  // namespace quenlo::say
