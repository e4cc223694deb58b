#include "apps/studio/src/bin/quenlo-say/companion.h"

#include <charconv>
#include <cstdlib>
#include <span>

#include "apps/studio/src/bin/quenlo-say/audio_jobs.h"
#include "apps/studio/src/bin/quenlo-say/client.h"
#include "apps/studio/src/bin/quenlo-say/console_texts.h"
#include "apps/studio/src/bin/quenlo-say/hooks.h"
#include "apps/studio/src/bin/quenlo-say/mcp.h"
#include "base/utf.h"
#include "platform/system/standard_streams.h"

namespace quenlo::say {
namespace {

constexpr std::string_view kUsage =
    "usage: quenlo-say \"text\" | --stdin | --out a.m4a [--voice Linnea] \"text\" | --claude-hook "
    "| --codex-hook | --codex <json> | --mcp";

// An environment value that is valid UTF-8; none otherwise.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// The modes that write to the person at the console speak the window's language; those of the
// agents stay English.
void speak_the_windows_language() {
    if (auto dir = companion_data_dir()) use_window_language(*dir);
}

// A line for the person at the console; a failed write loses it.
void print_error(std::string_view line) {
    (void)platform::write_standard_error(std::string(line) + '\n');
}

int say(const std::string& text) {
    auto answer = speak_via_app(text, "plain", "command line");
    if (answer) return 0;
    print_error(answer.error().message());
    return 1;
}

// Standard input as the text to say, after the service is found (so a stopped program is told
// at once, not after a long input has been read), reading at most the longest text sent and one
// byte more: a longer text is refused whole, never cut and sent.
int say_stdin() {
    if (auto found = find_service(); !found) {
        append_log(found.error().message());
        print_error(found.error().message());
        return 1;
    }
    // Read to the end or until the buffer is full; a failed read ends the text there.
    std::string text(kTextLimit + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const auto n = platform::read_standard_input(std::span(text).subspan(got));
        if (!n || *n == 0) break;
        got += *n;
    }
    if (got > kTextLimit) {
        append_log(too_long_text());
        print_error(too_long_text());
        return 1;
    }
    text.resize(got);
    if (!valid_utf8(text)) text.clear();
    return say(text);
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

int companion_main(std::vector<std::string> words) {
    set_process_words(words);
    std::optional<std::uint16_t> port;
    std::optional<std::string> key;
    std::size_t first = 0;
    while (words.size() - first >= 2 && (words[first] == "--key" || words[first] == "--port")) {
        if (words[first] == "--key")
            key = words[first + 1];
        else
            port = parse_port(words[first + 1]);
        first += 2;
    }
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(first));
    if (!port)
        if (auto value = env("QUENLO_PORT")) port = parse_port(*value);
    if (!key) key = env("QUENLO_KEY");
    if (port && key) set_service_override({*port, *key});

    if (words.empty() || words[0] == "-h" || words[0] == "--help") {
        print_error(kUsage);
        return 0;
    }
    const std::string& mode = words[0];
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    const bool agents_mode = mode == "--mcp" || mode == "--claude-hook" || mode == "--codex-hook" ||
                             mode == "--hermes-hook" || mode == "--cursor-reply" ||
                             mode == "--codex" || mode == "--codex-chain";
    if (!agents_mode) speak_the_windows_language();
    if (mode == "--stdin") return say_stdin();
    if (mode == "--out") {
        auto line = make_audio_file(rest);
        if (!line) {
            print_error(line.error().message());
            return 1;
        }
        (void)platform::write_standard_output(*line + '\n');
        return 0;
    }
    if (mode == "--mcp") {
        run_mcp_server();
        return 0;
    }
    if (mode == "--claude-hook") return claude_hook(), 0;
    if (mode == "--codex-hook") return codex_hook(), 0;
    if (mode == "--hermes-hook") return hermes_hook(), 0;
    if (mode == "--cursor-reply") return cursor_hook(), 0;
    if (mode == "--codex") {
        codex_notify(rest.empty() ? std::nullopt : std::optional<std::string>(rest[0]));
        return 0;
    }
    if (mode == "--codex-chain") return run_codex_chain(rest);
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) text += ' ';
        text += words[i];
    }
    return say(text);
}

}  // namespace quenlo::say
