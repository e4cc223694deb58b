/*
 * Runs the qwen C library behind C++ types: it loads the model, makes voices from recordings and
 * speaks text with them. synthesize settles the language, then either streams a long text straight
 * to the caller's sink or collects a short one and retries until a take is usable. Both ways go
 * through synthesize_once, whose call into the library reports back through callbacks that share
 * one CallbackState. Exceptions must not pass through the C code, so the audio callback stores
 * what a sink throws and it becomes an Error after the call returns. A voice is bound to the
 * talker file name it was made with.
 */
#include "voice-engine/engine.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <vector>

#include "qwen.h"
#include "voice-engine/numbers.h"
#include "base/utf.h"

namespace quenlo {

namespace {

constexpr std::size_t kShortText = 30;  // characters
constexpr int kShortAttempts = 5;
// The first three attempts may use the reference recording's text and codes; the last two go by
// the speaker embedding without them.
constexpr int kInContextAttempts = 3;
// 1,200 samples in 50 ms means 24,000 samples a second, the rate behind the other sample counts
// here.
constexpr std::size_t kWindow = 1200;  // 50 ms
// The two levels are apart on purpose of the logic: a window between 0.003 and 0.02 neither proves
// speech nor counts as silence.
constexpr double kSpeechRms = 0.02;
constexpr double kSilenceRms = 0.003;
constexpr std::uint64_t kMaxSilence = 28800;      // 1.2 s after speech
constexpr std::uint64_t kMaxSilentStart = 24000;  // 1 s without speech, short texts

// Atomic because the log callback may read it while another thread sets it. Messages below this
// level are dropped.
std::atomic<std::int32_t> g_log_level{2};

// Indexed by the numeric value of Language, so the order must follow the enum's.
constexpr std::array<std::string_view, 8> kLanguageNames = {
    "english", "spanish", "german", "french", "portuguese", "italian", "japanese", "russian"};

// The text as valid UTF-8: each invalid byte becomes U+FFFD. The model's name is made this way,
// and stored voices carry it.
std::string lossy_utf8(std::string_view s) { return replace_invalid_utf8(s, Utf8Repair::EachByte); }

// A C text for the library; refuses an embedded NUL, which would cut it short.
Result<std::string> c_text(std::string s) {
    if (s.find('\0') != std::string::npos) return fail("string contains a NUL byte");
    return s;
}

// Eight running sums of squares, so the compiler keeps them in vector registers; a window holds
// at most 1,200 samples, well within a float's precision.
double window_rms(const float* s, std::size_t n) {
    float acc[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t l = 0; l < 8; ++l) acc[l] += s[i + l] * s[i + l];
    // The up to seven samples left over join the first sum.
    for (; i < n; ++i) acc[0] += s[i] * s[i];
    double sum = 0;
    for (float a : acc) sum += a;
    return n == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(n));
}

// A short text's take is kept when at least 0.2 s of it, in 50 ms windows, is speech.
bool usable_take(const std::vector<float>& take) {
    std::size_t speech = 0;
    for (std::size_t at = 0; at < take.size(); at += kWindow)
        if (window_rms(take.data() + at, std::min(kWindow, take.size() - at)) > kSpeechRms)
            ++speech;
    // Four windows are enough: 4 / 20 = 0.2. A shorter last window counts as much as a full one.
    return static_cast<float>(speech) / 20.0f >= 0.2f;
}

bool is_romance(Language l) {
    return l == Language::Es || l == Language::Fr || l == Language::Pt || l == Language::It;
}

// Lives on synthesize_once's stack and refers to its caller's sink and flag, so it is valid just
// for the one library call.
struct CallbackState {
    const SpeechSink& sink;
    const std::atomic<bool>& cancel;
    // In samples, carried across chunks, so a pause that spans several chunks is measured whole.
    std::uint64_t silence_run = 0;
    std::uint64_t total = 0;
    bool speech_seen = false;
    bool stopped = false;  // the silence guard ended synthesis
    bool short_text = false;
    std::exception_ptr sink_error = nullptr;  // what the sink threw; ends the call as an Error
};

// A sink that threw `thrown`, as the error its synthesis ends with.
Error sink_failure(const std::exception_ptr& thrown) {
    // An exception_ptr can be looked into only by rethrowing it. A standard exception keeps its
    // message; anything else gets the general text.
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return Error(e.what()).context("the audio sink failed");
    } catch (...) {
        return Error("the audio sink failed");
    }
}

