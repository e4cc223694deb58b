// The local speech service's request bodies, read strictly by their field tables: the spoken
// text, the OpenAI-style speech request and the audio-file request. The input's first byte picks
// the body and the rest is its text. A body that reads holds exactly what its JSON object says,
// each member absent taking its default.
#include <cstdint>
#include <string>
#include <string_view>

#include "apps/studio/src/agents/agent.h"
#include "apps/studio/src/agents/agent_audio.h"
#include "base/fuzz/check.h"
#include "base/json.h"

namespace {

using quenlo::Json;
using quenlo::fuzz::require;

// An absent key gives an empty string. A member that isn't a string makes get throw, so a reader
// that let one through fails the run here.
std::string text_of(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? std::string() : it->get<std::string>();
}

void speak(std::string_view text) {
    auto body = quenlo::read_speak_body_json(text);
    if (!body) return;
    // Dereferenced without a test: whatever the strict reader accepts must also parse as plain
    // JSON.
    const Json v = *quenlo::parse_json(text);
    require(body->text == v.at("text").get<std::string>(), "the text is the body's");
    // An absent style is looked up as the empty name, so the reader's default must equal what that
    // lookup gives.
    require(body->source == text_of(v, "source") &&
                body->style == quenlo::agent_style_named(text_of(v, "style")),
            "the source and style are the body's");
    std::vector<std::uint32_t> pids;
    if (v.contains("pids"))
        for (const Json& p : v.at("pids")) pids.push_back(p.get<std::uint32_t>());
    // Order and repeats count: [7, 7] must read as two ids, and an absent list as none.
    require(body->pids == pids, "the process ids are the body's");
}

void openai(std::string_view text) {
    auto body = quenlo::read_openai_speech_json(text);
    if (!body) return;
    const Json v = *quenlo::parse_json(text);
    require(body->input == v.at("input").get<std::string>(), "the input is the body's");
    require(body->voice == text_of(v, "voice"), "the voice is the body's");
    const auto format = v.find("response_format");
    const bool none = format == v.end() || format->is_null();
    // An empty string is still a format: "" must read as set, while null and an absent member must
    // read as unset.
    require(none ? !body->response_format : body->response_format == format->get<std::string>(),
            "the format is the body's, null as absent");
}

void ask(std::string_view text) {
    auto body = quenlo::read_ask_json(text);
    if (!body) return;
    const Json v = *quenlo::parse_json(text);
    const Json& lines = v.at("lines");
    // Comes before the loop, which indexes the body's lines by the JSON list's count.
    require(body->lines.size() == lines.size(), "every line is read");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = body->lines[i];
        // A line's text is required, so `at` throws if the reader took a line without it; voice
        // and name may be absent.
        require(line.text == lines[i].at("text").get<std::string>() &&
                    line.voice == text_of(lines[i], "voice") &&
                    line.name == text_of(lines[i], "name"),
                "a line is the body's");
    }
    require(body->voice == text_of(v, "voice") && body->format == text_of(v, "format") &&
                body->name == text_of(v, "name") && body->source == text_of(v, "source"),
            "the members are the body's");
    // An absent flag must read as false; the contains test keeps `at` from throwing then.
    require(body->script == (v.contains("script") && v.at("script").get<bool>()),
            "the script flag is the body's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is nothing to pick by, and size - 1 would wrap around.
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The remainder gives every byte value a body: 7 % 3 is 1, the speech request. A single-byte
    // input tests that body's reader with empty text.
    switch (data[0] % 3) {
        case 0:
            speak(text);
            break;
        case 1:
            openai(text);
            break;
        case 2:
            ask(text);
            break;
    }
    return 0;
}
