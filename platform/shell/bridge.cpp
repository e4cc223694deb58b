/*
 * Carries commands, answers and events between a page and the program as text. The page script
 * made by bridge_script posts each call as a message and turns the reply envelope back into a
 * value, a buffer or a rejection, while a Responder holds the program's end of one call until it
 * is answered. Events go the other way: event_batch_script packs them into a call of the function
 * that bridge_script defines in the page, which hands each to the listeners of its name. Text that
 * enters a script as a value goes through js_string_literal first.
 */
#include "platform/shell/bridge.h"

#include <fmt/format.h>

#include "base/json.h"

namespace quenlo::shell {

// The call this responder still holds is answered with an error before the other one is taken
// over; otherwise its page promise would stay pending. Without the self-check, an assignment to
// itself would answer a call that is still in use.
Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        if (send_) answer({Answer::Kind::error, "the command was not answered"});
        send_ = std::exchange(other.send_, nullptr);
    }
    return *this;
}

Responder::~Responder() {
    if (send_) answer({Answer::Kind::error, "the command was not answered"});
}

// send_ is emptied before it is called, so a second answer, the destructor, or a call that comes
// back here from inside send finds nothing to send. This is what keeps the answer to exactly one.
void Responder::answer(Answer a) {
    if (!send_) return;
    auto send = std::exchange(send_, nullptr);
    send(std::move(a));
}

std::string not_found_message(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

// Only the last star needs to be remembered: when a later character fails, that star takes one
// more character of the label and matching resumes behind it. With "a*c" and "abcc" the star first
// takes nothing, then "b", then "bc", and the last "c" matches. Without a star the pattern must
// equal the label, and an empty pattern matches only an empty label.
bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob with one star back-track point.
    std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
    while (l < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p;
            ++l;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Denies by default: a key that is not in the map and a key with an empty pattern list both give
// false.
bool command_granted(const GrantedCommands& granted, const std::string& key,
                     std::string_view window_label) {
    auto it = granted.find(key);
    if (it == granted.end()) return false;
    for (const auto& pattern : it->second)
        if (label_matches(pattern, window_label)) return true;
    return false;
}

// Works byte by byte, so other UTF-8 text passes through unchanged. Escaping '<' keeps "</script>"
// from ending an inline script that holds the literal. U+2028 and U+2029 are the bytes e2 80 a8
// and e2 80 a9, hence the look at two bytes ahead; a sequence cut short at the end is copied as it
// is.
std::string js_string_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == '<' || c == 0x7f) {
            out += fmt::format("\\u{:04x}", c);
        } else if (c == 0xe2 && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// A payload is encoded twice on purpose. {"a":1} becomes a JSON string inside the batch array, and
// the array becomes one script literal, so a payload that does not parse costs the page that event
// and not the batch. The guard before the call makes the script do nothing in a page without the
// bridge. The pointers must not be null.
std::string event_batch_script(const std::vector<const Event*>& events) {
    std::string batch = "[";
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i) batch += ',';
        batch += '[';
        append_json_string(batch, events[i]->name);
        batch += ',';
        append_json_string(batch, events[i]->payload_json);
        batch += ']';
    }
    batch += ']';
    return "window.__QUENLO_EVENTS__&&window.__QUENLO_EVENTS__(" + js_string_literal(batch) + ");";
}