// Hands `samples` to the sink outside the library's callback, under the same rule.
Result<bool> deliver(const SpeechSink& sink, std::span<const float> samples) {
    try {
        return sink(samples);
    } catch (...) {
        return std::unexpected(sink_failure(std::current_exception()));
    }
}

// Returning false asks the library to stop. Three things lead there, and synthesize_once tells
// them apart: the silence guard sets `stopped`, a throwing sink sets `sink_error`, and cancelling
// or a sink's own false sets neither.
bool audio_chunk_callback(const float* samples, std::int32_t count, void* user) noexcept {
    auto& st = *static_cast<CallbackState*>(user);
    if (st.cancel.load()) return false;
    std::size_t n = count > 0 && samples != nullptr ? static_cast<std::size_t>(count) : 0;
    // Windows start afresh with each chunk, so the last may be short; the silence run therefore
    // grows by the real length.
    for (std::size_t at = 0; at < n; at += kWindow) {
        std::size_t len = std::min(kWindow, n - at);
        double rms = window_rms(samples + at, len);
        // Once set it stays set for the call: silence before the first speech is not counted in
        // the run, but a short text has its own limit for it.
        if (rms > kSpeechRms) st.speech_seen = true;
        if (st.speech_seen && rms < kSilenceRms)
            st.silence_run += len;
        else
            st.silence_run = 0;
    }
    st.total += n;
    // 24 full silent windows make exactly 28,800 samples and are still allowed; the 25th trips the
    // guard. The chunk that trips it is not given to the sink.
    if ((st.short_text && !st.speech_seen && st.total > kMaxSilentStart) ||
        st.silence_run > kMaxSilence) {
        st.stopped = true;
        return false;
    }
    // Keeps refusing if the library calls again after the guard has fired.
    if (st.stopped) return false;
    try {
        return st.sink(std::span<const float>(samples, n));
    } catch (...) {
        st.sink_error = std::current_exception();
        return false;
    }
}

bool cancel_callback(void* user) noexcept {
    return static_cast<const std::atomic<bool>*>(user)->load();
}

void engine_log_callback(std::int32_t level, const char* message) noexcept {
    // The level test comes before any formatting, so dropped messages cost little.
    if (message == nullptr || level < g_log_level.load()) return;
    try {
        std::string line = fmt::format("[engine] {}\n", lossy_utf8(message));
        std::fwrite(line.data(), 1, line.size(), stderr);
    } catch (...) {
    }
}

}  // namespace

void set_engine_log_level(std::int32_t level) {
    // Set before the callback is installed, so its first message already meets the new level.
    g_log_level.store(level);
    qt_log_set(engine_log_callback, nullptr);
}

std::string qt_error_text() {
    const char* e = qt_last_error();
    return e != nullptr ? lossy_utf8(e) : std::string();
}

std::string_view language_name(Language lang) {
    auto i = static_cast<std::size_t>(lang);
    return i < kLanguageNames.size() ? kLanguageNames[i] : std::string_view();
}

Language choose_language(Language detected, Language hint) {
    // A hint outside the eight known languages is treated as no hint, as it could come from a cast
    // number.
    if (static_cast<std::uint8_t>(hint) > 7) hint = Language::None;
    if (detected == Language::None) {
        // With nothing detected the hint decides, then the default language, then English.
        if (hint != Language::None) return hint;
        Language d = default_language();
        return static_cast<std::uint8_t>(d) > 7 ? Language::En : d;
    }
    // Related languages are easily confused in short texts, so the hint settles it: Portuguese
    // detected with a Spanish hint gives Spanish, while German detected with that hint stays
    // German.
    if (is_romance(detected) && is_romance(hint)) return hint;
    return detected;
}

// 100 characters allow (16 + 2) × 12.5 = 225 frames, or (45 + 2) × 12.5 = 587.5, rounded up to
// 588, in Japanese. The constant 2 leaves even an empty text 25 frames.
std::int32_t frame_budget(std::size_t chars, Language lang) {
    const float n = static_cast<float>(chars);
    const float k = lang == Language::Ja ? 0.45f : 0.16f;
    const float x = std::ceil((n * k + 2.0f) * 12.5f);
    if (std::isnan(x)) return 0;
    // The largest float below 2^31; converting anything greater to int32 would be undefined.
    if (x > 2147483520.0f) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(x);
}

