// Builds the presets folder that ships with the program: the ready-made voices' reference
// recordings, their engine voice references, a watermarked preview clip per interface language,
// voices.json and the (empty) table of retired ids.
//
//   make_presets <models folder> <presets folder>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/studio/src/audio_files/export.h"
#include "platform/system/memory.h"
#include "platform/system/process.h"
#include "voice-engine/audio.h"
#include "voice-engine/engine.h"
#include "platform/system/files.h"
#include "base/json.h"
#include "voice-engine/watermark.h"

namespace {

using namespace quenlo;
namespace fs = std::filesystem;

// One row drives a whole voice: make_voice hands `espeak`, `pitch`, `speed` and `transcript` to
// espeak-ng and writes the other texts to voices.json.
struct ReadyMade {
    // Also the stem of the voice's file names, so two rows with the same value would overwrite
    // each other's files.
    const char* given;  // the id is "preset-" + given
    const char* name;
    const char* summary;
    const char* category;
    const char* gender;
    const char* espeak;  // espeak-ng voice and variant of the reference recording
    int pitch;           // espeak-ng pitch, 0-99
    int speed;           // words per minute
    // Spoken by espeak-ng and then given to extract_voice as the words of that recording, so audio
    // and text match by construction.
    const char* transcript;
};

// main walks the rows in this order, which is therefore the order of the entries in voices.json.
constexpr std::array<ReadyMade, 8> kVoices = {{
    {"ava", "Ava", "Warm and clear, for everyday reading.", "Narration", "female", "en+f3", 58, 165,
     "Good morning. I will read your notes aloud, one page at a time."},
    {"noah", "Noah", "Calm and steady, easy to follow for hours.", "Audiobooks", "male", "en+m3",
     38, 155, "The evening was quiet, and the lamps along the river were just coming on."},
    {"mila", "Mila", "Bright and lively, good for short texts.", "Conversation", "female", "en+f2",
     70, 180, "Here is the summary you asked for, and it is shorter than you think."},
    {"theo", "Theo", "Deep and relaxed, a documentary voice.", "Narration", "male", "en+m1", 28,
     150, "Across the valley, the first light of the day touched the old stone walls."},
    {"iris", "Iris", "Soft and gentle, made for stories.", "Audiobooks", "female", "en+f4", 64, 150,
     "Once upon a time, in a small house by the sea, there lived a curious girl."},
    {"omar", "Omar", "Crisp and confident, for news and reports.", "News", "male", "en+m7", 45, 175,
     "Today's report covers the weather, the markets and the latest from the city."},
    {"lena", "Lena", "Friendly and precise, for study and work.", "Study", "female", "en+f1", 52,
     170, "Chapter three explains the main idea in four simple steps."},
    {"felix", "Felix", "Light and cheerful, for replies from assistants.", "Conversation", "male",
     "en+m2", 50, 185, "Done! The changes are saved, and everything is ready for you."},
}};

// The English preview first; each says the voice's name.
constexpr std::array<std::pair<const char*, const char*>, 8> kPreviewTexts = {{
    {"en", "Hello, I'm {}. I can read your documents aloud."},
    {"es", "Hola, soy {}. Puedo leer tus documentos en voz alta."},
    {"de", "Hallo, ich bin {}. Ich kann dir deine Dokumente vorlesen."},
    {"fr", "Bonjour, je suis {}. Je peux lire vos documents à voix haute."},
    {"pt", "Olá, eu sou {}. Posso ler os seus documentos em voz alta."},
    {"it", "Ciao, sono {}. Posso leggere ad alta voce i tuoi documenti."},
    {"ja", "こんにちは、{}です。文書を読み上げます。"},
    {"ru", "Здравствуйте, я {}. Я могу читать ваши документы вслух."},
}};

// `args` holds the program and its arguments and must not be empty, since args[0] names the
// program in the error. A program that cannot be run gives run_program's error; one that exits
// with a code other than 0 gives "espeak-ng failed", for example.
Status run(const std::vector<std::string>& args) {
    ASSIGN_OR_RETURN(auto code, platform::run_program(args));
    if (code != 0) return fail(args[0] + " failed");
    return {};
}

// The pattern must contain "{}", because replace throws when find comes back with no position.
// Just the first pair is replaced: "Hola, soy {}." with "Ava" becomes "Hola, soy Ava."
std::string fill(const char* pattern, const char* name) {
    std::string out(pattern);
    out.replace(out.find("{}"), 2, name);
    return out;
}

// Gathers the whole clip in memory first, because the watermark is put on the finished clip and
// not on its chunks.
Result<std::vector<float>> speak(const Engine& engine, const Voice& voice, const std::string& text,
                                 Language lang) {
    std::vector<float> samples;
    // Nothing sets this flag and the sink below never refuses a chunk, so speak checks the result
    // for an error and ignores its bool.
    std::atomic<bool> cancel{false};
    auto done = engine.synthesize(text, lang, voice, cancel, [&](std::span<const float> chunk) {
        samples.insert(samples.end(), chunk.begin(), chunk.end());
        return true;
    });
    RETURN_IF_ERROR(done);
    return watermark_clip(engine.watermarker(), samples);
}

// Works in dependency order: recording, voice reference, previews made with that reference, and
// last the list entry, so a voice that failed on the way is not listed.
Status make_voice(const Engine& engine, const ReadyMade& v, const fs::path& voices,
                  JsonWriter& list) {
    std::string id = std::string("preset-") + v.given;
    auto raw = voices / (id + ".espeak.wav");
    RETURN_IF_ERROR(run({"espeak-ng", "-v", v.espeak, "-p", std::to_string(v.pitch), "-s",
                         std::to_string(v.speed), "-w", raw.string(), v.transcript}));
    // The result is checked after the temporary recording is removed, so the raw file goes away
    // whether or not it could be decoded.
    auto decoded = decode_file(raw);
    fs::remove(raw);
    RETURN_IF_ERROR(decoded);
    // The shipped WAV and the voice reference both come from these samples, so the reference
    // belongs to the recording beside it.
    auto samples = resample(decoded->samples, decoded->sample_rate, kSpeechRate);
    RETURN_IF_ERROR(write_wav(voices / (id + ".wav"), samples, kSpeechRate));
    ASSIGN_OR_RETURN(auto voice, engine.extract_voice(samples, v.transcript),
                     "make the voice of " + id);
    RETURN_IF_ERROR(voice.save(voices / (id + ".json")));

    for (const auto& [code, pattern] : kPreviewTexts) {
        // The language is a hint to synthesize, which prefers what it detects in the text, except
        // that between two Romance languages the hint wins.
        ASSIGN_OR_RETURN(auto clip,
                         speak(engine, voice, fill(pattern, v.name), lang_from_code(code)),
                         "preview of " + id);
        ASSIGN_OR_RETURN(auto mp3, export_mp3(clip));
        // English has no code in its name: "preset-ava.mp3", but "preset-ava.es.mp3" for Spanish.
        // The list entry names the English file alone.
        std::string file = std::string(code) == "en" ? id + ".mp3" : id + "." + code + ".mp3";
        RETURN_IF_ERROR(write_file(voices / file, mp3));
    }

    // The file names are bare, though the files lie in the voices folder and voices.json one level
    // above it.
    list.begin_object()
        .member("id", id)
        .member("name", v.name)
        .member("summary", v.summary)
        .member("category", v.category)
        .member("gender", v.gender)
        .member("transcript", v.transcript)
        .member("audio", id + ".wav")
        .member("voice", id + ".json")
        .member("preview", id + ".mp3")
        .end_object();
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_presets <models folder> <presets folder>\n");
        return 2;
    }
    platform::tune_heap_for_audio();
    fs::path models = argv[1], out = argv[2];
    // The talker's file name goes into each extracted voice, and synthesize refuses a voice made
    // under another name. These presets therefore work with a talker file of this name.
    auto engine = Engine::load(models / "qwen-talker-0.6b-base-Q8_0.gguf",
                               models / "qwen-tokenizer-12hz-F32.gguf",
                               models / "audioseal-16bit-generator.onnx");
    if (!engine) {
        std::fprintf(stderr, "make_presets: %s\n", engine.error().chain().c_str());
        return 1;
    }
    // For a folder "presets" this is "presets.new" beside it, where everything is built while the
    // old folder stays in place.
    auto staging = out;
    staging += ".new";
    // Clears what a failed earlier run left, so that its files cannot end up among the new ones.
    fs::remove_all(staging);
    fs::create_directories(staging / "voices");
    JsonWriter list(true);
    list.begin_array();
    for (const auto& v : kVoices) {
        // The first voice that fails ends the run, before the existing presets folder is touched.
        if (auto r = make_voice(**engine, v, staging / "voices", list); !r) {
            std::fprintf(stderr, "make_presets: %s\n", r.error().chain().c_str());
            return 1;
        }
    }
    list.end_array();
    if (!write_file(staging / "voices.json", list.text()) ||
        !write_file(staging / "retired.json", "{}")) {
        std::fprintf(stderr, "make_presets: cannot write %s\n", staging.c_str());
        return 1;
    }
    // The folder appears whole or not at all.
    fs::remove_all(out);
    // Has to follow the removal, since a directory cannot be renamed onto one that still has
    // content.
    fs::rename(staging, out);
    return 0;
}