std::string policy_with_script_sources(std::string_view policy,
                                       const std::vector<std::string>& sources) {
    std::string out;
    bool found = false;
    std::size_t start = 0;
    // The bound is inclusive so that an empty policy and the empty piece after a trailing
    // semicolon are still visited; substr at the very end is valid and gives an empty piece.
    while (start <= policy.size()) {
        auto end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        auto directive = policy.substr(start, end - start);
        std::string part(directive);
        auto trimmed = directive;
        while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
        // The name must end there or be followed by a space, so script-src-elem is not mistaken
        // for it. Only the first match is extended, since browsers ignore a repeated directive.
        if (!found && (trimmed == "script-src" || trimmed.starts_with("script-src "))) {
            found = true;
            for (const auto& s : sources) part += " " + s;
        }
        if (!out.empty() || start > 0) out += ";";
        out += part;
        start = end + 1;
        if (end == policy.size()) break;
    }
    // With "img-src *" and one source x the result is "img-src *; script-src x"; an empty policy
    // gives just "script-src x".
    if (!found) {
        std::string extra = "script-src";
        for (const auto& s : sources) extra += " " + s;
        out += out.empty() ? extra : "; " + extra;
    }
    return out;
}

// The template goes through fmt, so each brace of the script is doubled and only {origin} and
// {name} are filled in, both as finished string literals. The script returns early if the bridge
// already exists, since defining the property again would throw. Calls post either cmd with args
// or cmd with base64 bytes, and replies are told apart by the field they carry: bytes, failure or
// json. A listener is stored under the id that the listen command answers, and that id also
// removes it.
std::string bridge_script(std::string_view handler_name, std::string_view origin) {
    // A failure record comes back resolved in its envelope and is thrown as the parsed value; the
    // reply promise of postMessage rejects with an Error or a string for the shell's own errors,
    // and callers get the text.
    return fmt::format(R"JS((() => {{
  if (window.top !== window || location.origin !== {origin} || window.__QUENLO__) return;
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[{name}];
  if (!port) return;
  const listeners = new Map();
  const base64 = (view) => {{
    const u8 = new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
    let text = '';
    for (let i = 0; i < u8.length; i += 0x8000) text += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return btoa(text);
  }};
  const invoke = (cmd, args) => {{
    let message = {{cmd: String(cmd), args: args === undefined ? {{}} : args}};
    if (args instanceof ArrayBuffer) args = new Uint8Array(args);
    if (ArrayBuffer.isView(args)) message = {{cmd: String(cmd), bytes: base64(args)}};
    return port.postMessage(message).then((answer) => {{
      if (answer && typeof answer.bytes === 'string') {{
        const text = atob(answer.bytes);
        const out = new Uint8Array(text.length);
        for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
        return out.buffer;
      }}
      if (answer && typeof answer.failure === 'string') {{
        let record;
        try {{ record = JSON.parse(answer.failure); }} catch (e) {{ throw 'the answer is not JSON'; }}
        throw record;
      }}
      if (!answer || typeof answer.json !== 'string') return undefined;
      try {{ return JSON.parse(answer.json); }} catch (e) {{ throw 'the answer is not JSON'; }}
    }}, (e) => {{
      throw (e instanceof Error ? e.message : String(e));
    }});
  }};
  const listen = async (event, handler) => {{
    const id = await invoke('plugin:event|listen', {{event}});
    listeners.set(id, {{event, handler}});
    return () => unlisten(event, id);
  }};
  const unlisten = (event, id) => {{
    listeners.delete(id);
    return invoke('plugin:event|unlisten', {{event, eventId: id}});
  }};
  Object.defineProperty(window, '__QUENLO_EVENTS__', {{value: (text) => {{
    for (const [event, payload] of JSON.parse(text)) {{
      let value;
      try {{ value = JSON.parse(payload); }} catch (e) {{ continue; }}
      for (const [id, l] of listeners) {{
        if (l.event === event) {{
          try {{ l.handler({{event, id, payload: value}}); }} catch (e) {{ console.error(e); }}
        }}
      }}
    }}
  }}}});
  // Not frozen: the facility scripts that follow add their interfaces to it.
  Object.defineProperty(window, '__QUENLO__', {{value: {{
    invoke, core: Object.freeze({{invoke}}), event: Object.freeze({{listen, unlisten}})
  }}}});
}})();
)JS",
                       fmt::arg("origin", js_string_literal(origin)),
                       fmt::arg("name", js_string_literal(handler_name)));
}

}  // namespace quenlo::shell