Engine::Engine(std::shared_ptr<Watermarker> watermarker, std::string name, qt_engine* handle)
    : watermarker_(std::move(watermarker)), name_(std::move(name)), handle_(handle) {}

// The engine owns the handle from construction on.
Engine::~Engine() { qt_free(handle_); }

Result<std::shared_ptr<const Engine>> Engine::load(const std::filesystem::path& talker,
                                                   const std::filesystem::path& tokenizer,
                                                   const std::filesystem::path& watermark,
                                                   std::optional<std::string_view> extra) {
    // Loaded before the model, so a failure here leaves no library handle to free.
    ASSIGN_OR_RETURN(auto watermarker, Watermarker::load(watermark));

    // These strings must outlive qt_init, because the parameters hold bare pointers into them.
    ASSIGN_OR_RETURN(auto talker_c, c_text(lossy_utf8(talker.native())));
    ASSIGN_OR_RETURN(auto tokenizer_c, c_text(lossy_utf8(tokenizer.native())));
    std::optional<std::string> extra_c;
    if (extra) {
        ASSIGN_OR_RETURN(auto e, c_text(std::string(*extra)));
        extra_c = std::move(e);
    }

    QtInitParams params;
    std::memset(&params, 0, sizeof params);
    qt_init_default_params(&params);
    params.talker_path = talker_c.c_str();
    params.tokenizer_path = tokenizer_c.c_str();
    params.extra = extra_c ? extra_c->c_str() : nullptr;
    qt_engine* handle = qt_init(&params);
    if (handle == nullptr) return fail(fmt::format("failed to load model: {}", qt_error_text()));

    // The engine takes the handle before the model type is checked, so the error return below
    // frees it through the destructor.
    std::shared_ptr<const Engine> engine(
        new Engine(std::move(watermarker), lossy_utf8(talker.filename().native()), handle));
    const char* type = qt_model_type(handle);
    std::string kind = type != nullptr ? lossy_utf8(type) : std::string();
    if (kind != "base")
        return fail(fmt::format("{} is a '{}' model; voice cloning needs a 'base' model",
                                engine->name_, kind));
    return engine;
}

Result<bool> Engine::synthesize(std::string_view text, Language hint, const Voice& voice,
                                const std::atomic<bool>& cancel, const SpeechSink& sink) const {
    // Compares the talker's file name without its folder: a moved model still matches, a renamed
    // one does not.
    if (voice.talker != name_)
        return fail(
            fmt::format("voice was made with {} but the loaded model is {}", voice.talker, name_));
    Language lang = choose_language(detect_language(text), hint);
    // Long text is spoken in one attempt and reaches the sink while it is being made.
    if (char_count(text) >= kShortText)
        return synthesize_once(text, lang, voice, true, cancel, sink);

    // A short text's take is judged whole before any of it is heard.
    std::vector<float> take;
    SpeechSink collect = [&take](std::span<const float> s) {
        take.insert(take.end(), s.begin(), s.end());
        return true;
    };
    for (int attempt = 1; attempt <= kShortAttempts; ++attempt) {
        // Drops the rejected take, so that attempts do not run together.
        take.clear();
        auto r = synthesize_once(text, lang, voice, attempt <= kInContextAttempts, cancel, collect);
        // An error or a cancelled run ends the retries at once; only a completed but unusable take
        // leads to another.
        if (!r || !*r) return r;
        if (usable_take(take)) return deliver(sink, take);
    }
    // True with nothing delivered: the result tells that the run was not cancelled, not that there
    // was sound.
    return true;
}

Result<bool> Engine::synthesize_auto(std::string_view text, const Voice& voice,
                                     const std::atomic<bool>& cancel,
                                     const SpeechSink& sink) const {
    return synthesize(text, Language::None, voice, cancel, sink);
}

