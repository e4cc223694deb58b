// Speech pieces: a text cut into pieces of at most 200 bytes, each with the voice that speaks it,
// and the conversions the reading and synthesis paths apply to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/studio/src/state/payloads.h"  // CastEntry
#include "apps/studio/src/speaking/voice_resolution.h"
#include "voice-engine/voice.h"

namespace quenlo {

struct AppState;

struct SpeechPiece {
    std::string text;       // as the chunker gives it, before pronunciation rules
    std::size_t start = 0;  // byte offsets in the source text
    std::size_t end = 0;
    std::shared_ptr<const Voice> voice;  // shared by every piece of a segment
};

struct Pieces {
    std::vector<SpeechPiece> pieces;
    std::optional<std::vector<CastEntry>> cast;  // present exactly when the text was a script
};

using VoicedText = std::pair<std::string, std::shared_ptr<const Voice>>;

// With conversations allowed and the setting on, a dialogue script gives each speaker's lines the
// voice cast for it (the default voice where none resolves); otherwise every piece gets the
// default voice. Never fails; a blank text gives no pieces.
Pieces make_pieces(AppState& state, std::string_view text, std::shared_ptr<const Voice> voice,
                   bool conversations_allowed);

// Each piece's text with the pronunciation rules applied, with its voice.
std::vector<VoicedText> normalized_pieces(std::vector<SpeechPiece> pieces,
                                          const SpeechPrefs& prefs);
std::vector<VoicedText> prepare_piece_texts(std::span<const SpeechPiece> pieces,
                                            const SpeechPrefs& prefs);
std::vector<std::string> reading_pieces(std::vector<VoicedText> pairs);

// Makes the sentence that holds the UTF-16 offset `from` of `text` (the next one when `from` lies
// in the blanks between two) the start of a piece: a piece that holds that sentence's start after
// its own start is cut there, and its two parts are chunked anew with its voice. Pieces pack
// sentences across paragraph and chapter breaks, and every line starts a sentence, so without the
// cut a reading from a chapter or a chosen place would begin in the text before it.
void start_piece_at(std::vector<SpeechPiece>& pieces, std::string_view text, std::uint64_t from);

// Each piece's [start, end] in UTF-16 code units of `text`. Offsets must lie on character
// boundaries within the text; one pass for pieces in text order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> piece_spans_utf16(
    std::span<const SpeechPiece> pieces, std::string_view text);

}  // namespace quenlo
