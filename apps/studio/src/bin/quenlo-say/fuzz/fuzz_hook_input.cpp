// The hooks' input reader and the sentences the agents' hook events give. The first three bytes
// set the reader's limits and how the source cuts the rest, which is the hook's standard input.
// The kept text is the same however the source cuts the bytes and never longer than its limit; a
// string that reads back is the one sent, and one too long to be kept is null. Each agent's
// sentence from the input is valid UTF-8 in one of the two styles.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apps/studio/src/bin/quenlo-say/hooks.h"
#include "base/json.h"
#include "base/utf.h"
#include "base/fuzz/check.h"

namespace {

using quenlo::Json;
using quenlo::fuzz::require;
using quenlo::say::HookInputLimits;

// The bytes of `input` in pieces of `first`, then `first` + 1, ... bytes, up to the buffer.
std::optional<std::string> read_cut(std::string_view input, std::size_t first,
                                    const HookInputLimits& limits) {
    std::size_t at = 0, piece = first;
    return quenlo::say::read_bounded_json_text(
        [&](std::span<char> buffer) {
            const std::size_t n = std::min({piece++, buffer.size(), input.size() - at});
            std::copy_n(input.data() + at, n, buffer.data());
            at += n;
            return n;
        },
        limits);
}

// `kept` is `sent` with some strings made null: only those that could not be kept, and at least
// every one too long however it was written.
void check_kept(const Json& sent, const Json& kept, std::size_t longest) {
    if (sent.is_string()) {
        const auto& text = sent.get_ref<const std::string&>();
        if (kept.is_null()) return;
        require(text.size() + 2 <= longest, "a string too long to be kept is null");
        require(kept == sent, "a kept string is the one sent");
        return;
    }
    require(kept.type() == sent.type(), "only strings change");
    if (sent.is_object()) {
        require(kept.size() == sent.size(), "an object keeps its members");
        auto k = kept.items().begin();
        for (const auto& [name, value] : sent.items()) {
            require(k.key() == name, "an object keeps its keys");
            check_kept(value, k.value(), longest);
            ++k;
        }
    } else if (sent.is_array()) {
        require(kept.size() == sent.size(), "an array keeps its elements");
        for (std::size_t i = 0; i < sent.size(); ++i) check_kept(sent[i], kept[i], longest);
    } else {
        require(kept == sent, "a value that is no string is kept");
    }
}

void check_sentence(const std::optional<quenlo::say::Spoken>& s) {
    if (!s) return;
    require(quenlo::valid_utf8(s->text), "a sentence is valid UTF-8");
    require(s->style == "reply" || s->style == "alert", "a sentence is a reply or an alert");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const HookInputLimits limits{1 + std::size_t{data[0]}, 64 * (1 + std::size_t{data[1]})};
    const std::size_t first_piece = 1 + data[2] % 16;
    const std::string_view input(reinterpret_cast<const char*>(data) + 3, size - 3);

    const auto whole = read_cut(input, input.size() + 1, limits);
    require(read_cut(input, first_piece, limits) == whole, "the source's cuts do not matter");
    if (whole) require(whole->size() <= limits.most_kept, "no more is kept than the limit");
    auto sent = quenlo::parse_json(input);
    if (sent && whole)
        if (auto kept = quenlo::parse_json(*whole)) check_kept(*sent, *kept, limits.longest_string);

    // The hooks themselves, within the limits they read with.
    const auto text = read_cut(input, input.size() + 1, {});
    if (!text || !quenlo::valid_utf8(*text)) return 0;
    auto event = quenlo::parse_json(*text);
    if (!event) return 0;
    require(*text == input, "within the hooks' limits everything is kept");
    // Claude Code's Stop without its message waits and reads the transcript file it names.
    const bool reads_file = event->is_object() &&
                            event->value("hook_event_name", Json()) == "Stop" &&
                            !event->value("last_assistant_message", Json()).is_string();
    if (!reads_file) check_sentence(quenlo::say::claude_hook_sentence(*event));
    check_sentence(quenlo::say::codex_hook_sentence(*event));
    check_sentence(quenlo::say::hermes_hook_sentence(*event));
    check_sentence(quenlo::say::cursor_hook_sentence(*event));
    if (auto reply = quenlo::say::transcript_reply(input))
        require(quenlo::valid_utf8(*reply), "a transcript's reply is valid UTF-8");
    return 0;
}
