/*
 * Keeps the voice library on disk: user voices as folders under the data folder, ready-made ones
 * described by the presets folder. Most calls first ask find_preset whether an id is ready-made,
 * and otherwise turn it into a checked folder path with voice_dir. A user voice is a folder with
 * sample.wav, voice.json and meta.json, and meta.json is written last because it is what makes the
 * voice count. The engine's voice.json is a derived file: load_voice makes it again from the audio
 * and transcript when it does not load or belongs to another engine.
 */
#include "apps/studio/src/stores/voices.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

#include "apps/studio/src/stores/language_packs.h"
#include "voice-engine/audio.h"
#include "voice-engine/engine.h"
#include "platform/system/files.h"
#include "voice-engine/text.h"
#include "base/utf.h"

namespace quenlo {

namespace fs = std::filesystem;

namespace {

// Past these a file counts as damaged; each holds far less in use.
constexpr std::size_t kMaxMetaBytes = 1u << 20;
constexpr std::size_t kMaxListBytes = 4u << 20;
constexpr std::size_t kMaxPreviewBytes = 64u << 20;

// A voice folder without meta.json younger than this may be a creation in progress.
constexpr std::chrono::seconds kIncompleteAge = std::chrono::minutes(10);

constexpr const char* kRetiredFile = "retired.json";

// Every trailing ".mp3" removed.
std::string_view preview_stem(std::string_view preview) {
    while (preview.ends_with(".mp3")) preview.remove_suffix(4);
    // The result points into the caller's string. "ann.mp3.mp3" gives "ann", and a name without
    // the ending comes back unchanged.
    return preview;
}

bool known_ui_language(std::string_view lang) { return lang_from_code(lang) != Language::None; }

Result<fs::path> preset_file(const fs::path& presets_dir, std::string_view name) {
    // Names come from voices.json: a name that would leave the folder is refused.
    if (!safe_file_name(name)) return fail(fmt::format("bad file name in voices.json: {}", name));
    // Only the path is built here; whether the file exists shows when the caller opens it.
    return presets_dir / "voices" / std::string(name);
}

// A stored voice belongs to the engine that extracted it, so load_voice rebuilds one whose talker
// differs instead of using it.
bool fits(const Voice& voice, const Engine& engine) { return voice.talker == engine.name(); }

}  // namespace

// Folds the upper half into the lower so that both affect the suffix: 0x12345678 gives 0x5678 ^
// 0x1234 = 0x444C.
std::uint16_t voice_id_suffix(std::uint32_t nanos) {
    return static_cast<std::uint16_t>((nanos ^ (nanos >> 16)) & 0xFFFFu);
}

VoiceStore::VoiceStore(fs::path data_dir, fs::path presets_dir, std::vector<Preset> presets,
                       Clock clock)
    : data_dir_(std::move(data_dir)),
      presets_dir_(std::move(presets_dir)),
      presets_(std::move(presets)),
      clock_(std::move(clock)) {}

Result<VoiceStore> VoiceStore::open(fs::path data_dir, fs::path presets_dir, Clock clock) {
    std::error_code ec;
    fs::create_directories(data_dir / "voices", ec);
    // This is the one failure that stops the store from opening. Trouble with the preset list or
    // the retired ids below leaves the user's own voices usable.
    if (ec)
        return std::unexpected(
            errno_error(ec.value()).context(fmt::format("create {}", data_dir.string())));
    // A voice folder a crash left without meta.json is never listed: remove it once it is old
    // enough not to be a creation in progress.
    sweep_incomplete_records(data_dir / "voices", "meta.json", kIncompleteAge);
    // Stays empty when voices.json can't be read or is not UTF-8, and also when it does not parse,
    // which is reported on stderr.
    std::vector<Preset> presets;
    if (auto text = read_file(presets_dir / "voices.json", kMaxListBytes);
        text && valid_utf8(*text)) {
        auto list = read_preset_list_json(*text);
        if (list)
            presets = std::move(*list);
        else
            std::fprintf(stderr, "presets: %s\n", list.error().chain().c_str());
    }
    if (auto text = read_file(presets_dir / kRetiredFile, kMaxListBytes)) {
        auto table = read_retired_ids_json(*text);
        if (table)
            set_retired_preset_ids(std::move(*table));
        else
            std::fprintf(stderr, "presets: %s\n", table.error().chain().c_str());
    }
    return VoiceStore(std::move(data_dir), std::move(presets_dir), std::move(presets),
                      std::move(clock));
}

// Retired ids are mapped first, so an old id finds its replacement, and remove and rename refuse
// it too. The pointer refers into presets_, so it must not outlive the store; with duplicate ids
// the first entry wins.
const Preset* VoiceStore::find_preset(std::string_view id) const {
    std::string current = migrate_preset_id(id);
    for (const auto& p : presets_)
        if (p.id == current) return &p;
    return nullptr;
}

Result<fs::path> VoiceStore::voice_dir(const fs::path& data_dir, std::string_view id) {
    // The id becomes a folder name that remove deletes with everything in it, so it is checked
    // before it is joined to the path. Whether the folder exists is not checked.
    if (!valid_id(id)) return fail("bad voice id");
    return data_dir / "voices" / std::string(id);
}

std::vector<VoiceMeta> VoiceStore::user_voices() const {
    auto out =
        read_records(data_dir_ / "voices", "meta.json", kMaxMetaBytes, &read_voice_meta_json);
    // Creation times are whole seconds, so ties are possible; the stable sort leaves tied voices
    // in the order read_records gave them.
    std::stable_sort(out.begin(), out.end(),
                     [](const VoiceMeta& a, const VoiceMeta& b) { return a.created < b.created; });
    return out;
}

std::vector<VoiceMeta> VoiceStore::list() const {
    auto out = user_voices();
    for (const auto& p : presets_) out.push_back(p.to_meta());
    return out;
}

Result<VoiceMeta> VoiceStore::meta(std::string_view id) const {
    if (const Preset* p = find_preset(id)) return p->to_meta();
    ASSIGN_OR_RETURN(auto dir, voice_dir(data_dir_, id));
    auto text = read_file(dir / "meta.json", kMaxMetaBytes);
    // Turned into a read error so that damaged text gets the same message as a missing file on the
    // next line.
    if (text && !valid_utf8(*text)) text = std::unexpected(Error("invalid UTF-8"));
    RETURN_IF_ERROR(text, "That voice isn't there any more.");
    return read_voice_meta_json(*text);
}

// Runs the audio through decoding, resampling to kSpeechRate and extraction, then stores the
// result for the next load. A failed save fails the call, even though the voice was extracted.
Result<Voice> VoiceStore::rebuild(const Engine& engine, const fs::path& audio,
                                  std::string_view transcript, const fs::path& save_to) const {
    ASSIGN_OR_RETURN(auto decoded, decode_file(audio));
    auto samples = resample(decoded.samples, decoded.sample_rate, kSpeechRate);
    ASSIGN_OR_RETURN(auto voice, engine.extract_voice(samples, transcript));
    RETURN_IF_ERROR(voice.save(save_to));
    return voice;
}

Result<Voice> VoiceStore::load_voice(const Engine& engine, std::string_view id) const {
    if (const Preset* p = find_preset(id)) {
        std::vector<fs::path> candidates;
        if (p->voice) {
            // A refused name for the ready voice file is just skipped, since the cache or the
            // audio can still serve; a refused audio name further down ends the call.
            if (auto f = preset_file(presets_dir_, *p->voice)) candidates.push_back(*f);
        }
        auto cache_dir = data_dir_ / "presets";
        if (!valid_id(p->id)) return fail("bad voice id");
        // Named after the preset's current id rather than the id asked for, so a retired id and
        // its replacement share one cache file.
        auto cache_file = cache_dir / (p->id + ".json");
        candidates.push_back(cache_file);
        for (const auto& c : candidates) {
            auto v = Voice::load(c);
            // The transcript is compared as well as the engine, so a cached voice is not reused
            // after voices.json changes the preset's text. Candidates that fail to load or to
            // match are passed over, and the last resort is a rebuild.
            if (v && fits(*v, engine) && trim(v->ref_text) == trim(p->transcript)) return v;
        }
        ASSIGN_OR_RETURN(auto audio, preset_file(presets_dir_, p->audio));
        std::error_code ec;
        fs::create_directories(cache_dir, ec);
        if (ec) return std::unexpected(errno_error(ec.value()));
        return rebuild(engine, audio, p->transcript, cache_file);
    }
    ASSIGN_OR_RETURN(auto dir, voice_dir(data_dir_, id));
    // Only the engine is compared here, as rename leaves the transcript alone. When it does not
    // fit, the rebuild from sample.wav overwrites this same voice.json.
    if (auto v = Voice::load(dir / "voice.json"); v && fits(*v, engine)) return v;
    ASSIGN_OR_RETURN(auto m, meta(id));
    return rebuild(engine, dir / "sample.wav", m.transcript, dir / "voice.json");
}

Result<VoiceStore::Created> VoiceStore::create(const Engine& engine, std::string_view name,
                                               std::span<const float> samples,
                                               std::string_view transcript,
                                               std::string_view consent) const {
    if (consent != "own" && consent != "permission") return fail("consent is required");
    // The samples are checked and the voice extracted before any folder is made, so a failure in
    // either leaves nothing on disk.
    RETURN_IF_ERROR(check_finite(samples));
    ASSIGN_OR_RETURN(auto voice, engine.extract_voice(samples, transcript));

    auto now = clock_();
    auto secs = unix_seconds(now);
    auto since = now.time_since_epoch();
    // Keeps the part below one second: 12.345678901 s leaves 345678901, which fits 32 bits. A
    // clock before the epoch would give a negative remainder, so it counts as 0.
    auto nanos = since.count() < 0
                     ? 0
                     : static_cast<std::uint32_t>(
                           std::chrono::duration_cast<std::chrono::nanoseconds>(
                               since - std::chrono::duration_cast<std::chrono::seconds>(since))
                               .count());
    std::error_code ec;
    fs::create_directories(data_dir_ / "voices", ec);
    if (ec) return std::unexpected(errno_error(ec.value()));
    // The folder is made exclusively: a clash with a voice made in the same second takes the next
    // suffix instead of writing into the other voice's folder.
    std::uint16_t suffix = voice_id_suffix(nanos);
    std::string id;
    fs::path dir;
    for (int attempt = 0;; ++attempt) {
        if (attempt == 0x10000) return fail("no free voice id");
        // The cast wraps the sum to 16 bits, so 0xFFFF is followed by 0x0000 and the 0x10000
        // attempts try each suffix once. An error from making the folder ends the loop at once;
        // only a clash moves on.
        id = make_voice_id(secs, static_cast<std::uint16_t>(suffix + attempt));
        dir = data_dir_ / "voices" / id;
        ASSIGN_OR_RETURN(auto made, create_dir_exclusive(dir));
        if (made) break;
    }
    // A failure from here on leaves a folder without meta.json, which is not listed and which a
    // later open sweeps away once it is old enough.
    RETURN_IF_ERROR(write_wav(dir / "sample.wav", samples, kSpeechRate));
    RETURN_IF_ERROR(voice.save(dir / "voice.json"));

    VoiceMeta m;
    m.id = id;
    m.name = clean_voice_name(name);
    // The clock is read again after the files are written, so this can be later than the second
    // used for the id.
    m.created = unix_seconds(clock_());
    m.transcript = std::string(trim(transcript));
    m.consent = Consent{std::string(consent), unix_seconds(clock_())};
    RETURN_IF_ERROR(write_meta(data_dir_, m));
    return Created{std::move(m), std::move(voice)};
}

Status VoiceStore::remove(std::string_view id) const {
    if (find_preset(id)) return fail("Ready-made voices can't be deleted.");
    ASSIGN_OR_RETURN(auto dir, voice_dir(data_dir_, id));
    std::error_code ec;
    bool existed = fs::exists(dir, ec);
    if (existed) fs::remove_all(dir, ec);
    // A missing folder sets no error code of its own, so ENOENT stands in for it and deleting an
    // absent voice is reported as a failure.
    if (!existed || ec)
        return std::unexpected(
            errno_error(ec ? ec.value() : ENOENT).context(fmt::format("delete {}", dir.string())));
    return {};
}

Result<VoiceMeta> VoiceStore::rename(std::string_view id, std::string_view name) const {
    if (find_preset(id)) return fail("Ready-made voices can't be renamed.");
    ASSIGN_OR_RETURN(auto m, meta(id));
    // Only the display name changes; the id, and with it the folder, stays the same.
    m.name = clean_voice_name(name);
    RETURN_IF_ERROR(write_meta(data_dir_, m));
    return m;
}

Status VoiceStore::write_meta(const fs::path& data_dir, const VoiceMeta& meta) {
    ASSIGN_OR_RETURN(auto dir, voice_dir(data_dir, meta.id));
    return write_atomic(dir / "meta.json", voice_meta_pretty_json(meta));
}

Result<std::string> VoiceStore::preview(std::string_view id, std::string_view lang,
                                        const fs::path& languages_dir) const {
    const Preset* p = find_preset(id);
    if (!p || !p->preview) return fail("no preview");
    // Only a known interface language becomes part of a file name.
    if (lang != "en" && known_ui_language(lang)) {
        std::string translated = fmt::format("{}.{}.mp3", preview_stem(*p->preview), lang);
        if (auto f = preset_file(presets_dir_, translated)) {
            if (auto bytes = read_file(*f, kMaxPreviewBytes)) return bytes;
        }
        if (auto pack = language_pack_file(languages_dir, lang, translated)) {
            if (auto bytes = read_file(*pack, kMaxPreviewBytes)) return bytes;
        }
    }
    ASSIGN_OR_RETURN(auto english, preset_file(presets_dir_, *p->preview));
    return read_file(english, kMaxPreviewBytes);
}

// Tells whether the preset names a clip, without looking for the file, so preview can still fail
// to read it.
bool VoiceStore::has_preview(std::string_view id) const {
    const Preset* p = find_preset(id);
    return p && p->preview;
}

std::vector<ListedVoice> VoiceStore::listed() const {
    std::vector<ListedVoice> out;
    for (VoiceMeta& meta : list()) {
        // Must be taken before the push below moves meta, and its id, away.
        const bool preview = has_preview(meta.id);
        out.push_back({std::move(meta), preview});
    }
    return out;
}

bool VoiceStore::has_builtin_previews(std::string_view lang) const {
    // The first preset stands for the whole set, so one file check answers for the language. Clips
    // in a language pack are not looked at.
    if (presets_.empty() || !presets_.front().preview || !known_ui_language(lang)) return false;
    auto f = preset_file(presets_dir_,
                         fmt::format("{}.{}.mp3", preview_stem(*presets_.front().preview), lang));
    std::error_code ec;
    return f && fs::is_regular_file(*f, ec);
}

}  // namespace quenlo
