// The command bridge between a page and the program: answers to command calls, the page's side of
// the bridge, and event scripts. Nothing here touches GTK; the window shell (app.h) carries it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlo::shell {

// What a command answers: a JSON value (resolved as the parsed value), bytes (an ArrayBuffer), a
// failure (the promise rejects with the parsed JSON record the program made of its error) or an
// error of the shell's own (the promise rejects with the plain text).
struct Answer {
    enum class Kind { json, bytes, failure, error };
    Kind kind = Kind::json;
    std::string data;
};

// Answers one command call exactly once, from any thread. A responder dropped unanswered answers
// an error, so no page waits for ever. Move-only.
class Responder {
  public:
    using Send = std::function<void(Answer)>;
    Responder() = default;
    explicit Responder(Send send) : send_(std::move(send)) {}
    Responder(Responder&& other) noexcept : send_(std::exchange(other.send_, nullptr)) {}
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void json(std::string json_text) { answer({Answer::Kind::json, std::move(json_text)}); }
    void bytes(std::string data) { answer({Answer::Kind::bytes, std::move(data)}); }
    // `record_json`: the JSON text of the value the call rejects with.
    void failure(std::string record_json) {
        answer({Answer::Kind::failure, std::move(record_json)});
    }
    void error(std::string message) { answer({Answer::Kind::error, std::move(message)}); }
    bool answered() const { return !send_; }

  private:
    void answer(Answer a);
    Send send_;
};

// One call of a command from a page.
struct CommandCall {
    std::string window;   // label of the calling window
    std::string command;  // the command's name
    bool has_bytes = false;
    std::string args;  // JSON text of the arguments, or the raw bytes when has_bytes
    Responder responder;
};

using CommandHandler = std::function<void(CommandCall)>;

// The error text of a command nobody handles.
std::string not_found_message(std::string_view command);

// Built-in commands ("plugin:module|command") a window may call: command key to the window label
// patterns granted it ('*' matches any run of characters).
using GrantedCommands = std::map<std::string, std::vector<std::string>>;
bool label_matches(std::string_view pattern, std::string_view label);
bool command_granted(const GrantedCommands& granted, const std::string& key,
                     std::string_view window_label);

// A JavaScript string literal holding `text`: quotes, backslashes, control characters, U+2028,
// U+2029 and '<' escaped, so the literal is safe whatever the text holds.
std::string js_string_literal(std::string_view text);

// One queued event: its name and its payload as JSON text.
struct Event {
    std::string name;
    std::string payload_json;
};

// The script that hands a batch of events to the page's bridge, in order. Every value travels as
// a JSON-encoded string inside one string literal; the page parses each payload on its own.
std::string event_batch_script(const std::vector<const Event*>& events);

// The content-security policy with `sources` added to its "script-src" directive (one is added
// when the policy has none).
std::string policy_with_script_sources(std::string_view policy,
                                       const std::vector<std::string>& sources);

// The page's side of the bridge, run at document start in the top frame of our own pages. It
// defines window.__QUENLO__ with invoke(command, args) and listen/unlisten for events.
// `handler_name` is the script message handler's name; `origin` our pages' origin.
std::string bridge_script(std::string_view handler_name, std::string_view origin);

}  // namespace quenlo::shell
