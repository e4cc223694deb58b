// Writes the seed inputs of fuzz_records into <folder>/fuzz_records/: records of every kind, each
// written by its own writer (or, for those without one, as the program's files hold them), after
// the byte that picks the record.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/studio/src/audio_files/audiobook.h"
#include "apps/studio/src/stores/agent_info.h"
#include "apps/studio/src/stores/history.h"
#include "apps/studio/src/stores/library.h"
#include "apps/studio/src/stores/settings.h"
#include "apps/studio/src/stores/voice_records.h"
#include "voice-engine/voice.h"

int main(int argc, char** argv) {
    using namespace quenlo;
    // Exactly one argument is taken, the folder that gets fuzz_records; with any other count
    // nothing is written and the exit code is 2.
    if (argc != 2) return 2;
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "fuzz_records";
    std::filesystem::create_directories(folder);
    int count = 0;
    // The kind goes out as one raw byte, not as a digit, because the fuzz target takes its first
    // byte modulo 12 to pick the record; the kinds used here must stay in step with the cases of
    // that switch. Files are named 0, 1, 2 and so on, so a second run writes over the same names,
    // and binary mode keeps the bytes as they are.
    auto write = [&](char kind, const std::string& text) {
        std::ofstream(folder / std::to_string(count++), std::ios::binary) << kind << text;
    };

    Settings s;
    write(0, write_settings_json(s));
    s.active_voice = "preset-ann";
    s.speed = 1.35f;
    s.pronunciations = {{"GIF", "jif"}, {"Tallowby", "tal oh bee"}};
    // The quotes inside the second name have to be escaped in the JSON.
    s.cast = {{"Narrator", "v1"}, {"Ann \"A\"", "v2"}};
    s.reading_languages = {"en", "ja"};
    s.history_max_days = 30;
    write(0, settings_pretty_json(s));
    write(0, R"([null, 1.0, [], "Ctrl+R"])");
    write(1, R"({"keep_all": false, "max_items": 100, "max_mb": 300, "max_days": 0})");
    // The array form holds keep_all, max_items, max_mb and max_days in that order, so this is
    // keep_all true with max_days 7.
    write(1, "[true, 0, 0, 7]");

    Entry e{"h1",        1700000000, "Hello,\nworld \u00e9",
            2.75f,       "Ann",      1.0f,
            "clipboard", "Hello",    "hello.wav",
            "v1",        true};
    write(2, entry_compact_json(e));
    write(2, entry_pretty_json(e));

    VoiceMeta m{"v1",
                "Ann",
                1700000000,
                "This is my voice.",
                {"own", 1700000001},
                false,
                "Narration",
                "Warm and clear",
                "female"};
    write(3, write_voice_meta_json(m));
    write(3, voice_meta_pretty_json(m));
    // Written out by hand as a whole list with one element, because kind 4 reads a list while kind
    // 11 reads a single preset.
    write(4, R"([{"id":"p1","name":"Ann","summary":"s","category":"c","transcript":"t",)"
             R"("audio":"p1.wav","voice":"p1.voice","preview":null}])");
    write(5, R"({"kind":"permission","confirmed_at":12})");
    write(6, write_agent_info_json({47821, "qn-0123456789abcdef0123456789abcdef0123456789abcdef"}));

    Doc d{"d1",
          "A Book",
          "An Author",
          "/home/u/book.epub",
          12345,
          1700000000,
          1700000100,
          1700000200,
          2048,
          2000,
          {{"One", 0, 0, 1000}, {"Two", 1003, 1001, 999}},
          17,
          false};
    write(7, doc_compact_json(d));
    write(7, doc_pretty_json(d));

    Voice v;
    v.talker = "qwen-talker-0.6b-base-Q8_0.gguf";
    v.ref_text = "Hello.";
    v.spk_emb = {0.5f, -1.25e-7f, 3.0f};
    v.num_codebooks = 2;
    v.ref_t = 2;
    // Four codes go with num_codebooks 2 and ref_t 2; change the three together.
    v.codes = {1, 2, 3, 4};
    write(8, encode_voice(v));
    // One rule as an object and one as a pair, in the same list.
    write(9, R"([{"word":"GIF","say":"jif"},["SQL","sequel"]])");

    Job j;
    j.id = "j1";
    j.doc_id = "d1";
    j.title = "A Book";
    j.voice_id = "v1";
    j.voice_name = "Ann";
    j.rules = {{"GIF", "jif"}};
    j.format = AudiobookFormat::chapters;
    j.output = "/home/u/Audiobooks/A Book";
    j.chapters = {{"One", 1000, 0.0f, false}, {"", 20, 0.0f, false}};
    j.state = JobState::paused;
    j.error = "stopped";
    j.render_secs = 12.5f;
    write(10, write_job_json(j));
    write(10, write_job_pretty(j));
    // A bare object this time, with a gender and without the voice and preview keys of the kind 4
    // seed.
    write(11, R"({"id":"p2","name":"Bo","summary":"s","category":"c","gender":"male",)"
              R"("transcript":"t","audio":"p2.wav"})");
    return 0;
}
