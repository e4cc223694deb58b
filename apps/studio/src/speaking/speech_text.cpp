/*
 * Cuts a text into chunks tied to the voice that speaks them, and converts between the byte
 * offsets kept in each piece and the UTF-16 offsets callers use. A piece's offsets refer to the
 * whole source text, so re-cutting and span conversion need the same text the pieces were made
 * from. Re-cutting at a chosen place has to come before spans are taken, because it can change the
 * number of pieces. Pronunciation rules touch only the spoken copies, so offsets stay valid after
 * them.
 */
#include "apps/studio/src/speaking/speech_text.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/speaking/script.h"
#include "base/utf.h"
#include "voice-engine/text.h"

namespace quenlo {
namespace {

constexpr std::size_t kPieceBytes = 200;

// The chunker counts from the start of the `text` it is given; `shift` turns that into source
// offsets. A chunk at 0..12 of a segment starting at byte 40 becomes 40..52.
void append_chunks(std::vector<SpeechPiece>& out, std::string_view text, std::size_t shift,
                   const std::shared_ptr<const Voice>& voice) {
    for (TextChunk& c : chunk_text(text, kPieceBytes)) {
        out.push_back({std::move(c.text), static_cast<std::size_t>(c.start) + shift,
                       static_cast<std::size_t>(c.end) + shift, voice});
    }
}

// UTF-16 code units of the UTF-8 bytes s[from, to): every byte but a continuation byte starts a
// character, and a four-byte lead starts a surrogate pair.
std::uint64_t utf16_units(std::string_view s, std::size_t from, std::size_t to) {
    std::uint64_t units = 0;
    for (std::size_t i = from; i < to; ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        // For "a", a two-byte letter and a four-byte emoji, the seven bytes add 1, 1+0 and
        // 2+0+0+0: four units.
        units += b < 0x80 ? 1 : b < 0xC0 ? 0 : b < 0xF0 ? 1 : 2;
    }
    return units;
}

// The byte offset of the character boundary at or after the UTF-16 offset `units`.
std::size_t byte_offset_of(std::string_view s, std::uint64_t units) {
    // An offset inside a surrogate pair lands after that character, and one past the end gives the
    // text's size.
    std::uint64_t seen = 0;
    std::size_t i = 0;
    while (i < s.size() && seen < units) seen += next_char(s, i) >= 0x10000 ? 2 : 1;
    return i;
}

}  // namespace

Pieces make_pieces(AppState& state, std::string_view text, std::shared_ptr<const Voice> voice,
                   bool conversations_allowed) {
    Pieces out;
    // The settings lock lasts only for this statement, so it is not held while the text is parsed
    // and cast.
    bool conversations = conversations_allowed && state.settings.lock()->conversations;
    std::optional<std::vector<ScriptSegment>> segments;
    if (conversations) segments = parse_script(text);
    if (!segments) {
        append_chunks(out.pieces, text, 0, voice);
        return out;
    }

    std::vector<CastEntry> cast = cast_script(state, script_speakers(*segments));
    // The first cast entry of each lower-cased speaker, and its voice once resolved.
    std::unordered_map<std::string, std::size_t> entry_of;
    for (std::size_t i = 0; i < cast.size(); ++i) entry_of.emplace(to_lower(cast[i].speaker), i);
    // An empty slot means the voice has not been looked up yet. A failed lookup stores the default
    // voice, so it is not tried again for later lines.
    std::vector<std::optional<std::shared_ptr<const Voice>>> resolved(cast.size());
    const Translate keep = [](std::string_view s) { return std::string(s); };  // messages dropped

    // Points into `segments`, which stays unchanged throughout the loop. The comparison is by
    // exact spelling; a speaker written in another case misses this shortcut but still reaches the
    // same slot through the lower-cased name.
    const std::string* last_speaker = nullptr;
    std::shared_ptr<const Voice> last_voice;
    for (const ScriptSegment& seg : *segments) {
        std::shared_ptr<const Voice> seg_voice = voice;
        if (seg.speaker) {
            // Runs of one speaker's lines resolve once.
            if (last_speaker && *last_speaker == *seg.speaker) {
                seg_voice = last_voice;
            } else {
                if (auto e = entry_of.find(to_lower(*seg.speaker)); e != entry_of.end()) {
                    auto& slot = resolved[e->second];
                    if (!slot) {
                        auto v = voice_for_id(state, cast[e->second].voice, keep);
                        slot = v ? *v : voice;
                    }
                    seg_voice = *slot;
                }
                last_speaker = &*seg.speaker;
                last_voice = seg_voice;
            }
        }
        // Each segment is chunked on its own, so no piece crosses from one segment into the next,
        // even when both share a voice.
        append_chunks(out.pieces, text.substr(seg.start, seg.end - seg.start), seg.start,
                      seg_voice);
    }
    out.cast = std::move(cast);
    return out;
}

std::vector<VoicedText> normalized_pieces(std::vector<SpeechPiece> pieces,
                                          const SpeechPrefs& prefs) {
    std::vector<VoicedText> out;
    out.reserve(pieces.size());
    for (SpeechPiece& p : pieces)
        out.emplace_back(apply_replacements(p.text, prefs.pronunciations), std::move(p.voice));
    return out;
}

// Copies the voices and leaves the pieces intact, unlike `normalized_pieces`, which consumes them.
std::vector<VoicedText> prepare_piece_texts(std::span<const SpeechPiece> pieces,
                                            const SpeechPrefs& prefs) {
    std::vector<VoicedText> out;
    out.reserve(pieces.size());
    for (const SpeechPiece& p : pieces)
        out.emplace_back(apply_replacements(p.text, prefs.pronunciations), p.voice);
    return out;
}

std::vector<std::string> reading_pieces(std::vector<VoicedText> pairs) {
    std::vector<std::string> out;
    out.reserve(pairs.size());
    for (auto& [text, voice] : pairs) out.push_back(std::move(text));
    return out;
}

void start_piece_at(std::vector<SpeechPiece>& pieces, std::string_view text, std::uint64_t from) {
    std::size_t at = byte_offset_of(text, from);
    while (at < text.size() && is_whitespace(static_cast<unsigned char>(text[at]))) ++at;
    // The strict lower bound skips a piece that already begins at the place. A place between
    // pieces or at the text's end finds no holder and changes nothing.
    auto holder = std::find_if(pieces.begin(), pieces.end(),
                               [at](const SpeechPiece& p) { return p.start < at && at < p.end; });
    if (holder == pieces.end()) return;
    // The piece's sentences, found in the text as the chunker finds them.
    std::size_t cut = holder->start;
    std::size_t cursor = holder->start;
    for (const std::string& sentence :
         split_sentences(text.substr(holder->start, holder->end - holder->start))) {
        // Searching from `cursor` makes a repeated sentence match its own occurrence. With
        // sentences starting at 100, 130 and 160 and `at` 145, the cut moves to 130 and the loop
        // stops at 160.
        const std::size_t pos = text.find(sentence, cursor);
        if (pos == std::string_view::npos || pos > at) break;
        cut = pos;
        cursor = pos + sentence.size();
    }
    if (cut == holder->start) return;
    // Taken out before the erase, since both parts still need its bounds and voice.
    const SpeechPiece whole = std::move(*holder);
    std::vector<SpeechPiece> parts;
    append_chunks(parts, text.substr(whole.start, cut - whole.start), whole.start, whole.voice);
    append_chunks(parts, text.substr(cut, whole.end - cut), cut, whole.voice);
    holder = pieces.erase(holder);
    pieces.insert(holder, std::make_move_iterator(parts.begin()),
                  std::make_move_iterator(parts.end()));
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> piece_spans_utf16(
    std::span<const SpeechPiece> pieces, std::string_view text) {
    // The running count carries over between offsets, so ordered pieces scan the text once; an
    // offset behind the cursor restarts from zero.
    std::size_t cursor = 0;
    std::uint64_t units = 0;
    auto convert = [&](std::size_t offset) {
        if (offset < cursor) {
            cursor = 0;
            units = 0;
        }
        units += utf16_units(text, cursor, offset);
        cursor = offset;
        return units;
    };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    out.reserve(pieces.size());
    for (const SpeechPiece& p : pieces) {
        // Converted in its own statement because argument order is unspecified: taking the end
        // first would force a restart for the start.
        std::uint64_t start = convert(p.start);
        out.emplace_back(start, convert(p.end));
    }
    return out;
}

}  // namespace quenlo
