// The two roads into the player, `start_reading` and `speak_text`, the hand-over they share, and
// the meta that makes a reading a history entry.
#include <functional>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/state/i18n.h"
#include "apps/studio/src/state/engine_state.h"
#include "apps/studio/src/speaking/speech_text.h"
#include "apps/studio/src/speaking/reading.h"
#include "apps/studio/src/speaking/script.h"
#include "apps/studio/src/speaking/voice_resolution.h"
#include "base/json.h"
#include "voice-engine/text.h"

namespace quenlo {
namespace {

constexpr auto kPreRoll = std::chrono::milliseconds(500);

// A new player with `voice` as its default voice, or the message to answer.
Result<Narrator> start_player(AppState& state, const VoiceRef& voice, const Translate& translate) {
    Sender<std::optional<ReadReport>> reports = state.read_reports;
    ASSIGN_OR_RETURN(auto engine, ready_engine(state, translate));
    auto started = Narrator::start(engine, voice, kPreRoll, report_channel_sink(std::move(reports)),
                                   state.player_options);
    if (!started) return i18n::page_failure(started.error(), translate);
    return std::move(*started);
}

// Gets the player under its lock (starting one with `voice` as its default voice when there is
// none), sets the reading speed and runs `send`. A send that is not delivered means the player's
// worker has ended: that player is dropped, a new one started the same way, and the send made
// again on it.
Status hand_over(AppState& state, const VoiceRef& voice, const Translate& translate,
                 const std::function<bool(const Narrator&)>& send) {
    auto player = state.player.lock();
    bool fresh = false;
    for (;;) {
        if (!*player) {
            ASSIGN_OR_RETURN(auto started, start_player(state, voice, translate));
            player->emplace(std::move(started));
            fresh = true;
        }
        (*player)->set_speed(state.settings.lock()->speed);
        if (send(**player) || fresh) {
            state.tray_wake.ring();  // the tray loop reports the new reading
            return {};
        }
        player->reset();  // joins the ended worker at once
    }
}

}  // namespace

std::optional<std::string> reading_meta(AppState& state, std::string_view label,
                                        std::string_view text,
                                        std::optional<std::string_view> voice_id,
                                        const std::optional<std::vector<CastEntry>>& cast) {
    std::string id;
    if (voice_id) {
        id = std::string(*voice_id);
    } else {
        auto active = active_voice_id(state, [](std::string_view s) { return std::string(s); });
        if (!active) return std::nullopt;
        id = std::move(*active);
    }
    Json meta = Json::object();
    meta["source"] = "read";
    meta["label"] = std::string(label);
    meta["voice"] = cast ? cast_voice_names(state, *cast) : voice_display_name(state, id);
    meta["voice_id"] = id;
    meta["conversation"] = cast.has_value();
    meta["text"] = std::string(text);
    return write_json(meta, false);
}

Result<ListenResult> start_reading(AppState& state, std::string_view text,
                                   std::optional<std::uint64_t> from, std::optional<bool> record,
                                   const Translate& translate) {
    ASSIGN_OR_RETURN(auto id, active_voice_id(state, translate));
    ASSIGN_OR_RETURN(auto voice, voice_for_id(state, id, translate));
    const SpeechPrefs prefs = speech_prefs(state);
    Pieces pieces = make_pieces(state, text, voice, true);
    // The chosen place begins a piece, so the reading and its marks start there.
    if (from) start_piece_at(pieces.pieces, text, *from);

    ListenResult result;
    result.spans = piece_spans_utf16(pieces.pieces, text);
    if (from) {
        for (std::size_t i = 0; i < result.spans.size(); ++i) {
            if (result.spans[i].second > *from) {
                result.first = i;
                break;
            }
        }
    }
    std::vector<VoicedText> pairs =
        prepare_piece_texts(std::span(pieces.pieces).subspan(result.first), prefs);
    result.id = state.reading_ids.fetch_add(1) + 1;

    std::optional<std::string> meta;
    if (record.value_or(false)) {
        std::string_view heard = pieces.pieces.empty()
                                     ? std::string_view()
                                     : text.substr(pieces.pieces[result.first].start);
        meta = reading_meta(state, "read", heard, std::nullopt, pieces.cast);
    }

    auto sent = hand_over(state, voice, translate, [&](const Narrator& player) {
        if (pieces.cast) return player.speak_cast(result.id, pairs, meta);
        player.set_voice(voice);
        return player.speak(result.id, reading_pieces(pairs), meta);
    });
    RETURN_IF_ERROR(sent);
    return result;
}

Status speak_text(AppState& state, std::string_view text, std::optional<std::string_view> voice_id,
                  std::optional<std::string_view> label, const Translate& translate) {
    VoiceAnswer voice;
    SpeechPrefs prefs;
    if (voice_id) {
        voice = voice_for_id(state, *voice_id, translate);
        RETURN_IF_ERROR(voice);
        prefs = speech_prefs(state);
    } else {
        ASSIGN_OR_RETURN(auto id, active_voice_id(state, translate));
        voice = voice_for_id(state, id, translate);
        RETURN_IF_ERROR(voice);
        prefs = speech_prefs(state);
        Pieces pieces = make_pieces(state, text, *voice, true);
        if (pieces.cast) {
            std::optional<std::string> meta;
            if (label) meta = reading_meta(state, *label, text, std::nullopt, pieces.cast);
            std::vector<VoicedText> pairs = normalized_pieces(std::move(pieces.pieces), prefs);
            return hand_over(state, *voice, translate, [&](const Narrator& player) {
                return player.speak_cast(0, pairs, meta);
            });
        }
    }

    std::optional<std::string> meta;
    if (label) meta = reading_meta(state, *label, text, voice_id, std::nullopt);
    std::string spoken = apply_replacements(text, prefs.pronunciations);
    return hand_over(state, *voice, translate, [&](const Narrator& player) {
        player.set_voice(*voice);
        ReadJob job;
        job.text = spoken;
        job.meta = meta;
        return player.send(PlayerCommand{PlayerCommand::Play{std::move(job)}});
    });
}

}  // namespace quenlo
