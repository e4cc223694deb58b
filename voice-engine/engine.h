// The speech engine binding: the only code that talks to the speech library. One `Engine` per
// process, loaded once and then shared read-only by every speaking path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "voice-engine/text.h"
#include "voice-engine/voice.h"
#include "voice-engine/watermark.h"

struct qt_engine;

namespace quenlo {

// Receives synthesised audio, mono 32-bit floats at 24,000 Hz, and answers whether to go on.
// Called only while Engine::synthesize runs, never twice at once, possibly on a thread of the
// speech library. A sink that fails should answer false. One that throws ends the call all the
// same: the library stops at once, nothing is rethrown, and synthesize returns the Error "the
// audio sink failed" over the exception's what() (alone for an exception of another type); what
// was delivered before stays delivered.
using SpeechSink = std::function<bool(std::span<const float>)>;

inline constexpr std::uint32_t kSpeechRate = 24000;

// Sets the lowest level of library log messages written to standard error as "[engine] ..." and
// installs the log callback. Process start calls it with 2 before any other library call.
void set_engine_log_level(std::int32_t level);

// The library's last error text; empty when it has none, invalid UTF-8 replaced.
std::string qt_error_text();

// The language name the library is given: "english" ... "russian"; empty above 7.
std::string_view language_name(Language lang);

// The language a text is spoken in: the detected one, except that among es, fr, pt and it the
// caller's hint wins; with nothing detected the hint, else the default language (en above 7).
// A hint above 7 counts as none.
Language choose_language(Language detected, Language hint);

// Frames the library may make for a text of `chars` characters: k seconds per character (0.45 in
// Japanese, 0.16 otherwise) plus 2 s at 12.5 frames per second, in 32-bit floats, saturated.
std::int32_t frame_budget(std::size_t chars, Language lang);

class Engine {
  public:
    // Loads the watermark generator, then the talker and tokenizer models; the talker must be a
    // "base" model. The application passes no extra text. Nothing here changes the process as a
    // whole: a program that speaks tunes its heap at its start (platform::tune_heap_for_audio).
    static Result<std::shared_ptr<const Engine>> load(
        const std::filesystem::path& talker, const std::filesystem::path& tokenizer,
        const std::filesystem::path& watermark,
        std::optional<std::string_view> extra = std::nullopt);

    // Speaks `text` in `voice`. true: spoken to its end (or ended by the silence guard, or a
    // short text without a usable take, which delivers nothing); false: `cancel` was raised or the
    // sink refused. `hint` is a Language or Language::None.
    Result<bool> synthesize(std::string_view text, Language hint, const Voice& voice,
                            const std::atomic<bool>& cancel, const SpeechSink& sink) const;
    Result<bool> synthesize_auto(std::string_view text, const Voice& voice,
                                 const std::atomic<bool>& cancel, const SpeechSink& sink) const;

    // A new voice from mono 24,000 Hz samples and their transcript.
    Result<Voice> extract_voice(std::span<const float> samples, std::string_view transcript) const;

    // The talker model's file name: what a voice's `talker` must match.
    const std::string& name() const { return name_; }
    const std::shared_ptr<Watermarker>& watermarker() const { return watermarker_; }

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();

  private:
    Engine(std::shared_ptr<Watermarker> watermarker, std::string name, qt_engine* handle);

    Result<bool> synthesize_once(std::string_view text, Language lang, const Voice& voice,
                                 bool in_context, const std::atomic<bool>& cancel,
                                 const SpeechSink& sink) const;

    // Released in reverse order: the library handle first, then the name, then the watermarker.
    std::shared_ptr<Watermarker> watermarker_;
    std::string name_;
    qt_engine* handle_;
};

}  // namespace quenlo
