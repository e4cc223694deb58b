// The records that describe voices: a voice as listed and stored, its consent, and a ready-made
// voice of the presets folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quenlo {

struct Consent {
    std::string kind;  // "own", "permission" or "designed"
    std::uint64_t confirmed_at = 0;
    bool operator==(const Consent&) const = default;
};

struct VoiceMeta {
    std::string id;
    std::string name;
    std::uint64_t created = 0;
    std::string transcript;
    Consent consent;
    bool builtin = false;
    std::string category;
    std::string summary;
    std::string gender;
    bool operator==(const VoiceMeta&) const = default;
};

// A voice as the front end lists it: its record, and whether a preview clip can be asked for it
// (a ready-made voice whose preset names one).
struct ListedVoice {
    VoiceMeta meta;
    bool preview = false;
    bool operator==(const ListedVoice&) const = default;
};

struct Preset {
    std::string id;
    std::string name;
    std::string summary;
    std::string category;
    std::string gender;
    std::string transcript;
    std::string audio;
    std::optional<std::string> voice;
    std::optional<std::string> preview;
    bool operator==(const Preset&) const = default;

    VoiceMeta to_meta() const;
};

Result<Consent> read_consent_json(const Json& v);
Result<VoiceMeta> read_voice_meta(const Json& v);
Result<Preset> read_preset(const Json& v);

// Whole texts: one JSON value with only JSON white space around it.
Result<VoiceMeta> read_voice_meta_json(std::string_view text);
Result<std::vector<Preset>> read_preset_list_json(std::string_view text);

void write_consent_json(JsonWriter& w, const Consent& c);
void write_voice_meta(JsonWriter& w, const VoiceMeta& m);
// The compact form handed to the front end.
std::string write_voice_meta_json(const VoiceMeta& m);
Result<std::string> voice_meta_to_json(const VoiceMeta& m);
// The compact form with one more key, "preview", after the nine of the record.
std::string write_listed_voice_json(const ListedVoice& v);
// The pretty form of meta.json.
std::string voice_meta_pretty_json(const VoiceMeta& m);

}  // namespace quenlo
