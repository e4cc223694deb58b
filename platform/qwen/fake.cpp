// The scripted qwen library: plays takes, answers extractions and records what it is given.
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qwen_fake.h"

// Carries the model type as it was when qt_init ran, so a later qt_fake_set_model_type affects
// only engines created after it.
struct qt_engine {
    std::string model_type;
};

namespace {

// One scripted outcome of qt_synthesize. The defaults describe a successful run that plays
// nothing.
struct Take {
    std::vector<qt_fake_chunk> chunks;
    std::int32_t result = QT_OK;
    std::string error;
};

// Owns copies of what one qt_synthesize call was given, since the caller may release its buffers
// once the call returns. The pointers in record lead into the other members, so an entry must not
// be moved or copied after they are set.
struct SynthCopy {
    qt_fake_synth_record record{};
    std::optional<std::string> text, language, ref_text;
    std::vector<float> embedding;
    std::vector<std::int32_t> codes;
};

// The same arrangement for qt_init: record points into the strings beside it.
struct InitCopy {
    qt_fake_init_record record{};
    std::optional<std::string> talker, tokenizer, extra;
};

// What qt_extract_voice_ref hands out, call after call, until it is replaced or reset.
struct VoiceRefAnswer {
    std::int32_t result = QT_OK;
    std::string error;
    std::vector<float> embedding;
    std::vector<std::int32_t> codes;
    std::int32_t frames = 0;
    std::int32_t codebooks = 16;
};

// These defaults are recognised by address as well as by content, so a test can tell an untouched
// field from one the caller filled with equal text.
const char kDefaultExtra[] = "fake default extra";
const char kDefaultRefText[] = "fake default transcript";
const std::int32_t kDefaultCodes[16] = {};

// Everything the fake shares between threads, guarded by mu. The mutex is not recursive, so code
// that holds it must not call a function that takes it again.
struct State {
    std::mutex mu;
    std::string model_type = "base";
    std::optional<std::string> init_error;
    std::int32_t default_max_frames = 2048;
    std::int32_t codebooks = 16;
    std::int32_t chunk_delay_ms = 0;
    bool null_last_error = false;
    std::deque<Take> script;
    VoiceRefAnswer voice_ref;
    // Deques, because appending leaves existing entries in place. Record pointers handed out
    // earlier therefore survive later calls.
    std::deque<InitCopy> inits;
    std::deque<SynthCopy> synths;
    std::int64_t extract_samples = 0;
    std::map<std::string, std::int32_t, std::less<>> calls;
    // Engines handed out by qt_init and not yet freed.
    std::set<qt_engine*> live;
    qt_log_callback log = nullptr;
    void* log_user = nullptr;
};

State& state() {
    static State s;
    return s;
}

// Each thread has its own text, so an error must be read on the thread whose call failed.
// Successful calls leave the previous text standing.
thread_local std::string t_last_error;

// Takes the lock itself. Functions that already hold it raise the counter directly instead.
void count_call(const char* name) {
    std::lock_guard lock(state().mu);
    ++state().calls[name];
}

// Keeps null apart from an empty text, so a record can show which of the two the caller passed.
std::optional<std::string> copy(const char* s) {
    if (s == nullptr) return std::nullopt;
    return std::string(s);
}

// The pointer stays valid only while the optional keeps its present string.
const char* c_str(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

// A square wave of the given RMS.
std::vector<float> chunk_samples(const qt_fake_chunk& c) {
    std::vector<float> v(static_cast<std::size_t>(c.count > 0 ? c.count : 0));
    // The sign flips every 20 samples. Each sample has the magnitude of level, which is why the
    // RMS equals it.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = (i / 20) % 2 == 0 ? c.level : -c.level;
    return v;
}

}  // namespace

extern "C" {

// Restores the starting values and drops the records, so pointers from qt_fake_init_at and
// qt_fake_synth_at end here. Live engines, the log callback and the threads' last errors are left
// as they are.
QT_API void qt_fake_reset(void) {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.model_type = "base";
    s.init_error.reset();
    s.default_max_frames = 2048;
    s.codebooks = 16;
    s.chunk_delay_ms = 0;
    s.null_last_error = false;
    s.script.clear();
    s.voice_ref = VoiceRefAnswer{};
    s.inits.clear();
    s.synths.clear();
    s.extract_samples = 0;
    s.calls.clear();
}

QT_API void qt_fake_set_model_type(const char* type) {
    std::lock_guard lock(state().mu);
    state().model_type = type != nullptr ? type : "";
}

// Null lets qt_init succeed again. An empty text still makes it fail, with an empty message.
QT_API void qt_fake_set_init_error(const char* text) {
    std::lock_guard lock(state().mu);
    state().init_error = copy(text);
}

QT_API void qt_fake_set_default_max_frames(int32_t frames) {
    std::lock_guard lock(state().mu);
    state().default_max_frames = frames;
}

// Sets how many codes per frame qt_synthesize copies from ref_codes. The shape of an extraction
// answer is set separately in qt_fake_set_voice_ref.
QT_API void qt_fake_set_codebooks(int32_t codebooks) {
    std::lock_guard lock(state().mu);
    state().codebooks = codebooks;
}

QT_API void qt_fake_set_chunk_delay(int32_t milliseconds) {
    std::lock_guard lock(state().mu);
    state().chunk_delay_ms = milliseconds;
}

QT_API void qt_fake_set_null_last_error(bool null_text) {
    std::lock_guard lock(state().mu);
    state().null_last_error = null_text;
}

// Queues the same take repeat times; zero or less queues none. The chunks are copied, so the
// caller's array may go away afterwards.
QT_API void qt_fake_push_takes(const qt_fake_chunk* chunks, int32_t count, int32_t result,
                               const char* error, int32_t repeat) {
    Take t;
    if (chunks != nullptr && count > 0) t.chunks.assign(chunks, chunks + count);
    t.result = result;
    t.error = error != nullptr ? error : "";
    std::lock_guard lock(state().mu);
    for (int32_t i = 0; i < repeat; ++i) state().script.push_back(t);
}

QT_API void qt_fake_push_take(const qt_fake_chunk* chunks, int32_t count, int32_t result,
                              const char* error) {
    qt_fake_push_takes(chunks, count, result, error, 1);
}

// Builds the answer before taking the lock. frames and codebooks are stored as given even when no
// codes are copied, so an answer whose numbers disagree with its data can be scripted.
QT_API void qt_fake_set_voice_ref(int32_t result, const char* error, const float* embedding,
                                  int32_t embedding_count, const int32_t* codes, int32_t frames,
                                  int32_t codebooks) {
    VoiceRefAnswer a;
    a.result = result;
    a.error = error != nullptr ? error : "";
    if (embedding != nullptr && embedding_count > 0)
        a.embedding.assign(embedding, embedding + embedding_count);
    if (codes != nullptr && frames > 0 && codebooks > 0)
        a.codes.assign(codes, codes + static_cast<std::size_t>(frames) * codebooks);
    a.frames = frames;
    a.codebooks = codebooks;
    std::lock_guard lock(state().mu);
    state().voice_ref = std::move(a);
}

QT_API void qt_fake_log(int32_t level, const char* message) {
    qt_log_callback cb;
    {
        // Only the pointer is read under the lock. The callback runs outside it, so it may call
        // back into this library without deadlock.
        std::lock_guard lock(state().mu);
        cb = state().log;
    }
    if (cb != nullptr) cb(level, message);
}

QT_API void* qt_fake_log_user(void) {
    std::lock_guard lock(state().mu);
    return state().log_user;
}

QT_API const char* qt_fake_default_extra(void) { return kDefaultExtra; }
QT_API const char* qt_fake_default_ref_text(void) { return kDefaultRefText; }
QT_API const int32_t* qt_fake_default_codes(void) { return kDefaultCodes; }

QT_API int32_t qt_fake_init_count(void) {
    std::lock_guard lock(state().mu);
    return static_cast<int32_t>(state().inits.size());
}

// The pointer stays good while further engines are created, until qt_fake_reset. An index out of
// range gives null.
QT_API const qt_fake_init_record* qt_fake_init_at(int32_t index) {
    std::lock_guard lock(state().mu);
    if (index < 0 || static_cast<std::size_t>(index) >= state().inits.size()) return nullptr;
    return &state().inits[static_cast<std::size_t>(index)].record;
}

QT_API int32_t qt_fake_synth_count(void) {
    std::lock_guard lock(state().mu);
    return static_cast<int32_t>(state().synths.size());
}

// Inputs are filled in when a synthesis starts, but chunks, samples, cancel_polls and result only
// when it ends.
QT_API const qt_fake_synth_record* qt_fake_synth_at(int32_t index) {
    std::lock_guard lock(state().mu);
    if (index < 0 || static_cast<std::size_t>(index) >= state().synths.size()) return nullptr;
    return &state().synths[static_cast<std::size_t>(index)].record;
}

// A running total of the counts passed to qt_extract_voice_ref. It includes calls answered with a
// scripted error, but not those refused for bad arguments.
QT_API int64_t qt_fake_extract_samples(void) {
    std::lock_guard lock(state().mu);
    return state().extract_samples;
}

// Looks up by the exact function name; a name never counted gives 0.
QT_API int32_t qt_fake_calls(const char* function) {
    std::lock_guard lock(state().mu);
    auto it = state().calls.find(function != nullptr ? function : "");
    return it == state().calls.end() ? 0 : it->second;
}

QT_API int32_t qt_fake_live_engines(void) {
    std::lock_guard lock(state().mu);
    return static_cast<int32_t>(state().live.size());
}

// ---- the qt_* interface ----

QT_API void qt_log_set(qt_log_callback callback, void* user) noexcept {
    std::lock_guard lock(state().mu);
    ++state().calls["qt_log_set"];
    state().log = callback;
    state().log_user = user;
}

QT_API void qt_init_default_params(QtInitParams* params) noexcept {
    count_call("qt_init_default_params");
    if (params == nullptr) return;
    // Fills every byte with a marker first, then sets the known fields. The order matters, and a
    // field not set here keeps the marker, which shows up in the recorded params.
    std::memset(params, QT_FAKE_FILL, sizeof *params);
    params->talker_path = nullptr;
    params->tokenizer_path = nullptr;
    params->extra = kDefaultExtra;
}

QT_API qt_engine* qt_init(const QtInitParams* params) noexcept {
    State& s = state();
    std::lock_guard lock(s.mu);
    ++s.calls["qt_init"];
    if (params == nullptr) {
        t_last_error = "no parameters";
        return nullptr;
    }
    // The attempt is recorded before the scripted error is checked, so failed starts can be
    // inspected too. Null parameters are counted but leave no record.
    InitCopy& c = s.inits.emplace_back();
    c.record.params = *params;
    c.talker = copy(params->talker_path);
    c.tokenizer = copy(params->tokenizer_path);
    c.extra = copy(params->extra);
    // These point at the copies inside c, while record.params keeps the caller's own pointers.
    c.record.talker_path = c_str(c.talker);
    c.record.tokenizer_path = c_str(c.tokenizer);
    c.record.extra = c_str(c.extra);
    if (s.init_error) {
        t_last_error = *s.init_error;
        return nullptr;
    }
    auto* e = new qt_engine{s.model_type};
    s.live.insert(e);
    return e;
}

// The text belongs to the engine and ends with qt_free.
QT_API const char* qt_model_type(const qt_engine* engine) noexcept {
    count_call("qt_model_type");
    return engine != nullptr ? engine->model_type.c_str() : "";
}

QT_API void qt_free(qt_engine* engine) noexcept {
    {
        std::lock_guard lock(state().mu);
        ++state().calls["qt_free"];
        if (engine != nullptr && state().live.erase(engine) == 0) ++state().calls["bad qt_free"];
    }
    delete engine;
}

QT_API const char* qt_last_error(void) noexcept {
    std::lock_guard lock(state().mu);
    ++state().calls["qt_last_error"];
    // The text lives in the calling thread's buffer and may change with its next failing call.
    return state().null_last_error ? nullptr : t_last_error.c_str();
}

QT_API void qt_tts_default_params(QtTtsParams* params) noexcept {
    // Locks directly, because the counter and default_max_frames are both needed under mu.
    std::lock_guard lock(state().mu);
    ++state().calls["qt_tts_default_params"];
    if (params == nullptr) return;
    std::memset(params, QT_FAKE_FILL, sizeof *params);
    params->text = nullptr;
    params->language = nullptr;
    params->ref_text = kDefaultRefText;
    params->max_frames = state().default_max_frames;
    params->cancel = nullptr;
    params->cancel_user = nullptr;
    params->audio = nullptr;
    params->audio_user = nullptr;
    params->speaker_embedding = nullptr;
    params->speaker_embedding_length = 0;
    params->ref_codes = kDefaultCodes;
    params->ref_frames = QT_FAKE_DEFAULT_REF_FRAMES;
}

// Works in three stages: record the inputs and take the next script entry under the lock, play the
// chunks without it, then lock again to store the tallies. Playing unlocked lets callbacks and
// other threads use the library meanwhile. Audio goes out only through p->audio; out is merely
// checked for null.
QT_API int32_t qt_synthesize(qt_engine* engine, const QtTtsParams* p, QtAudio* out) noexcept {
    State& s = state();
    std::size_t index;
    Take take;
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard lock(s.mu);
        ++s.calls["qt_synthesize"];
        if (engine == nullptr || p == nullptr || out == nullptr || s.live.count(engine) == 0) {
            t_last_error = "bad arguments";
            return QT_ERR_INVALID_ARGUMENT;
        }
        SynthCopy& c = s.synths.emplace_back();
        c.record.params = *p;
        c.text = copy(p->text);
        c.language = copy(p->language);
        // Compares addresses, not text. An untouched default is recorded as null, as if no
        // transcript had been given.
        if (p->ref_text != kDefaultRefText) c.ref_text = copy(p->ref_text);
        if (p->speaker_embedding != nullptr && p->speaker_embedding_length > 0)
            c.embedding.assign(p->speaker_embedding,
                               p->speaker_embedding + p->speaker_embedding_length);
        // The default codes are a marker array of 16 values, so they are recognised by address and
        // not read as frames.
        if (p->ref_codes != nullptr && p->ref_codes != kDefaultCodes && p->ref_frames > 0)
            c.codes.assign(p->ref_codes,
                           p->ref_codes + static_cast<std::size_t>(p->ref_frames) * s.codebooks);
        c.record.text = c_str(c.text);
        c.record.language = c_str(c.language);
        c.record.ref_text = c_str(c.ref_text);
        c.record.embedding = c.embedding.empty() ? nullptr : c.embedding.data();
        c.record.codes = c.codes.empty() ? nullptr : c.codes.data();
        c.record.codes_count = static_cast<std::int32_t>(c.codes.size());
        // Finds this call's entry again in the second locked stage, even if other calls have
        // appended theirs in between.
        index = s.synths.size() - 1;
        delay = std::chrono::milliseconds(s.chunk_delay_ms);
        // One take is used per accepted call, in the order queued. With an empty script the
        // default take applies: no audio and QT_OK.
        if (!s.script.empty()) {
            take = std::move(s.script.front());
            s.script.pop_front();
        }
    }

    // Widened to 64 bits before multiplying, so a large max_frames cannot overflow.
    std::int64_t budget = static_cast<std::int64_t>(p->max_frames) * QT_FRAME_SAMPLES;
    std::int32_t chunks = 0, polls = 0;
    std::int64_t samples = 0;
    std::int32_t result = take.result;
    for (const qt_fake_chunk& c : take.chunks) {
        // Chunks left over once the budget is spent mean the length limit ended the run, which
        // counts as success whatever the take's result says. With a budget of 3,000 samples and
        // three chunks of 2,000, the second is cut to 1,000 and the third is not played.
        if (samples >= budget) {
            result = QT_OK;
            break;
        }
        // Asked before each chunk, so a cancel on the second poll leaves one chunk played.
        if (p->cancel != nullptr) {
            ++polls;
            if (p->cancel(p->cancel_user)) {
                result = QT_ERR_STOPPED;
                break;
            }
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        std::vector<float> v = chunk_samples(c);
        if (static_cast<std::int64_t>(v.size()) > budget - samples)
            v.resize(static_cast<std::size_t>(budget - samples));
        // A refused chunk is not added to chunks or samples, as the tallies below count accepted
        // audio only.
        if (p->audio != nullptr &&
            !p->audio(v.data(), static_cast<std::int32_t>(v.size()), p->audio_user)) {
            result = QT_ERR_STOPPED;
            break;
        }
        ++chunks;
        samples += static_cast<std::int64_t>(v.size());
    }
    // A stop reports its own text in place of the one in the take.
    if (result != QT_OK) t_last_error = result == QT_ERR_STOPPED ? "stopped" : take.error;

    std::lock_guard lock(s.mu);
    qt_fake_synth_record& r = s.synths[index].record;
    r.chunks = chunks;
    r.samples = samples;
    r.cancel_polls = polls;
    r.result = result;
    return result;
}

QT_API void qt_audio_free(QtAudio* audio) noexcept {
    count_call("qt_audio_free");
    if (audio != nullptr) std::memset(audio, 0, sizeof *audio);
}

QT_API int32_t qt_extract_voice_ref(qt_engine* engine, const float* samples, int32_t count,
                                    QtVoiceRef* out) noexcept {
    State& s = state();
    std::lock_guard lock(s.mu);
    ++s.calls["qt_extract_voice_ref"];
    if (engine == nullptr || out == nullptr || (count > 0 && samples == nullptr)) {
        t_last_error = "bad arguments";
        return QT_ERR_INVALID_ARGUMENT;
    }
    s.extract_samples += count;
    const VoiceRefAnswer& a = s.voice_ref;
    // A scripted failure returns before out is touched.
    if (a.result != QT_OK) {
        t_last_error = a.error;
        return a.result;
    }
    // Allocated with new[], to be released by qt_voice_ref_free. Empty data gives a null pointer,
    // and the copy below then has nothing to write.
    out->speaker_embedding = a.embedding.empty() ? nullptr : new float[a.embedding.size()];
    std::copy(a.embedding.begin(), a.embedding.end(), out->speaker_embedding);
    out->speaker_embedding_length = static_cast<std::int32_t>(a.embedding.size());
    out->codes = a.codes.empty() ? nullptr : new std::int32_t[a.codes.size()];
    std::copy(a.codes.begin(), a.codes.end(), out->codes);
    out->frames = a.frames;
    out->codebooks = a.codebooks;
    return QT_OK;
}

QT_API void qt_voice_ref_free(QtVoiceRef* ref) noexcept {
    count_call("qt_voice_ref_free");
    if (ref == nullptr) return;
    delete[] ref->speaker_embedding;
    delete[] ref->codes;
    // Clearing the struct nulls its pointers, so a second call on it has nothing left to delete.
    std::memset(ref, 0, sizeof *ref);
}

}  // extern "C"
