// Speech pieces: plain and cast pieces, their voices and offsets, and their UTF-16 spans.
#include "apps/studio/src/speaking/speech_text.h"

#include <gtest/gtest.h>

#include "apps/studio/src/testing/speaking_fixture.h"
#include "base/utf.h"

namespace quenlo {
namespace {

// Just enough to count as a script: three labelled lines and two speakers. The third label is in
// capitals, so it must be joined to the first speaker and not become a third one.
const std::string kScript =
    "Alice: Hello there, how are you today?\nBob: Fine, thank you.\nALICE: Good to hear.\n";

// The trailing underscore keeps the fixture apart from the Pieces struct. Without it, the name
// Pieces inside a test body would mean the fixture class.
class Pieces_ : public SpeakingTest {
  protected:
    Pieces_() : SpeakingTest("pieces") {}
};

// Each row leaves one reason for having no cast: the caller forbids it, the setting is off, or the
// text is no script.
TEST_F(Pieces_, APlainTextOrConversationsOffGivePlainPiecesWithoutCast) {
    auto fallback = loose_voice(9);
    const struct {
        std::string_view what;
        std::string text;
        bool allowed;
        bool setting;
    } cases[] = {
        {"conversations not allowed", kScript, false, true},
        {"the setting off", kScript, true, false},
        {"no script", "Just one sentence. And another one.", true, true},
    };
    for (const auto& c : cases) {
        // Set anew for each row because the state lives on between rows. The last row leaves it
        // on, so the blank texts below are tried with conversations enabled. The lock is a
        // temporary and is gone before make_pieces runs.
        state().settings.lock()->conversations = c.setting;
        Pieces p = make_pieces(state(), c.text, fallback, c.allowed);
        EXPECT_FALSE(p.cast) << c.what;
        // Without this, an empty result would skip the loop below and pass unnoticed.
        ASSERT_FALSE(p.pieces.empty()) << c.what;
        for (const SpeechPiece& piece : p.pieces) {
            // Voices are shared pointers, so this checks for the very same object and not for
            // equal contents.
            EXPECT_EQ(piece.voice, fallback) << c.what;
            EXPECT_LE(piece.end, c.text.size()) << c.what;
        }
    }
    // Blank text gives no pieces at all, not one empty piece.
    for (std::string_view blank : {"", "   ", " \n\t \n"}) {
        Pieces p = make_pieces(state(), blank, fallback, true);
        EXPECT_TRUE(p.pieces.empty()) << "'" << blank << "'";
        EXPECT_FALSE(p.cast);
    }
}

TEST_F(Pieces_, AScriptGivesEachSpeakerItsCastVoiceWhateverTheLetterCase) {
    const VoiceMeta alice = make_voice("Alice", 1);
    const VoiceMeta bob = make_voice("Bob", 2);
    // Bob is active so that a failed name match for Alice would show: she would then be given
    // Bob's voice from the pool, not her own.
    set_active(bob.id);
    auto fallback = loose_voice(9);
    Pieces p = make_pieces(state(), kScript, fallback, true);
    ASSERT_TRUE(p.cast);
    // Two entries for three segments, with the speaker spelled as on the first label.
    EXPECT_EQ(*p.cast, (std::vector<CastEntry>{{"Alice", alice.id}, {"Bob", bob.id}}));
    ASSERT_EQ(p.pieces.size(), 3u);
    EXPECT_EQ(p.pieces[0].text, "Hello there, how are you today?");
    // "Alice: " takes up 7 bytes; the label belongs neither to the range nor to the text.
    EXPECT_EQ(p.pieces[0].start, 7u);
    EXPECT_EQ(p.pieces[1].text, "Fine, thank you.");
    EXPECT_EQ(p.pieces[2].text, "Good to hear.");
    // The pieces must share the cached voice objects, keyed by voice id, rather than hold copies
    // loaded for each piece.
    const auto cache = state().voice_cache.copy();
    EXPECT_EQ(p.pieces[0].voice, cache.at(alice.id));
    EXPECT_EQ(p.pieces[1].voice, cache.at(bob.id));
    EXPECT_EQ(p.pieces[2].voice, p.pieces[0].voice);  // "ALICE" is Alice's entry
    for (const SpeechPiece& piece : p.pieces)
        EXPECT_EQ(kScript.substr(piece.start, piece.end - piece.start), piece.text);
}

TEST_F(Pieces_, UnresolvableVoicesFallBackToTheDefaultAndTheCastStays) {
    // No active voice: the first spare id is the empty one, which names no voice.
    const VoiceMeta bob = make_voice("Bob", 2);
    auto fallback = loose_voice(9);
    const std::string text = "Élodie: Bonjour.\nBob: Hi.\nÉLODIE: Salut.\n[narrator] Then.\n";
    // The stored id is passed over, and "narrator" then takes the active voice, whose id is empty
    // here.
    state().settings.lock()->cast["narrator"] = "v1600000000-0000";  // a deleted voice
    Pieces p = make_pieces(state(), text, fallback, true);
    ASSERT_TRUE(p.cast);
    // The cast keeps the empty ids; the fallback only replaces the voice object in the pieces and
    // leaves no trace in the cast.
    EXPECT_EQ(*p.cast, (std::vector<CastEntry>{{"Élodie", ""}, {"Bob", bob.id}, {"narrator", ""}}));
    ASSERT_EQ(p.pieces.size(), 4u);
    EXPECT_EQ(p.pieces[0].voice, fallback);
    EXPECT_NE(p.pieces[1].voice, fallback);
    EXPECT_EQ(p.pieces[2].voice, fallback);
    EXPECT_EQ(p.pieces[3].voice, fallback);
}

TEST_F(Pieces_, ALongSegmentGivesSeveralPiecesInsideItsRange) {
    const VoiceMeta alice = make_voice("Alice", 1);
    make_voice("Bob", 2);
    set_active(alice.id);
    std::string long_line;
    // The sentence is 37 bytes with its space, so twelve make 444, or 443 without the last space.
    // At no more than 200 bytes a piece, that needs at least three.
    for (int i = 0; i < 12; ++i) long_line += "This is a sentence of the long line. ";
    const std::string text = "Bob: Short.\nAlice: " + long_line + "\nBob: Yes.\nAlice: No.\n";
    Pieces p = make_pieces(state(), text, loose_voice(9), true);
    ASSERT_TRUE(p.cast);
    const std::size_t seg_start = text.find("This");
    // find gives the newline, and one less is the trailing space, which is also the exclusive end
    // of the last full stop.
    const std::size_t seg_end = text.find("\nBob: Yes") - 1;  // the trailing space is not spoken
    std::size_t inside = 0;
    for (const SpeechPiece& piece : p.pieces) {
        EXPECT_LE(piece.text.size(), 200u);
        EXPECT_EQ(text.substr(piece.start, piece.end - piece.start), piece.text);
        if (piece.start >= seg_start && piece.end <= seg_end) {
            ++inside;
            // Piece 0 is "Short.", so piece 1 is the first of the long line and stands for Alice's
            // voice.
            EXPECT_EQ(piece.voice, p.pieces[1].voice);
        }
    }
    EXPECT_GE(inside, 3u);
    // The other three are "Short.", "Yes." and "No.". A piece reaching across two segments would
    // break this count.
    EXPECT_EQ(p.pieces.size(), inside + 3);
}

// Two chapters whose first one's last sentence, the second one's title and its first sentence
// the chunker packs into one piece; "😀" makes UTF-16 offsets differ from byte offsets.
TEST_F(Pieces_, AChosenPlaceBeginsAPieceAtTheStartOfItsSentence) {
    const std::string first = "The Harbour\n\nThe boats \xf0\x9f\x98\x80 came home at dusk. ";
    const std::string before = first + "Nobody noticed the clouds.\n\n";
    const std::string text =
        before + "The Storm\n\nThe wind rose over the wall. The lamps went out.";
    // find gives a byte offset, while start_piece_at takes UTF-16 units. The emoji is 4 bytes but
    // 2 units, so each place after it lies two lower in units than in bytes.
    auto at16 = [&](std::string_view what) { return utf16_offset(text, text.find(what)); };
    auto voice = loose_voice(9);
    const Pieces whole = make_pieces(state(), text, voice, false);
    // The checks below compare with piece 0 alone, so they only hold while everything is packed
    // into one piece.
    ASSERT_EQ(whole.pieces.size(), 1u) << "the fixture no longer packs the chapters together";
    const struct {
        std::string_view what;
        std::uint64_t from;
        // A place inside a sentence moves back to its start, and a place in the blanks between
        // sentences moves on to the next one. A title counts as its own sentence, so "came" leads
        // to "The boats" and not to "The Harbour". nullopt means that no split is expected.
        std::optional<std::string_view> begins;  // the text a piece now begins with
    } cases[] = {
        {"the chapter's first character", at16("The Storm"), "The Storm"},
        {"the blank line before the chapter", at16("The Storm") - 2, "The Storm"},
        {"inside a sentence", at16("rose"), "The wind"},
        {"the start of the second sentence", at16("Nobody"), "Nobody"},
        {"the blank after the emoji's sentence", at16("Nobody") - 1, "Nobody"},
        {"a sentence after a title line", at16("came"), "The boats"},
        {"the text's start", 0, std::nullopt},
        {"past the end", utf16_length(text) + 5, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row, since start_piece_at changes the list in place.
        std::vector<SpeechPiece> pieces = whole.pieces;
        start_piece_at(pieces, text, c.from);
        std::string joined;
        std::size_t last_end = 0;
        std::optional<std::size_t> begun;
        for (const SpeechPiece& piece : pieces) {
            // Joining with one space must give back the unsplit text, even where the source has a
            // blank line at the split.
            joined += (joined.empty() ? "" : " ") + piece.text;
            EXPECT_GE(piece.start, last_end) << c.what;
            EXPECT_EQ(piece.voice, voice) << c.what;
            last_end = piece.end;
            if (c.begins && piece.start == text.find(*c.begins)) begun = piece.start;
        }
        EXPECT_EQ(joined, whole.pieces[0].text) << c.what << ": a word was lost or doubled";
        if (!c.begins) {
            EXPECT_EQ(pieces.size(), 1u) << c.what;
            continue;
        }
        ASSERT_TRUE(begun) << c.what;
        EXPECT_TRUE(pieces[0].text.starts_with("The Harbour")) << c.what;
        // The reading's first piece is the first whose end lies after `from`: this one.
        const auto spans = piece_spans_utf16(pieces, text);
        // An end equal to `from` is skipped as well, because ends are exclusive. In the blank-line
        // row the first piece ends no later than `from`, and a plain less-than could stop at that
        // piece.
        std::size_t first = 0;
        while (first < spans.size() && spans[first].second <= c.from) ++first;
        ASSERT_LT(first, pieces.size()) << c.what;
        EXPECT_EQ(pieces[first].start, *begun) << c.what;
        EXPECT_TRUE(pieces[first].text.starts_with(*c.begins))
            << c.what << ": " << pieces[first].text;
    }
}

TEST(PieceSpans, CountUtf16UnitsAndRestartWhenOffsetsGoBack) {
    const std::string text = "a\xc3\xa9\xf0\x9f\x98\x80 z";  // a, é, 😀, space, z
    // Text and voice stay empty because spans are worked out from the byte offsets alone.
    auto piece = [](std::size_t start, std::size_t end) {
        return SpeechPiece{"", start, end, nullptr};
    };
    using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // In bytes, é is 1 to 3 and the emoji 3 to 7; in UTF-16 units they are 1 to 2 and 2 to 4. The
    // space is unit 4, so z is 5 to 6.
    const std::vector<SpeechPiece> forward = {piece(0, 1), piece(1, 3), piece(3, 7), piece(8, 9)};
    EXPECT_EQ(piece_spans_utf16(forward, text), (Spans{{0, 1}, {1, 2}, {2, 4}, {5, 6}}));
    // Offsets that go back, as from 8 to 3, must be counted again from an earlier point; a count
    // that only runs forward would be too high. The last piece also overlaps those before it.
    const std::vector<SpeechPiece> backward = {piece(8, 9), piece(3, 7), piece(0, 1), piece(1, 9)};
    EXPECT_EQ(piece_spans_utf16(backward, text), (Spans{{5, 6}, {2, 4}, {0, 1}, {1, 6}}));
    EXPECT_TRUE(piece_spans_utf16({}, text).empty());
}

TEST(PieceTexts, RulesApplyPerPieceAndTheTextsKeepTheirOrder) {
    // Two default voices with equal contents, told apart only by their address, which is enough to
    // follow each one through the functions.
    auto v1 = std::make_shared<const Voice>();
    auto v2 = std::make_shared<const Voice>();
    const std::vector<SpeechPiece> pieces = {{"GIF one", 0, 7, v1}, {"two GIF", 8, 15, v2}};
    SpeechPrefs prefs;
    prefs.pronunciations = {{"GIF", "jif"}};
    // Only the second piece is passed, to show that its text does not depend on the piece before
    // it; the comparison with pairs[1] below relies on this.
    auto borrowed = prepare_piece_texts(std::span(pieces).subspan(1), prefs);
    ASSERT_EQ(borrowed.size(), 1u);
    EXPECT_EQ(borrowed[0].second, v2);
    auto pairs = normalized_pieces(pieces, prefs);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].second, v1);
    EXPECT_EQ(pairs[1].first, borrowed[0].first);
    // Checks only that the rule changed the text, leaving the exact normalized wording open.
    EXPECT_NE(pairs[0].first, "GIF one");
    EXPECT_EQ(reading_pieces(pairs), (std::vector<std::string>{pairs[0].first, pairs[1].first}));
}

}  // namespace
}  // namespace quenlo
