// The speech library through its C interface, on the stand-in models written at build time.
#include "qwen.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Drives the library from loading a model to speaking, extracting a voice and logging, and checks
// what a caller can observe. Most synthesis goes through one helper that hands the callbacks a
// script and a record on its own stack, so the assertions look at what was delivered after the
// call has returned. Many tests share one engine created on first use, while the loading tests
// build their own from whole or damaged files. Voice tests feed both recordings and the library's
// own takes back into extraction, so voices are compared by measured features and not sample by
// sample.
extern "C" void qt_header_c_layout(size_t out[8]);

namespace {

namespace fs = std::filesystem;

const fs::path kModels = QUENLO_MODELS_DIR;
const fs::path kTestModels = QUENLO_TEST_MODELS_DIR;
// Kept as strings because load() hands their c_str() to the library. The talker file also supplies
// the good bytes that the damage tests alter in memory, so it must never be written to or removed.
const std::string kTalker = (kModels / "qwen-talker-0.6b-base-Q8_0.gguf").string();
const std::string kTokenizer = (kModels / "qwen-tokenizer-12hz-F32.gguf").string();

struct EngineDeleter {
    void operator()(qt_engine* e) const { qt_free(e); }
};
using EnginePtr = std::unique_ptr<qt_engine, EngineDeleter>;

// Sets the defaults first, then overrides the paths and options. A refused load comes back as a
// null pointer, and the tests then read the reason from qt_last_error().
EnginePtr load(const std::string& talker, const std::string& tokenizer,
               const char* extra = nullptr) {
    QtInitParams p;
    qt_init_default_params(&p);
    p.talker_path = talker.c_str();
    p.tokenizer_path = tokenizer.c_str();
    p.extra = extra;
    return EnginePtr(qt_init(&p));
}

// The static is initialised once, on first use, even with several threads calling. A failed load
// is not retried: every later call returns the same null.
qt_engine* shared_engine() {
    static EnginePtr e = load(kTalker, kTokenizer);
    return e.get();
}

// What the callbacks saw during one call. A refused chunk is not recorded, but the poll that
// answers true is counted.
struct Take {
    std::int32_t rc = 0;
    std::vector<float> samples;
    std::vector<std::int32_t> chunks;  // length of each chunk
    int polls = 0;
};

// Passed as the user pointer of both callbacks. Their counts start at 0, so the default -1 never
// matches and the call runs to its end.
struct Script {
    Take* take;
    int stop_after_chunks = -1;  // the audio callback refuses chunk number N (from 0)
    int cancel_at_poll = -1;     // the cancel callback answers true at poll number N (from 0)
};

bool on_audio(const float* s, std::int32_t n, void* user) noexcept {
    auto* sc = static_cast<Script*>(user);
    // The number of chunks stored so far is also the index of the one arriving. With
    // stop_after_chunks = 2, chunks 0 and 1 are kept and the third is refused, leaving two in the
    // take.
    if (static_cast<int>(sc->take->chunks.size()) == sc->stop_after_chunks) return false;
    sc->take->chunks.push_back(n);
    sc->take->samples.insert(sc->take->samples.end(), s, s + n);
    return true;
}

bool on_cancel(void* user) noexcept {
    auto* sc = static_cast<Script*>(user);
    // The old count is compared, then raised. With cancel_at_poll = 3, polls 0, 1 and 2 answer
    // false, the fourth answers true, and polls ends at 4.
    return sc->take->polls++ == sc->cancel_at_poll;
}

// A limit of -1 leaves the library's default in place; 0 is passed on as a real value, which the
// frame limit test relies on.
struct Request {
    std::string text;
    std::string language = "english";
    std::vector<float> embedding = {};
    int max_frames = -1;
    int chunk_frames = -1;
    int stop_after_chunks = -1;
    int cancel_at_poll = -1;
};

// The callbacks write to t and sc through raw pointers into this stack frame, so this relies on
// none of them running after qt_synthesize returns. SlowCallbacksGetTheChunksInOrderOneAtATime
// checks that promise.
Take speak(qt_engine* e, const Request& r) {
    Take t;
    Script sc{&t, r.stop_after_chunks, r.cancel_at_poll};
    QtTtsParams p;
    qt_tts_default_params(&p);
    p.text = r.text.c_str();
    p.language = r.language.c_str();
    if (r.max_frames >= 0) p.max_frames = r.max_frames;
    if (r.chunk_frames >= 0) p.chunk_frames = r.chunk_frames;
    p.audio = on_audio;
    p.audio_user = &sc;
    p.cancel = on_cancel;
    p.cancel_user = &sc;
    // An empty embedding is sent as null with length 0. A null pointer with a non-zero length is
    // refused, as BadArgumentsAreRefusedNotFollowed expects.
    p.speaker_embedding = r.embedding.empty() ? nullptr : r.embedding.data();
    p.speaker_embedding_length = static_cast<std::int32_t>(r.embedding.size());
    QtAudio out{};
    t.rc = qt_synthesize(e, &p, &out);
    qt_audio_free(&out);
    return t;
}

// Sums in double to keep precision over long takes, and gives 0 for an empty take instead of
// dividing by zero. Against a full scale of 1.0, the 0.02 used as the audible threshold is about
// -34 dB.
double rms(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += static_cast<double>(x) * x;
    return v.empty() ? 0 : std::sqrt(s / v.size());
}

// Runs a program with an argument list and waits for it.
int run(const std::vector<std::string>& argv) {
    // The pointers refer to the strings in argv, which must outlive the spawn. The closing null
    // ends the list, as the exec family requires.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    // No shell is involved, so a sentence with spaces and commas arrives as a single argument. The
    // program is looked up in PATH.
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and gives -1, which cannot be confused with a
    // real status of 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A recording by the espeak-ng command line, read from its 16-bit WAV file and brought to 24 kHz
// by linear interpolation.
std::vector<float> espeak_recording(const std::string& voice, const std::string& text) {
    // The process id keeps test processes running side by side apart, and the voice name keeps the
    // recordings of one process apart.
    fs::path wav = fs::temp_directory_path() /
                   ("qwen_test_" + std::to_string(getpid()) + "_" + voice + ".wav");
    // EXPECT rather than ASSERT, because a fatal GoogleTest assertion returns without a value and
    // cannot be used in a function that returns a vector.
    EXPECT_EQ(run({"espeak-ng", "-v", voice, "-w", wav.string(), text}), 0);
    std::ifstream f(wav, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
    fs::remove(wav);
    std::uint32_t rate = 0;
    std::vector<float> pcm;
    // Chunks start after the 12 bytes of "RIFF", size and "WAVE". Each has a 4-byte id and a
    // 4-byte size, and the loop condition makes sure those 8 bytes are present before they are
    // read.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::uint32_t size;
        std::memcpy(&size, &bytes[at + 4], 4);
        std::string id(&bytes[at], 4);
        std::size_t body = at + 8;
        // The sample rate follows the 2-byte format tag and the 2-byte channel count, hence offset
        // 4. The bytes are copied as they stand, which assumes a little-endian host.
        if (id == "fmt ") std::memcpy(&rate, &bytes[body + 4], 4);
        if (id == "data") {
            // The stated size is capped at the bytes really present, so a header that claims more
            // than the file holds yields just the samples that are there. Halving turns bytes into
            // 16-bit samples.
            std::size_t n = std::min<std::size_t>(size, bytes.size() - body) / 2;
            for (std::size_t i = 0; i < n; ++i) {
                std::int16_t v;
                std::memcpy(&v, &bytes[body + 2 * i], 2);
                // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just below 1.0.
                pcm.push_back(v / 32768.0f);
            }
        }
        // RIFF pads chunks to an even length without counting the pad byte, so an odd size skips
        // one more.
        at = body + size + (size & 1);
    }
    EXPECT_GT(rate, 0u);
    std::vector<float> out;
    // Interpolation needs two neighbouring samples. Returning here also keeps pcm.size() - 1 below
    // from wrapping round on an empty vector.
    if (rate == 0 || pcm.size() < 2) return out;
    // Input samples per output sample. From 22,050 Hz the step is 0.91875, so output 1 is 0.08125
    // * pcm[0] + 0.91875 * pcm[1].
    double step = static_cast<double>(rate) / QT_SAMPLE_RATE;
    // Stopping before the last sample keeps pcm[i + 1] inside the vector.
    for (double pos = 0; pos < pcm.size() - 1; pos += step) {
        auto i = static_cast<std::size_t>(pos);
        double f = pos - i;
        out.push_back(static_cast<float>(pcm[i] * (1 - f) + pcm[i + 1] * f));
    }
    return out;
}

// Owns copies of the library's arrays, so the original reference can be freed before this one is
// used. The error is filled only when rc is not QT_OK.
struct VoiceRef {
    std::int32_t rc = 0;
    std::vector<float> embedding = {};
    std::vector<std::int32_t> codes;
    std::int32_t frames = 0, codebooks = 0;
    std::string error;
};

VoiceRef extract(qt_engine* e, const std::vector<float>& samples) {
    VoiceRef v;
    QtVoiceRef ref{};
    v.rc = qt_extract_voice_ref(e, samples.data(), static_cast<std::int32_t>(samples.size()), &ref);
    if (v.rc == QT_OK) {
        v.embedding.assign(ref.speaker_embedding,
                           ref.speaker_embedding + ref.speaker_embedding_length);
        // Codes number frames times codebooks; widening the first factor keeps the product from
        // overflowing 32 bits.
        v.codes.assign(ref.codes, ref.codes + static_cast<std::size_t>(ref.frames) * ref.codebooks);
        v.frames = ref.frames;
        v.codebooks = ref.codebooks;
    } else {
        // Taken straight after the failing call, before the call that frees the reference.
        v.error = qt_last_error();
    }
    qt_voice_ref_free(&ref);
    return v;
}

fs::path scratch(const std::string& name) {
    return fs::temp_directory_path() / ("qwen_test_" + std::to_string(getpid()) + "_" + name);
}

const char kEnglish[] =
    "The quick brown fox jumps over the lazy dog, and then it runs far away into the forest.";

}  // namespace

// The expected values are written out, so a field added, resized or moved in the C structs fails
// here. They fit 8-byte pointers: extra sits at 40 and ends the 48-byte QtInitParams, and
// codebooks at 28 ends the 32-byte QtVoiceRef.
TEST(QwenHeader, LayoutIsTheSameInC) {
    size_t c[8];
    qt_header_c_layout(c);
    EXPECT_EQ(c[0], 48u);
    EXPECT_EQ(c[1], 176u);
    EXPECT_EQ(c[2], 24u);
    EXPECT_EQ(c[3], 32u);
    EXPECT_EQ(c[4], 0x28u);
    EXPECT_EQ(c[5], 0x48u);
    EXPECT_EQ(c[6], 0xa8u);
    EXPECT_EQ(c[7], 28u);
}

TEST(QwenLoad, ReadsTheModelKindFromMetadata) {
    ASSERT_NE(shared_engine(), nullptr) << qt_last_error();
    EXPECT_STREQ(qt_model_type(shared_engine()), "base");
    std::string custom = (kTestModels / "qwen-talker-0.6b-customvoice-Q8_0.gguf").string();
    // Same tokenizer, different talker: the reported kind changes with the talker file alone.
    EnginePtr e = load(custom, kTokenizer);
    ASSERT_NE(e, nullptr) << qt_last_error();
    EXPECT_STREQ(qt_model_type(e.get()), "custom_voice");
}

// Each file case breaks one thing and expects the message for that very fault, so a refusal for
// some other reason does not pass.
TEST(QwenLoad, RefusesWhatIsNotItsModel) {
    std::vector<char> good;
    {
        std::ifstream f(kTalker, std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(f), {});
    }
    // Guarantees that the edits below, at byte 4, at 40 bytes and 16 bytes from the end, stay
    // inside the buffer.
    ASSERT_GT(good.size(), 64u);
    auto write = [](const fs::path& p, const std::vector<char>& bytes) {
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before it is loaded.
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
        return p.string();
    };
    std::vector<char> magic = good;
    // A GGUF file starts with four magic bytes and then a little-endian 32-bit version, so index 0
    // spoils the magic and index 4 is the version's low byte.
    magic[0] = 'X';
    std::vector<char> version = good;
    version[4] = 1;
    // The magic, version and two 64-bit counts take 24 bytes, so 40 bytes end among the entries
    // those counts announce.
    std::vector<char> cut(good.begin(), good.begin() + 40);
    // The header stays whole, but the tensor data it describes now runs past the end of the file.
    std::vector<char> short_data(good.begin(), good.end() - 16);
    struct Case {
        std::string talker, tokenizer, expect;
    };
    const Case cases[] = {
        {scratch("missing.gguf").string(), kTokenizer, "No such file"},
        {write(scratch("magic.gguf"), magic), kTokenizer, "wrong magic number"},
        {write(scratch("version.gguf"), version), kTokenizer, "unsupported GGUF version 1"},
        {write(scratch("cut.gguf"), cut), kTokenizer, "ends inside its header"},
        {write(scratch("data.gguf"), short_data), kTokenizer, "beyond the end of the file"},
        {kTokenizer, kTokenizer, "not a talker"},
        {kTalker, kTalker, "not a tokenizer"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load(c.talker, c.tokenizer), nullptr) << c.expect;
        EXPECT_NE(std::string(qt_last_error()).find(c.expect), std::string::npos)
            << c.expect << " / " << qt_last_error();
        // Just the scratch files are deleted; the two real models are still needed by other tests.
        // Removing the file that was never created is not an error.
        if (c.talker != kTalker && c.talker != kTokenizer) fs::remove(c.talker);
    }
    // 12 is not among the accepted 8, 16 and 32, so the load fails instead of falling back to a
    // default. Spaces around a valid option are tolerated.
    EXPECT_EQ(load(kTalker, kTokenizer, "resampler-taps=12"), nullptr);
    EXPECT_NE(std::string(qt_last_error()).find("unknown option"), std::string::npos);
    EXPECT_NE(load(kTalker, kTokenizer, " resampler-taps=32 "), nullptr);
    EXPECT_EQ(qt_init(nullptr), nullptr);
}

// Some altered bytes may still leave a loadable file, so success is allowed. What is required is
// that each attempt returns, and that a refusal leaves an error message.
TEST(QwenLoad, DamagedFilesNeverCrashIt) {
    std::vector<char> good;
    {
        std::ifstream f(kTalker, std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(f), {});
    }
    const fs::path p = scratch("damaged.gguf");
    auto try_load = [&](const std::vector<char>& bytes) {
        // Opening for output truncates the file, so a shorter attempt keeps no tail from the one
        // before it.
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
        EnginePtr e = load(p.string(), kTokenizer);
        if (e == nullptr) {
            EXPECT_STRNE(qt_last_error(), "");
        }
    };
    // Every cut of the file, and every byte of its header set to values that make lengths,
    // counts and types absurd.
    for (std::size_t n = 0; n < good.size(); ++n)
        try_load(std::vector<char>(good.begin(), good.begin() + static_cast<long>(n)));
    // At most the first 600 bytes are tried, each with three values: zero, the largest signed byte
    // and all bits set. That bounds this part at 1,800 loads.
    for (std::size_t i = 0; i < std::min<std::size_t>(good.size(), 600); ++i) {
        for (char v : {'\x00', '\x7f', '\xff'}) {
            std::vector<char> bad = good;
            bad[i] = v;
            try_load(bad);
        }
    }
    fs::remove(p);
}

TEST(QwenSynthesize, SpeaksEachLanguageInWholeFrameChunks) {
    const std::pair<const char*, const char*> texts[] = {
        {"english", "Good morning, this is a short test of the speech engine."},
        {"spanish", "Buenos días, esta es una breve prueba del motor de voz."},
        {"german", "Guten Morgen, dies ist ein kurzer Test der Sprachausgabe."},
        {"french", "Bonjour, ceci est un petit essai du moteur de synthèse vocale."},
        {"portuguese", "Bom dia, este é um pequeno teste do motor de voz."},
        {"italian", "Buongiorno, questa è una breve prova del motore vocale."},
        {"japanese", "おはようございます。これは音声合成のテストです。"},
        {"russian", "Доброе утро, это короткая проверка синтеза речи."},
    };
    for (const auto& [language, text] : texts) {
        Take t = speak(shared_engine(), {.text = text, .language = language});
        ASSERT_EQ(t.rc, QT_OK) << language << ": " << qt_last_error();
        // More than one second of sound at 24 kHz.
        EXPECT_GT(t.samples.size(), 24000u) << language;
        EXPECT_GT(rms(t.samples), 0.02) << language;
        // Three chunks at least, so that the loop below really checks a middle one.
        ASSERT_GT(t.chunks.size(), 2u);
        // By default a chunk is 4 frames, or 7,680 samples. The first is shorter, the middle ones
        // are exact, and the last is left unchecked because it holds whatever remains.
        EXPECT_LT(t.chunks[0], 4 * QT_FRAME_SAMPLES) << language;
        for (std::size_t i = 1; i + 1 < t.chunks.size(); ++i)
            ASSERT_EQ(t.chunks[i], 4 * QT_FRAME_SAMPLES) << language;
        // A call that runs to its end polls for cancellation once per delivered chunk.
        EXPECT_EQ(t.polls, static_cast<int>(t.chunks.size())) << language;
    }
}

TEST(QwenSynthesize, HonoursTheFrameLimitAndChunkSize) {
    Take t = speak(shared_engine(), {.text = kEnglish, .max_frames = 10, .chunk_frames = 3});
    ASSERT_EQ(t.rc, QT_OK);
    EXPECT_EQ(t.samples.size(), 10u * QT_FRAME_SAMPLES);
    // Ten frames are 19,200 samples. Three chunks of at most 5,760 carry no more than 17,280, so
    // at least a fourth is needed.
    ASSERT_GE(t.chunks.size(), 4u);
    for (std::size_t i = 1; i + 1 < t.chunks.size(); ++i) EXPECT_EQ(t.chunks[i], 5760) << i;
    EXPECT_LE(t.chunks.back(), 5760);

    // A limit of 0 means no sound and still succeeds; it does not mean unlimited.
    Take none = speak(shared_engine(), {.text = kEnglish, .max_frames = 0});
    EXPECT_EQ(none.rc, QT_OK);
    EXPECT_TRUE(none.samples.empty());
}

TEST(QwenSynthesize, CallbacksStopIt) {
    Take refused = speak(shared_engine(), {.text = kEnglish, .stop_after_chunks = 2});
    EXPECT_EQ(refused.rc, QT_ERR_STOPPED);
    EXPECT_EQ(refused.chunks.size(), 2u);

    // The poll comes before its chunk: three polls pass and three chunks arrive, then the fourth
    // poll stops the call before a fourth chunk.
    Take cancelled = speak(shared_engine(), {.text = kEnglish, .cancel_at_poll = 3});
    EXPECT_EQ(cancelled.rc, QT_ERR_STOPPED);
    EXPECT_EQ(cancelled.chunks.size(), 3u);
    EXPECT_EQ(cancelled.polls, 4);
}

// The chunks reach the callbacks from two threads (a delivery thread while the speech is made,
// the caller's once it is made); slow callbacks put the handover in every position. Whatever the
// pace, the callbacks never overlap, none runs after the call returns, and the chunks come in
// order: the short first one, whole frames, the rest last, as long a take as at full pace.
TEST(QwenSynthesize, SlowCallbacksGetTheChunksInOrderOneAtATime) {
    const Take plain = speak(shared_engine(), {.text = kEnglish, .chunk_frames = 1});
    ASSERT_EQ(plain.rc, QT_OK);
    ASSERT_GT(plain.chunks.size(), 10u);
    // The counters and flags are atomic so that an overlap or a late call can be detected across
    // threads. The vector and the sample count are plain, and depend on the callbacks taking
    // turns, which is the very thing under test.
    struct Watch {
        std::vector<std::int32_t> chunks;
        std::size_t samples = 0;
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        std::atomic<bool> returned{false};
        std::atomic<bool> late{false};
        int slow_every = 0;
    };
    for (const int slow_every : {1, 3, 7}) {
        Watch w;
        w.slow_every = slow_every;
        auto on_chunk = [](const float*, std::int32_t n, void* user) noexcept {
            auto* w = static_cast<Watch*>(user);
            // fetch_add returns the count before this call, so anything but 0 means another
            // callback is still inside.
            if (w->inside.fetch_add(1) != 0) w->overlapped = true;
            if (w->returned) w->late = true;
            w->chunks.push_back(n);
            // With slow_every = 3 the pause falls on chunks 3, 6, 9 and so on; with 1 it falls on
            // every chunk.
            if (w->chunks.size() % static_cast<std::size_t>(w->slow_every) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            w->samples += static_cast<std::size_t>(n);
            w->inside.fetch_sub(1);
            return true;
        };
        QtTtsParams p;
        qt_tts_default_params(&p);
        p.text = kEnglish;
        p.language = "english";
        p.chunk_frames = 1;
        p.audio = on_chunk;
        p.audio_user = &w;
        QtAudio out{};
        ASSERT_EQ(qt_synthesize(shared_engine(), &p, &out), QT_OK) << slow_every;
        // Set as soon as the call is back. The 20 ms sleep below, ten times the callback's own
        // pause, gives a stray callback time to show up as late before w is destroyed.
        w.returned = true;
        qt_audio_free(&out);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(w.overlapped) << slow_every;
        EXPECT_FALSE(w.late) << slow_every;
        ASSERT_GT(w.chunks.size(), 2u);
        EXPECT_LT(w.chunks[0], QT_FRAME_SAMPLES) << slow_every;
        for (std::size_t i = 1; i + 1 < w.chunks.size(); ++i)
            ASSERT_EQ(w.chunks[i], QT_FRAME_SAMPLES) << slow_every << " chunk " << i;
        // espeak-ng's takes of one text differ by a few samples from call to call.
        EXPECT_NEAR(static_cast<double>(w.samples), static_cast<double>(plain.samples.size()),
                    0.01 * static_cast<double>(plain.samples.size()))
            << slow_every;
    }
}

// With no audio callback the whole take is handed over in out, and the caller must free it.
// Freeing also resets the pointer and the count, so no dangling pointer stays behind.
TEST(QwenSynthesize, WithoutAudioCallbackTheTakeIsReturned) {
    QtTtsParams p;
    qt_tts_default_params(&p);
    p.text = "Hello there.";
    p.language = "english";
    QtAudio out{};
    ASSERT_EQ(qt_synthesize(shared_engine(), &p, &out), QT_OK);
    EXPECT_EQ(out.sample_rate, QT_SAMPLE_RATE);
    EXPECT_GT(out.count, 12000);
    ASSERT_NE(out.samples, nullptr);
    qt_audio_free(&out);
    EXPECT_EQ(out.samples, nullptr);
    EXPECT_EQ(out.count, 0);
}

TEST(QwenVoice, ExtractsAReferenceFromARecording) {
    std::vector<float> low = espeak_recording(
        "en+m3", "This recording gives the engine a voice to speak with, slowly and clearly.");
    std::vector<float> high = espeak_recording(
        "en+f4", "This recording gives the engine a voice to speak with, slowly and clearly.");
    VoiceRef a = extract(shared_engine(), low);
    VoiceRef b = extract(shared_engine(), high);
    ASSERT_EQ(a.rc, QT_OK) << a.error;
    ASSERT_EQ(b.rc, QT_OK) << b.error;
    EXPECT_EQ(a.embedding.size(), static_cast<std::size_t>(QT_SPEAKER_EMBEDDING_SIZE));
    EXPECT_EQ(a.codebooks, QT_NUM_CODEBOOKS);
    // Integer division: a last, incomplete frame is not counted. 50,000 samples would give 26
    // frames of 1,920.
    EXPECT_EQ(a.frames, static_cast<std::int32_t>(low.size() / QT_FRAME_SAMPLES));
    for (std::int32_t c : a.codes) ASSERT_TRUE(c >= 0 && c < QT_CODEBOOK_SIZE) << c;
    // The female variant speaks higher: the pitch slot orders the two.
    EXPECT_GT(b.embedding[0], a.embedding[0]);
    // The same recording gives the same reference.
    VoiceRef again = extract(shared_engine(), low);
    EXPECT_EQ(again.embedding, a.embedding);
    EXPECT_EQ(again.codes, a.codes);

    // Each voice keeps its pitch and pace every time, and the two differ. (espeak-ng's fine detail
    // varies a little from call to call, so the takes are compared by what they sound like.)
    Request r{.text = "Every voice keeps its own sound, sentence after sentence, all day long."};
    r.embedding = a.embedding;
    Take a1 = speak(shared_engine(), r), a2 = speak(shared_engine(), r);
    r.embedding = b.embedding;
    Take b1 = speak(shared_engine(), r);
    ASSERT_EQ(a1.rc, QT_OK);
    ASSERT_EQ(b1.rc, QT_OK);
    // The takes go back through extraction, so the pitch of the speech is measured in the same way
    // as that of the recordings.
    VoiceRef va1 = extract(shared_engine(), a1.samples), va2 = extract(shared_engine(), a2.samples);
    VoiceRef vb1 = extract(shared_engine(), b1.samples);
    ASSERT_EQ(va1.rc, QT_OK);
    ASSERT_EQ(vb1.rc, QT_OK);
    // The pitch slot, in octaves: one voice within a semitone or two, the other far above.
    EXPECT_NEAR(va1.embedding[0], va2.embedding[0], 0.15)
        << va1.embedding[0] << " " << va2.embedding[0] << " " << vb1.embedding[0];
    // A fixed 0.1 second plus 2 percent: a take of 96,000 samples may differ by 4,320. The fixed
    // part keeps short takes from failing on small differences.
    EXPECT_NEAR(static_cast<double>(a1.samples.size()), static_cast<double>(a2.samples.size()),
                2400 + 0.02 * a1.samples.size());
    // 0.3 octave is 3.6 semitones, twice the 0.15 allowed between two takes of one voice, so
    // ordinary variation cannot pass for a different voice.
    EXPECT_GT(vb1.embedding[0] - va1.embedding[0], 0.3) << vb1.embedding[0];
}

TEST(QwenVoice, RefusesShortSilentAndMissingRecordings) {
    struct Case {
        std::vector<float> samples;
        std::int32_t rc;
        std::string expect;
    };
    // Half a second of a tone near 191 Hz: clearly audible, so its length is the sole ground for
    // refusal. The silent cases last two seconds, so length cannot be their reason.
    std::vector<float> tone(12000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(0.05f * i);
    const Case cases[] = {
        {{}, QT_ERR_AUDIO, "too short"},
        {tone, QT_ERR_AUDIO, "too short"},
        {std::vector<float>(48000, 0.0f), QT_ERR_AUDIO, "silent"},
        {std::vector<float>(48000, NAN), QT_ERR_AUDIO, "silent"},
    };
    for (const Case& c : cases) {
        VoiceRef v = extract(shared_engine(), c.samples);
        EXPECT_EQ(v.rc, c.rc) << c.expect;
        EXPECT_NE(v.error.find(c.expect), std::string::npos) << v.error;
    }
    QtVoiceRef ref{};
    // 100 samples would also be too short, so these lines show that a missing pointer is reported
    // first, as an invalid argument.
    EXPECT_EQ(qt_extract_voice_ref(shared_engine(), nullptr, 100, &ref), QT_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(qt_extract_voice_ref(nullptr, tone.data(), 100, &ref), QT_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(qt_extract_voice_ref(shared_engine(), tone.data(), 100, nullptr),
              QT_ERR_INVALID_ARGUMENT);
}

// One parameter struct is reused throughout. Each step repairs the previous fault before adding
// its own, so the order of the assignments matters.
TEST(QwenRobustness, BadArgumentsAreRefusedNotFollowed) {
    QtTtsParams p;
    qt_tts_default_params(&p);
    QtAudio out{};
    EXPECT_EQ(qt_synthesize(nullptr, &p, &out), QT_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(qt_synthesize(shared_engine(), nullptr, &out), QT_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(qt_synthesize(shared_engine(), &p, nullptr), QT_ERR_INVALID_ARGUMENT);
    p.language = "english";
    EXPECT_EQ(qt_synthesize(shared_engine(), &p, &out), QT_ERR_INVALID_ARGUMENT);  // no text
    p.text = "Hello.";
    p.language = "klingon";
    EXPECT_EQ(qt_synthesize(shared_engine(), &p, &out), QT_ERR_INVALID_ARGUMENT);
    EXPECT_NE(std::string(qt_last_error()).find("klingon"), std::string::npos);
    p.language = nullptr;
    EXPECT_EQ(qt_synthesize(shared_engine(), &p, &out), QT_ERR_INVALID_ARGUMENT);
    p.language = "english";
    // Tries both mismatches: a pointer with the wrong length, then the right length without a
    // pointer.
    float emb[3] = {1, 2, 3};
    p.speaker_embedding = emb;
    p.speaker_embedding_length = 3;
    EXPECT_EQ(qt_synthesize(shared_engine(), &p, &out), QT_ERR_INVALID_ARGUMENT);
    p.speaker_embedding = nullptr;
    p.speaker_embedding_length = QT_SPEAKER_EMBEDDING_SIZE;
    EXPECT_EQ(qt_synthesize(shared_engine(), &p, &out), QT_ERR_INVALID_ARGUMENT);
    p.speaker_embedding_length = 0;
    // A frame count with no reference to go with it is refused.
    p.ref_frames = 5;
    EXPECT_EQ(qt_synthesize(shared_engine(), &p, &out), QT_ERR_INVALID_ARGUMENT);
    p.ref_frames = 0;
    // Unlike a frame limit of 0, a chunk size of 0 is an error.
    p.chunk_frames = 0;
    EXPECT_EQ(qt_synthesize(shared_engine(), &p, &out), QT_ERR_INVALID_ARGUMENT);
    qt_audio_free(&out);

    // The release and default functions accept null and do nothing visible. The two string
    // functions must still return a usable pointer, so callers can print the result unchecked.
    qt_free(nullptr);
    qt_audio_free(nullptr);
    qt_voice_ref_free(nullptr);
    qt_init_default_params(nullptr);
    qt_tts_default_params(nullptr);
    EXPECT_STREQ(qt_model_type(nullptr), "");
    EXPECT_NE(qt_last_error(), nullptr);
}

TEST(QwenRobustness, OddTextsAndEmbeddings) {
    Take empty = speak(shared_engine(), {.text = ""});
    EXPECT_EQ(empty.rc, QT_OK);
    EXPECT_LT(empty.samples.size(), 24000u);

    // 0xC3 opens a two-byte UTF-8 sequence but a space follows it, and 0xFF and 0xFE never occur
    // in UTF-8. The call must still succeed.
    Take invalid = speak(shared_engine(), {.text = "caf\xc3 \xff\xfe ok, fine."});
    EXPECT_EQ(invalid.rc, QT_OK);

    // NaN, a huge value and minus infinity take turns through the slots, beginning with NaN in
    // slot 0, the pitch. The result must still be audible speech.
    std::vector<float> wild(QT_SPEAKER_EMBEDDING_SIZE);
    for (std::size_t i = 0; i < wild.size(); ++i)
        wild[i] = i % 3 == 0 ? NAN : (i % 3 == 1 ? 1e30f : -INFINITY);
    Take odd = speak(shared_engine(), {.text = "Still speaking.", .embedding = wild});
    EXPECT_EQ(odd.rc, QT_OK);
    EXPECT_GT(rms(odd.samples), 0.02);

    // A long text is bounded by the frame limit.
    std::string huge;
    while (huge.size() < 100000) huge += "A rather long sentence that goes on. ";
    // 25 frames are 48,000 samples, or two seconds, however long the text is.
    Take bounded = speak(shared_engine(), {.text = huge, .max_frames = 25});
    EXPECT_EQ(bounded.rc, QT_OK);
    EXPECT_EQ(bounded.samples.size(), 25u * QT_FRAME_SAMPLES);
}

// Each text is first spoken alone as a yardstick, then again while other threads speak and extract
// on the same engine. Length and loudness are compared within tolerances, because repeated takes
// are not identical.
TEST(QwenRobustness, FourThreadsShareOneEngine) {
    const std::string texts[] = {"One thread speaks here.", "Another thread speaks there.",
                                 "A third one says this.", "And the fourth says that."};
    std::vector<Take> alone;
    for (const std::string& t : texts) alone.push_back(speak(shared_engine(), {.text = t}));
    // Sized before the threads start, so each one appends to its own element and no lock is
    // needed.
    std::vector<std::vector<Take>> got(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // i is captured by value because the loop goes on changing it. Everything else is captured
        // by reference and outlives the threads, which are joined before the checks.
        threads.emplace_back([&, i] {
            // Thread 2 speaks texts 2, 3 and 0, so different texts overlap. The checks below use
            // the same index formula to find each yardstick.
            for (int k = 0; k < 3; ++k)
                got[i].push_back(speak(shared_engine(), {.text = texts[(i + k) % 4]}));
            VoiceRef v = extract(shared_engine(), alone[i].samples);
            EXPECT_EQ(v.rc, QT_OK) << v.error;
        });
    }
    for (std::thread& t : threads) t.join();
    // Each take is its own text's, untouched by the others running beside it.
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 3; ++k) {
            const Take& t = got[i][k];
            const Take& ref = alone[(i + k) % 4];
            EXPECT_EQ(t.rc, QT_OK);
            EXPECT_NEAR(static_cast<double>(t.samples.size()),
                        static_cast<double>(ref.samples.size()), 2400 + 0.02 * ref.samples.size())
                << i << " " << k;
            EXPECT_NEAR(rms(t.samples), rms(ref.samples), 0.2 * rms(ref.samples)) << i << " " << k;
        }
    }
}

TEST(QwenRobustness, ABlockedCallbackHoldsUpOnlyItsOwnCall) {
    // One call's audio callback waits, at its first chunk, until another call has finished: the
    // other call must not need to wait for it.
    struct Gate {
        // The mutex guards all three flags; the one condition variable serves both directions,
        // "entered" and "other done".
        std::mutex mu;
        std::condition_variable cv;
        bool entered = false;
        bool other_done = false;
        bool waited_out = false;
    } gate;
    auto blocked = [](const float*, std::int32_t, void* user) noexcept {
        auto* g = static_cast<Gate*>(user);
        std::unique_lock lock(g->mu);
        g->entered = true;
        g->cv.notify_all();
        // wait_for releases the mutex while waiting and returns the predicate's value. If the
        // other call cannot finish, the 20 second limit turns a deadlock into a failed check.
        g->waited_out =
            !g->cv.wait_for(lock, std::chrono::seconds(20), [&] { return g->other_done; });
        // Refuses its first chunk, which is why the blocked call ends with QT_ERR_STOPPED.
        return false;
    };
    std::string text = kEnglish;
    std::int32_t blocked_rc = 0;
    std::thread first([&] {
        QtTtsParams p;
        qt_tts_default_params(&p);
        p.text = text.c_str();
        p.language = "english";
        p.audio = blocked;
        p.audio_user = &gate;
        QtAudio out{};
        blocked_rc = qt_synthesize(shared_engine(), &p, &out);
        qt_audio_free(&out);
    });
    {
        // Waits until the first call is truly inside its callback; otherwise the second might
        // finish before anything was blocked.
        std::unique_lock lock(gate.mu);
        gate.cv.wait(lock, [&] { return gate.entered; });
    }
    Take other = speak(shared_engine(), {.text = "Meanwhile another voice speaks."});
    {
        std::lock_guard lock(gate.mu);
        gate.other_done = true;
    }
    gate.cv.notify_all();
    // Joining comes before the checks, so blocked_rc and waited_out are read only after the thread
    // has finished writing them.
    first.join();
    EXPECT_EQ(other.rc, QT_OK);
    EXPECT_GT(rms(other.samples), 0.02);
    EXPECT_FALSE(gate.waited_out);
    EXPECT_EQ(blocked_rc, QT_ERR_STOPPED);
}

TEST(QwenLog, LoadingIsLogged) {
    // A lambda passed as a plain function pointer cannot capture, so it reaches these through
    // static storage. The mutex covers messages that arrive from more than one thread.
    static std::mutex mu;
    static std::vector<std::string> lines;
    qt_log_set(
        [](std::int32_t level, const char* message) noexcept {
            std::lock_guard lock(mu);
            if (message != nullptr) lines.push_back(std::to_string(level) + " " + message);
        },
        nullptr);
    EnginePtr e = load(kTalker, kTokenizer);
    // The handler is removed before the lines are examined, so later tests do not log into this
    // list.
    qt_log_set(nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    std::lock_guard lock(mu);
    bool found = false;
    // Each stored line starts with its level, so this matches a level 2 message by its opening
    // words and leaves the rest of the text free to change.
    for (const std::string& l : lines) found |= l.starts_with("2 loaded base talker");
    EXPECT_TRUE(found);
}
