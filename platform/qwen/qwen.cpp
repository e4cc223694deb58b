// The qt_* interface: engines made from two GGUF models, synthesis through espeak-ng, voice
// references from recordings. No exception leaves a function of this file.
#include "qwen.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "analysis.h"
#include "gguf.h"
#include "synth.h"

// Turns plain C records into speech and voice references, and guards the C boundary against
// exceptions. qt_init builds one qt_engine in steps (options, talker model, tokenizer model, then
// the synthesiser) and hands it out only when each step succeeded. After that, synthesis and voice
// extraction read the engine's fields without changing them. Both check their arguments first, do
// the work in C++ containers, then copy results into malloc'd arrays that the matching free
// functions release. Failures go through fail(), which keeps the message per thread for
// qt_last_error(). The log callback is the one piece of process-wide state held here.
struct qt_engine {
    std::string name;        // general.name of the talker model
    std::string model_type;  // qwen-talker.model_type
    std::vector<std::string> languages;
    std::vector<float> band_edges;  // tokenizer's code bands, Hz
    // Stays 8 unless parse_options finds the option; it lets through only 8, 16 and 32.
    int resampler_taps = 8;
};

namespace {

// 2048 frames at 12.5 per second allow about 164 seconds of speech.
constexpr std::int32_t kDefaultMaxFrames = 2048;
constexpr std::int32_t kDefaultChunkFrames = 4;
// The error text in synthesize spells this limit out as a number, so change both together.
constexpr std::int32_t kMaxChunkFrames = 64;
// Tied to the frame size in qwen.h: 24000 Hz / 12.5 = 1920 samples, which is QT_FRAME_SAMPLES.
constexpr double kFrameRate = 12.5;

// Set on failure and not cleared by success, so a result code or null handle must tell the caller
// whether the text is current.
thread_local std::string t_last_error;

std::atomic<qt_log_callback> g_log{nullptr};

// Loads the pointer once, so the null test and the call see the same callback even if another
// thread replaces it in between. The text passed on lives only until the callback returns.
void log_line(std::int32_t level, const std::string& message) {
    if (qt_log_callback cb = g_log.load()) cb(level, message.c_str());
}

// Stores the message before logging it, so a log callback that asks qt_last_error() already gets
// the new text. Returning the code lets callers fail in a single return statement.
std::int32_t fail(std::int32_t code, std::string message) {
    t_last_error = std::move(message);
    log_line(QT_LOG_DEBUG, "error: " + t_last_error);
    return code;
}

// Invalid UTF-8 becomes U+FFFD, so the synthesiser only ever sees well-formed text.
std::string valid_utf8(const char* text) {
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    std::size_t n = std::strlen(text);
    out.reserve(n);
    for (std::size_t i = 0; i < n;) {
        unsigned char c = s[i];
        // The lead byte's high bits give the sequence length; 0 marks a stray continuation byte or
        // an impossible lead byte.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        for (int k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xc0) == 0x80;
        if (ok && len > 1) {
            // The mask keeps the lead byte's payload bits. For C3 A9, 0xC3 & 0x1f is 3, and (3 <<
            // 6) | 0x29 gives U+00E9.
            std::uint32_t cp = c & (0x7f >> len);
            for (int k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3f);
            static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            // Rejects overlong forms, surrogates and values past U+10FFFF. C0 AF decodes to 0x2F,
            // below the two-byte minimum of 0x80, so it is refused although its bit pattern looks
            // right.
            ok = cp >= kMin[len] && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
        }
        if (ok) {
            out.append(text + i, static_cast<std::size_t>(len));
            i += static_cast<std::size_t>(len);
        } else {
            // Skips just one byte after a bad one, so a valid character right behind it is still
            // found. C0 AF therefore yields two replacement characters.
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    return out;
}

// "key=value" words separated by blanks.
bool parse_options(const char* extra, qt_engine& engine, std::string& error) {
    if (extra == nullptr) return true;
    std::string text(extra);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t start = text.find_first_not_of(" \t\n", at);
        if (start == std::string::npos) break;
        std::size_t end = text.find_first_of(" \t\n", start);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(start, end - start);
        at = end;
        std::size_t eq = word.find('=');
        // Without '=' the key is the whole word and the value is empty, which then ends in the
        // unknown option error.
        std::string key = word.substr(0, eq),
                    value = eq == std::string::npos ? "" : word.substr(eq + 1);
        // Matching the exact strings means stoi cannot throw here. If the option is repeated, the
        // last one wins.
        if (key == "resampler-taps" && (value == "8" || value == "16" || value == "32")) {
            engine.resampler_taps = std::stoi(value);
            continue;
        }
        error = "unknown option \"" + word + "\"";
        return false;
    }
    return true;
}

// Fills the engine's name, model type and languages only after all checks have passed; on false,
// `error` holds the reason.
bool load_talker(const char* path, qt_engine& engine, std::string& error) {
    auto file = qwen::read_gguf(path);
    if (!file) {
        error = "talker model " + std::string(path) + ": " + file.error().chain();
        return false;
    }
    std::string arch = file->string("general.architecture").value_or("");
    if (arch != "qwen-talker") {
        error = "talker model " + std::string(path) + " is a '" + arch + "' file, not a talker";
        return false;
    }
    auto type = file->string("qwen-talker.model_type");
    if (!type) {
        error = "talker model " + std::string(path) + " names no qwen-talker.model_type";
        return false;
    }
    auto languages = file->strings("qwen-talker.languages");
    if (!languages || languages->empty()) {
        error = "talker model " + std::string(path) + " names no qwen-talker.languages";
        return false;
    }
    // Checked at load time because synthesize later looks up the voice of any listed language
    // without testing for an empty result.
    for (const std::string& l : *languages) {
        if (qwen::espeak_language(l).empty()) {
            error = "talker model " + std::string(path) + " names an unknown language " + l;
            return false;
        }
    }
    auto embedding = file->integer("qwen-talker.speaker_embedding_length");
    // An absent key gives an empty optional, which compares unequal to the size, so it is refused
    // as well.
    if (embedding != qwen::kEmbeddingSize) {
        error = "talker model " + std::string(path) + " has speaker embeddings of another size";
        return false;
    }
    engine.name = file->string("general.name").value_or("");
    engine.model_type = *type;
    engine.languages = std::move(*languages);
    return true;
}

bool load_tokenizer(const char* path, qt_engine& engine, std::string& error) {
    auto file = qwen::read_gguf(path);
    if (!file) {
        error = "tokenizer model " + std::string(path) + ": " + file.error().chain();
        return false;
    }
    std::string arch = file->string("general.architecture").value_or("");
    if (arch != "qwen-tokenizer") {
        error =
            "tokenizer model " + std::string(path) + " is a '" + arch + "' file, not a tokenizer";
        return false;
    }
    // A missing key compares unequal and fails the test too. Comparing the frame rate exactly
    // works because 12.5 has an exact binary form.
    bool fits = file->integer("qwen-tokenizer.sample_rate") == QT_SAMPLE_RATE &&
                file->number("qwen-tokenizer.frame_rate") == kFrameRate &&
                file->integer("qwen-tokenizer.num_codebooks") == QT_NUM_CODEBOOKS &&
                file->integer("qwen-tokenizer.codebook_size") == QT_CODEBOOK_SIZE;
    if (!fits) {
        error = "tokenizer model " + std::string(path) +
                " is not a 12.5 Hz tokenizer of 16 codebooks of 2048 codes at 24000 Hz";
        return false;
    }
    auto edges = qwen::read_f32_tensor(path, *file, "codec.band_edges");
    if (!edges) {
        error = "tokenizer model " + std::string(path) + ": " + edges.error().chain();
        return false;
    }
    // Bands share their edges, so n bands need n + 1 values. A wrong count skips the loop and is
    // reported as damage.
    bool increasing = edges->size() == qwen::kCodeBands + 1;
    // Each edge must be finite, above 0 and below 12000 Hz, half the sample rate. Strict growth
    // gives every band a width above zero, so 200, 400, 400 would be refused.
    for (std::size_t i = 0; increasing && i < edges->size(); ++i)
        increasing = std::isfinite((*edges)[i]) && (*edges)[i] > 0 && (*edges)[i] < 12000 &&
                     (i == 0 || (*edges)[i] > (*edges)[i - 1]);
    if (!increasing) {
        error = "tokenizer model " + std::string(path) + " has a damaged band table";
        return false;
    }
    engine.band_edges = std::move(*edges);
    return true;
}

// Compares exactly, including case. `language` must not be null, which is why synthesize tests
// that first.
bool speaks(const qt_engine& engine, const char* language) {
    return std::find(engine.languages.begin(), engine.languages.end(), language) !=
           engine.languages.end();
}

std::int32_t synthesize(qt_engine* engine, const QtTtsParams* p, QtAudio* out) {
    if (engine == nullptr || p == nullptr || out == nullptr)
        return fail(QT_ERR_INVALID_ARGUMENT, "engine, parameters and output must not be null");
    // Zeroed before the remaining checks, so qt_audio_free can be called after a later failure.
    // Samples still held from an earlier call must be freed beforehand, since their pointer is
    // overwritten here.
    std::memset(out, 0, sizeof *out);
    if (p->text == nullptr) return fail(QT_ERR_INVALID_ARGUMENT, "no text");
    if (p->language == nullptr) return fail(QT_ERR_INVALID_ARGUMENT, "no language");
    // The rejected name may hold any bytes, so it is cleaned before it enters the error text.
    if (!speaks(*engine, p->language))
        return fail(QT_ERR_INVALID_ARGUMENT,
                    "the model does not speak \"" + valid_utf8(p->language) + "\"");
    if (p->max_frames < 0) return fail(QT_ERR_INVALID_ARGUMENT, "max_frames is negative");
    if (p->chunk_frames < 1 || p->chunk_frames > kMaxChunkFrames)
        return fail(QT_ERR_INVALID_ARGUMENT, "chunk_frames must be 1 to 64");
    // NaN makes every comparison below false and would slip through the range test, hence the
    // separate check.
    bool finite =
        std::isfinite(p->speed) && std::isfinite(p->volume) && std::isfinite(p->pitch_scale);
    if (!finite || p->speed < 0.5f || p->speed > 2.0f || p->volume < 0 || p->volume > 2.0f ||
        p->pitch_scale < 0.5f || p->pitch_scale > 2.0f)
        return fail(QT_ERR_INVALID_ARGUMENT, "speed, volume or pitch_scale out of range");
    // Stays empty when the length is 0, even if a pointer is given; otherwise it views the
    // caller's array without copying it.
    std::span<const float> embedding;
    if (p->speaker_embedding_length != 0) {
        if (p->speaker_embedding == nullptr || p->speaker_embedding_length != qwen::kEmbeddingSize)
            return fail(QT_ERR_INVALID_ARGUMENT,
                        "a speaker embedding has " + std::to_string(qwen::kEmbeddingSize) +
                            " values, not " + std::to_string(p->speaker_embedding_length));
        embedding = {p->speaker_embedding, static_cast<std::size_t>(qwen::kEmbeddingSize)};
    }
    // The code values are not read in this function; what counts is whether the pointer is null
    // and how many frames are claimed.
    if (p->ref_frames < 0 || (p->ref_frames > 0 && p->ref_codes == nullptr))
        return fail(QT_ERR_INVALID_ARGUMENT, "reference frames without codes");

    std::string ref_text = p->ref_text != nullptr ? valid_utf8(p->ref_text) : std::string();
    std::string text = valid_utf8(p->text);
    qwen::SynthRequest r;
    r.text = text;
    r.espeak_voice = qwen::espeak_language(p->language);
    // The reference sets the rate only when its codes come with it.
    r.style = qwen::style_for(embedding, p->ref_codes != nullptr ? ref_text : std::string(),
                              p->ref_frames);
    r.speed = p->speed;
    r.volume = p->volume;
    r.pitch_scale = p->pitch_scale;
    // Widened before multiplying, since a large max_frames times 1920 does not fit in 32 bits. The
    // default gives 2048 * 1920 = 3,932,160 samples.
    r.max_samples = static_cast<std::int64_t>(p->max_frames) * QT_FRAME_SAMPLES;
    // The default of 4 frames makes chunks of 7680 samples, or 0.32 seconds.
    r.chunk_samples = static_cast<std::int64_t>(p->chunk_frames) * QT_FRAME_SAMPLES;
    r.resampler_taps = engine->resampler_taps;
    r.cancel = p->cancel;
    r.cancel_user = p->cancel_user;
    r.audio = p->audio;
    r.audio_user = p->audio_user;
    std::vector<float> take;
    // Samples are gathered only when no callback takes them. The request points at this local
    // vector, so it must outlive the synthesise call.
    if (p->audio == nullptr) r.collect = &take;

    log_line(QT_LOG_DEBUG, "synthesise " + std::to_string(text.size()) + " bytes in " +
                               p->language + ", voice " +
                               (r.style.variant.empty() ? "default" : r.style.variant));
    std::string error;
    std::int32_t rc = qwen::synthesise(r, error);
    // A stop asked for by a callback also leaves here, and anything gathered in `take` is dropped,
    // leaving `out` zeroed.
    if (rc != QT_OK) return fail(rc, error);
    // An empty take succeeds with null samples and count 0. Skipping malloc(0) matters because it
    // may return null, which would look like lack of memory.
    if (p->audio == nullptr && !take.empty()) {
        // Must come from malloc, because qt_audio_free releases it with std::free.
        auto* samples = static_cast<float*>(std::malloc(take.size() * sizeof(float)));
        if (samples == nullptr) return fail(QT_ERR_NO_MEMORY, "out of memory");
        std::copy(take.begin(), take.end(), samples);
        out->samples = samples;
        out->count = static_cast<std::int64_t>(take.size());
    }
    out->sample_rate = QT_SAMPLE_RATE;
    return QT_OK;
}

std::int32_t extract(qt_engine* engine, const float* samples, std::int32_t count, QtVoiceRef* out) {
    if (engine == nullptr || out == nullptr)
        return fail(QT_ERR_INVALID_ARGUMENT, "engine and output must not be null");
    std::memset(out, 0, sizeof *out);
    if (count < 0 || (count > 0 && samples == nullptr))
        return fail(QT_ERR_INVALID_ARGUMENT, "no samples");
    auto analysis =
        qwen::analyse_voice({samples, static_cast<std::size_t>(count)}, engine->band_edges);
    if (!analysis) return fail(QT_ERR_AUDIO, analysis.error().chain());
    auto* embedding = static_cast<float*>(std::malloc(analysis->embedding.size() * sizeof(float)));
    // Asks for at least one element, so a null result means that memory ran out and not that there
    // were no codes.
    auto* codes = static_cast<std::int32_t*>(
        std::malloc(std::max<std::size_t>(1, analysis->codes.size()) * sizeof(std::int32_t)));
    // Either allocation may have succeeded alone; std::free ignores null, so both can be released
    // without a test.
    if (embedding == nullptr || codes == nullptr) {
        std::free(embedding);
        std::free(codes);
        return fail(QT_ERR_NO_MEMORY, "out of memory");
    }
    std::copy(analysis->embedding.begin(), analysis->embedding.end(), embedding);
    std::copy(analysis->codes.begin(), analysis->codes.end(), codes);
    // Ownership moves to the caller only now that both arrays exist and are filled, so a failure
    // never leaves a half-filled record.
    out->speaker_embedding = embedding;
    out->speaker_embedding_length = static_cast<std::int32_t>(analysis->embedding.size());
    out->codes = codes;
    out->frames = analysis->frames;
    out->codebooks = qwen::kCodebooks;
    return QT_OK;
}

}  // namespace

extern "C" {

QT_API void qt_log_set(qt_log_callback callback, void*) noexcept { g_log.store(callback); }

// The zeroed pointers mean the system's synthesiser data and no options; both model paths must
// still be set.
QT_API void qt_init_default_params(QtInitParams* params) noexcept {
    if (params == nullptr) return;
    std::memset(params, 0, sizeof *params);
    params->sample_rate = QT_SAMPLE_RATE;
}

QT_API qt_engine* qt_init(const QtInitParams* params) noexcept {
    try {
        if (params == nullptr) {
            fail(QT_ERR_INVALID_ARGUMENT, "no parameters");
            return nullptr;
        }
        if (params->sample_rate != QT_SAMPLE_RATE) {
            fail(QT_ERR_INVALID_ARGUMENT, "only 24000 Hz output is supported");
            return nullptr;
        }
        if (params->talker_path == nullptr || params->tokenizer_path == nullptr) {
            fail(QT_ERR_INVALID_ARGUMENT, "both model paths are needed");
            return nullptr;
        }
        auto engine = std::make_unique<qt_engine>();
        std::string error;
        if (!parse_options(params->extra, *engine, error)) {
            fail(QT_ERR_INVALID_ARGUMENT, error);
            return nullptr;
        }
        // The tokenizer is not opened when the talker fails, so `error` describes the first
        // problem.
        if (!load_talker(params->talker_path, *engine, error) ||
            !load_tokenizer(params->tokenizer_path, *engine, error)) {
            fail(QT_ERR_MODEL, error);
            return nullptr;
        }
        // Started last, so a bad option or model file is reported without touching the
        // synthesiser.
        if (auto started = qwen::start_synthesiser(params->espeak_data); !started) {
            fail(QT_ERR_SYNTHESIS, started.error().chain());
            return nullptr;
        }
        log_line(QT_LOG_INFO, "loaded " + engine->model_type + " talker \"" + engine->name +
                                  "\" speaking " + std::to_string(engine->languages.size()) +
                                  " languages");
        // Until this point the unique_ptr destroys the engine on every early return or exception;
        // from here the caller must pass it to qt_free.
        return engine.release();
    } catch (const std::bad_alloc&) {
        // Both handlers fall through to the null return. An exception leaving this noexcept
        // function would end the process.
        fail(QT_ERR_NO_MEMORY, "out of memory");
    } catch (...) {
        fail(QT_ERR_INTERNAL, "internal error while loading");
    }
    return nullptr;
}

QT_API const char* qt_model_type(const qt_engine* engine) noexcept {
    return engine != nullptr ? engine->model_type.c_str() : "";
}

QT_API void qt_free(qt_engine* engine) noexcept { delete engine; }

QT_API const char* qt_last_error(void) noexcept { return t_last_error.c_str(); }

// Zero is outside the accepted range for speed, pitch_scale and chunk_frames, so they need values
// here. Text and language stay null, and synthesize refuses the record until they are set.
QT_API void qt_tts_default_params(QtTtsParams* params) noexcept {
    if (params == nullptr) return;
    std::memset(params, 0, sizeof *params);
    params->speed = 1.0f;
    params->volume = 1.0f;
    params->chunk_frames = kDefaultChunkFrames;
    params->pitch_scale = 1.0f;
    params->max_frames = kDefaultMaxFrames;
}

QT_API int32_t qt_synthesize(qt_engine* engine, const QtTtsParams* params, QtAudio* out) noexcept {
    try {
        return synthesize(engine, params, out);
    } catch (const std::bad_alloc&) {
        return fail(QT_ERR_NO_MEMORY, "out of memory");
    } catch (...) {
        return fail(QT_ERR_INTERNAL, "internal error during synthesis");
    }
}

QT_API void qt_audio_free(QtAudio* audio) noexcept {
    if (audio == nullptr) return;
    std::free(audio->samples);
    // Clearing the pointer makes a second call on the same record harmless.
    std::memset(audio, 0, sizeof *audio);
}

QT_API int32_t qt_extract_voice_ref(qt_engine* engine, const float* samples, int32_t count,
                                    QtVoiceRef* out) noexcept {
    try {
        return extract(engine, samples, count, out);
    } catch (const std::bad_alloc&) {
        return fail(QT_ERR_NO_MEMORY, "out of memory");
    } catch (...) {
        return fail(QT_ERR_INTERNAL, "internal error during voice extraction");
    }
}

// Frees the two arrays extract allocated, not the record itself, which belongs to the caller.
QT_API void qt_voice_ref_free(QtVoiceRef* ref) noexcept {
    if (ref == nullptr) return;
    std::free(ref->speaker_embedding);
    std::free(ref->codes);
    std::memset(ref, 0, sizeof *ref);
}

}  // extern "C"
