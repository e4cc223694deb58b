// The records the program keeps, each read strictly from its JSON and written by its field table.
// The input's first byte picks the record and the rest is its text. What reads is written in each
// of the record's layouts, and that text reads back as the same record and writes again as the
// same text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/studio/src/audio_files/audiobook.h"
#include "apps/studio/src/stores/agent_info.h"
#include "apps/studio/src/stores/history.h"
#include "apps/studio/src/stores/library.h"
#include "apps/studio/src/stores/settings.h"
#include "apps/studio/src/stores/voice_records.h"
#include "base/json.h"
#include "base/fuzz/check.h"
#include "voice-engine/pronunciation.h"
#include "voice-engine/voice.h"

namespace {

using namespace quenlo;
using quenlo::fuzz::require;

template <class R>
using Reader = Result<R> (*)(std::string_view);
template <class R>
using Writer = std::string (*)(const R&);

// A reader of a parsed value as a reader of the text.
template <class R, Result<R> (*Read)(const Json&)>
Result<R> from_text(std::string_view text) {
    auto v = parse_json(text);
    if (!v) return std::unexpected(v.error());
    return Read(*v);
}

template <class R>
void round_trip(std::string_view text, Reader<R> read, std::initializer_list<Writer<R>> writers) {
    auto record = read(text);
    if (!record) return;
    for (Writer<R> write : writers) {
        const std::string written = write(*record);
        auto again = read(written);
        require(again.has_value(), "the written record reads");
        require(*again == *record, "the written record reads as the same record");
        require(write(*again) == written, "writing again gives the same text");
    }
}

Result<Voice> read_voice(const Json& v) { return voice_from_json(v); }

std::string consent_text(const Consent& c) {
    JsonWriter w(false);
    write_consent_json(w, c);
    return w.take();
}

using Rules = std::vector<Pronunciation>;
std::string rules_text(const Rules& rules) {
    JsonWriter w(false);
    w.begin_array();
    for (const auto& p : rules) write_pronunciation(w, p);
    w.end_array();
    return w.take();
}

std::string settings_compact(const Settings& s) { return write_settings_json(s); }
std::string settings_pretty(const Settings& s) { return settings_pretty_json(s); }

// The retention choice travels in the settings; both forms of it read as the same choice.
void keep_round_trip(std::string_view text) {
    auto v = parse_json(text);
    if (!v) return;
    for (auto read : {read_history_keep, read_history_keep_seq}) {
        auto keep = read(*v);
        if (!keep) continue;
        Settings s;
        s.set_history_keep(*keep);
        auto back = parse_json(write_settings_json(s));
        require(back.has_value(), "the settings with the choice read");
        auto settings = read_settings_json(*back);
        require(settings && settings->history_keep() == *keep, "the choice comes back");
        const Json seq =
            Json::array({keep->keep_all, keep->max_items, keep->max_mb, keep->max_days});
        auto again = read_history_keep_seq(seq);
        require(again && *again == *keep, "the choice's array form reads as the same choice");
    }
}

// Presets have no writer of their own: each is checked as the voice it lists as.
void presets(std::string_view text) {
    auto list = read_preset_list_json(text);
    if (!list) return;
    for (const Preset& p : *list) {
        const VoiceMeta meta = p.to_meta();
        auto again = read_voice_meta_json(write_voice_meta_json(meta));
        require(again && *again == meta, "a preset's voice record reads back");
    }
}

std::string meta_checked(const VoiceMeta& m) {
    auto text = voice_meta_to_json(m);
    require(text.has_value(), "a record read from JSON holds only valid UTF-8");
    return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 12) {
        case 0:
            round_trip<Settings>(text, from_text<Settings, read_settings_json>,
                                 {settings_compact, settings_pretty});
            break;
        case 1:
            keep_round_trip(text);
            break;
        case 2:
            round_trip<Entry>(text, read_entry_json, {entry_compact_json, entry_pretty_json});
            break;
        case 3:
            round_trip<VoiceMeta>(text, read_voice_meta_json,
                                  {write_voice_meta_json, voice_meta_pretty_json, meta_checked});
            break;
        case 4:
            presets(text);
            break;
        case 5:
            round_trip<Consent>(text, from_text<Consent, read_consent_json>, {consent_text});
            break;
        case 6:
            round_trip<AgentInfo>(text, read_agent_info_json, {write_agent_info_json});
            break;
        case 7:
            round_trip<Doc>(text, read_doc_json, {doc_compact_json, doc_pretty_json});
            break;
        case 8:
            round_trip<Voice>(text, from_text<Voice, read_voice>, {encode_voice});
            break;
        case 9:
            round_trip<Rules>(text, from_text<Rules, read_pronunciations>, {rules_text});
            break;
        case 10:
            round_trip<Job>(text, read_job_json, {write_job_json, write_job_pretty});
            break;
        case 11: {
            // The preset list's elements one at a time, as a voice folder's meta.json may hold one.
            auto v = parse_json(text);
            if (v) (void)read_preset(*v);
            break;
        }
    }
    return 0;
}
