// A data folder holding a long history and a large library, written straight to disk in the
// stores' own formats (a folder per record with its meta.json), so that thousands of records take
// a second to make. The settings keep the whole history, so the start-up prune leaves it be.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/studio/src/stores/history.h"
#include "apps/studio/src/stores/library.h"
#include "apps/studio/src/stores/settings.h"
#include "base/ids.h"

namespace quenlo::seeded {

// The words of history entry `i` (0 is the oldest) and the title of document `i`.
inline std::string entry_text(int i) {
    return "Entry number " + std::to_string(i) + " of the long history";
}
inline std::string doc_title(int i) { return "Document number " + std::to_string(i); }

// The id of record `i`: one second apart, the newest the highest number.
inline std::string record_id(const char* prefix, int i) {
    using namespace std::chrono;
    return make_record_id(prefix, system_clock::time_point{seconds(1'700'000'000 + i)});
}

inline void write_text(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// History entry `i` of text read aloud in Ava's voice at the usual speed, lasting `secs`, without
// audio.
inline Entry read_entry(int i, std::string text, float secs) {
    Entry e;
    e.id = record_id("h", i);
    e.created = 1'700'000'000ull + static_cast<std::uint64_t>(i);
    e.text = std::move(text);
    e.duration_secs = secs;
    e.voice_name = "Ava";
    e.speed = 1.0f;
    e.source = "read";
    return e;
}

// Writes `e` under `data` as the history store keeps it; the entry's folder, where its audio file
// goes.
inline std::filesystem::path write_entry(const std::filesystem::path& data, const Entry& e) {
    const auto dir = data / "history" / e.id;
    std::filesystem::create_directories(dir);
    write_text(dir / "meta.json", entry_pretty_json(e));
    return dir;
}

// An entry made at `when` of the audio file `audio`, copied in under its own name, which lasts
// `secs`; written under `data`.
inline Entry write_file_entry(const std::filesystem::path& data, const std::filesystem::path& audio,
                              std::string text, float secs,
                              std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    Entry e;
    e.id = make_record_id("h", when);
    e.created = static_cast<std::uint64_t>(duration_cast<seconds>(when.time_since_epoch()).count());
    e.text = std::move(text);
    e.duration_secs = secs;
    e.source = "file";
    e.file_name = audio.filename().string();
    std::filesystem::copy_file(audio, write_entry(data, e) / e.file_name);
    return e;
}

// `entries` history entries without audio (the page then offers speak again and delete on each)
// and `docs` library documents of one short chapter each, under `data`.
inline void write_lists(const std::filesystem::path& data, int entries, int docs) {
    namespace fs = std::filesystem;
    fs::create_directories(data / "history");
    fs::create_directories(data / "library");
    Settings settings;
    settings.history_keep_all = true;
    write_text(data / "settings.json", settings_pretty_json(settings));
    for (int i = 0; i < entries; ++i) {
        write_entry(data, read_entry(i, entry_text(i), 3.5f));
    }
    for (int i = 0; i < docs; ++i) {
        const std::string text = doc_title(i) + ". A short text to read.";
        Doc d;
        d.id = record_id("d", i);
        d.title = doc_title(i);
        d.author = "An Author";
        d.source = "/nowhere/document-" + std::to_string(i) + ".txt";
        d.added = d.opened = 1'700'000'000ull + static_cast<std::uint64_t>(i);
        d.len16 = d.chars = text.size();
        d.chapters = {{"", 0, 0, text.size()}};
        fs::create_directory(data / "library" / d.id);
        write_text(data / "library" / d.id / "text.txt", text);
        write_text(data / "library" / d.id / "meta.json", doc_pretty_json(d));
    }
}

}  // namespace quenlo::seeded
