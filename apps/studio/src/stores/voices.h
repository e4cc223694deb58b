// The voice library: the user's cloned voices and the ready-made voices of the presets folder.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/studio/src/stores/voice_records.h"
#include "base/ids.h"
#include "voice-engine/voice.h"

namespace quenlo {

// Retired ready-made voice ids and the current ids that replaced them. The table ships beside
// voices.json as "retired.json" (a JSON object from retired id to current id) and is installed
// once when the store opens.
using RetiredIds = std::vector<std::pair<std::string, std::string>>;
void set_retired_preset_ids(RetiredIds table);
Result<RetiredIds> read_retired_ids_json(std::string_view text);

// The current id of a retired ready-made voice; any other id unchanged.
std::string migrate_preset_id(std::string_view id);

// A display name: trimmed, control characters dropped, at most 40 characters, "My voice" if empty.
std::string clean_voice_name(std::string_view name);

class Engine;

// The voice library. Every operation reads and writes the voice files directly; the store keeps
// only its folders and the ready-made list read when it opened, so it is shared without a lock.
class VoiceStore {
  public:
    struct Created {
        VoiceMeta meta;
        Voice voice;
    };

    // Creates <data>/voices and removes the voice folders a crash left there without meta.json,
    // once they are ten minutes old; reads <presets>/voices.json and the retired-id table beside
    // it.
    static Result<VoiceStore> open(std::filesystem::path data_dir,
                                   std::filesystem::path presets_dir, Clock clock = system_clock());

    // The user voices, then the ready-made voices.
    std::vector<VoiceMeta> list() const;
    // Oldest first; folders whose meta.json cannot be read are left out.
    std::vector<VoiceMeta> user_voices() const;
    Result<VoiceMeta> meta(std::string_view id) const;
    // The engine voice reference, rebuilt and stored again when the stored one does not fit.
    Result<Voice> load_voice(const Engine& engine, std::string_view id) const;
    Result<Created> create(const Engine& engine, std::string_view name,
                           std::span<const float> samples, std::string_view transcript,
                           std::string_view consent) const;
    Status remove(std::string_view id) const;
    Result<VoiceMeta> rename(std::string_view id, std::string_view name) const;
    // The bytes of the voice's preview MP3 in `lang`, or its English preview.
    Result<std::string> preview(std::string_view id, std::string_view lang,
                                const std::filesystem::path& languages_dir) const;
    bool has_builtin_previews(std::string_view lang) const;
    // Whether `preview` can find a clip for the voice: a ready-made voice whose preset names one.
    bool has_preview(std::string_view id) const;
    // `list` with each voice's `has_preview`.
    std::vector<ListedVoice> listed() const;

    static Result<std::filesystem::path> voice_dir(const std::filesystem::path& data_dir,
                                                   std::string_view id);
    static Status write_meta(const std::filesystem::path& data_dir, const VoiceMeta& meta);

    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::filesystem::path& presets_dir() const { return presets_dir_; }
    const std::vector<Preset>& presets() const { return presets_; }

  private:
    VoiceStore(std::filesystem::path data_dir, std::filesystem::path presets_dir,
               std::vector<Preset> presets, Clock clock);
    const Preset* find_preset(std::string_view id) const;
    Result<Voice> rebuild(const Engine& engine, const std::filesystem::path& audio,
                          std::string_view transcript, const std::filesystem::path& save_to) const;

    std::filesystem::path data_dir_;
    std::filesystem::path presets_dir_;
    std::vector<Preset> presets_;
    Clock clock_;
};

// The four hexadecimal digits of a new voice id, from the clock's sub-second nanoseconds.
std::uint16_t voice_id_suffix(std::uint32_t nanos);

}  // namespace quenlo