Result<bool> Engine::synthesize_once(std::string_view text, Language lang, const Voice& voice,
                                     bool in_context, const std::atomic<bool>& cancel,
                                     const SpeechSink& sink) const {
    // Must stay alive as long as the view `t` taken from it.
    NormalizedText normalized = normalize_text(text, lang);
    std::string_view t = normalized.view();
    ASSIGN_OR_RETURN(auto text_c, c_text(std::string(t)));
    ASSIGN_OR_RETURN(auto lang_c, c_text(std::string(language_name(lang))));
    ASSIGN_OR_RETURN(auto ref_c, c_text(voice.ref_text));

    const std::size_t chars = char_count(t);
    CallbackState state{sink, cancel};
    // Counted on the normalized text, whereas synthesize counts the text as given, so the two can
    // differ.
    state.short_text = chars < kShortText;

    QtTtsParams p;
    std::memset(&p, 0, sizeof p);
    // Fills in the library's defaults, so it has to come before the assignments below; max_frames
    // is later read back from it.
    qt_tts_default_params(&p);
    p.text = text_c.c_str();
    p.language = lang_c.c_str();
    p.speaker_embedding = voice.spk_emb.data();
    p.speaker_embedding_length = static_cast<std::int32_t>(
        std::min<std::size_t>(voice.spk_emb.size(), std::numeric_limits<std::int32_t>::max()));
    // The library reads ref_t frames of codes: only a voice whose codes really hold them is
    // given in context.
    bool codes_complete = voice.ref_t >= 0 && voice.num_codebooks > 0 &&
                          voice.codes.size() >= static_cast<std::size_t>(voice.ref_t) *
                                                    static_cast<std::size_t>(voice.num_codebooks);
    // Otherwise the voice is given by its speaker embedding without reference text or codes.
    if (in_context && !voice.ref_text.empty() && codes_complete) {
        p.ref_text = ref_c.c_str();
        p.ref_codes = voice.codes.data();
        p.ref_frames = voice.ref_t;
    }
    // The budget can lower the library's own limit but not raise it.
    p.max_frames = std::min(p.max_frames, frame_budget(chars, lang));
    p.cancel = cancel_callback;
    // The library takes a plain void pointer; cancel_callback does no more than load the flag.
    p.cancel_user = const_cast<std::atomic<bool>*>(&cancel);
    p.audio = audio_chunk_callback;
    p.audio_user = &state;

    QtAudio out;
    std::memset(&out, 0, sizeof out);
    const std::int32_t rc = qt_synthesize(handle_, &p, &out);
    // The audio already went through the callback, so what the library returns here is released
    // unread on success and failure alike.
    qt_audio_free(&out);
    // Checked before the return code, since a throwing sink also stops the library and would
    // otherwise look like a cancelled run.
    if (state.sink_error) return std::unexpected(sink_failure(state.sink_error));
    if (rc == QT_OK) return true;
    // A stop by the silence guard counts as a finished text and gives true; a stop by cancelling
    // or by the sink gives false.
    if (rc == QT_ERR_STOPPED) return state.stopped;
    return fail(fmt::format("synthesis failed ({}): {}", rc, qt_error_text()));
}

Result<Voice> Engine::extract_voice(std::span<const float> samples,
                                    std::string_view transcript) const {
    QtVoiceRef ref;
    std::memset(&ref, 0, sizeof ref);
    // Callers pass at most a few million samples; the count is the library's 32-bit integer.
    auto count = static_cast<std::int32_t>(
        std::min<std::size_t>(samples.size(), std::numeric_limits<std::int32_t>::max()));
    if (qt_extract_voice_ref(handle_, samples.data(), count, &ref) != QT_OK)
        return fail(fmt::format("voice extraction failed: {}", qt_error_text()));
    // Frees the library's buffers on leaving the function, even when copying out of them throws.
    struct Release {
        QtVoiceRef& ref;
        ~Release() { qt_voice_ref_free(&ref); }
    } release{ref};

    Voice v;
    v.version = 1;
    v.talker = name_;
    // If nothing is left after trimming, synthesize_once will not use the voice in context.
    v.ref_text = std::string(trim(transcript));
    if (ref.speaker_embedding != nullptr && ref.speaker_embedding_length > 0)
        v.spk_emb.assign(ref.speaker_embedding,
                         ref.speaker_embedding + ref.speaker_embedding_length);
    v.num_codebooks = ref.codebooks;
    v.ref_t = ref.frames;
    // The codes are frames × codebooks long, so 100 frames of 16 codebooks are 1,600 values.
    // synthesize_once checks the same product before it hands them back.
    if (ref.codes != nullptr && ref.frames > 0 && ref.codebooks > 0)
        v.codes.assign(ref.codes, ref.codes + static_cast<std::size_t>(ref.frames) *
                                                  static_cast<std::size_t>(ref.codebooks));
    return v;
}

}  // namespace quenlo
