/*
 * Pins down the text side of speech, mostly with tables of input and expected output: which
 * language a text is in, how words are respelled, where sentences and chunks are cut, and how
 * Markdown becomes plain speech. Two small identifiers defined here are passed to the detection,
 * so the rules around it can be tested without the real one. The enabled languages and the default
 * live outside the test objects, so tests that set them share a fixture that puts them back. Chunk
 * tests check byte offsets into the source as well as the text.
 */
#include <gtest/gtest.h>

#include <random>

#include "voice-engine/text.h"
#include "base/utf.h"

namespace quenlo {
namespace {

// An identifier that never accepts, so the letter tests decide.
class Refusing final : public LanguageIdentifier {
  public:
    std::optional<LanguageGuess> identify(std::string_view,
                                          std::span<const Language> allow) const override {
        // Copied because the span need not outlive the call. The field is mutable because identify
        // is const.
        last_allow.assign(allow.begin(), allow.end());
        return std::nullopt;
    }
    mutable std::vector<Language> last_allow;
};

// An identifier that names one language with a fixed confidence.
class Fixed final : public LanguageIdentifier {
  public:
    Fixed(Language l, double c) : guess_{l, c} {}
    std::optional<LanguageGuess> identify(std::string_view,
                                          std::span<const Language>) const override {
        return guess_;
    }

  private:
    LanguageGuess guess_;
};

// For tests that change the language settings or depend on them, such as those on the truncation
// notice.
class LanguagesTest : public testing::Test {
  protected:
    void enable(std::initializer_list<Language> langs, Language def = Language::En) {
        std::vector<Language> v(langs);
        set_languages(v, def);
    }
    // Leaves no extra languages and the English default, so the next test does not inherit this
    // one's settings.
    void TearDown() override { enable({}); }
};

TEST(Languages, CodesAreExact) {
    EXPECT_EQ(lang_from_code("fr"), Language::Fr);
    EXPECT_EQ(lang_from_code("ru"), Language::Ru);
    for (const char* bad : {"FR", "Fr", "fr-FR", "f", "", "xx", "fra"})
        EXPECT_EQ(lang_from_code(bad), Language::None) << bad;
    EXPECT_EQ(lang_code(Language::Ja), "ja");
}

TEST_F(LanguagesTest, SetLanguagesIgnoresValuesOutOfRange) {
    enable({Language::Es, Language::Fr, Language::None, static_cast<Language>(8)}, Language::Ru);
    // Es and Fr own bits 1 and 3. None and the value 8 must leave no bit, and Ru becomes the
    // default without getting a bit either.
    EXPECT_EQ(enabled_languages(), (1u << 1) | (1u << 3));
    EXPECT_EQ(default_language(), Language::Ru);
}

TEST_F(LanguagesTest, AllowlistOrderAndKana) {
    Refusing id;
    enable({Language::It, Language::Fr});
    detect_language("hello", id);
    // En, Es, De and Ru are offered without being enabled. The extra languages follow in a fixed
    // order, so Fr comes before It although It was enabled first.
    EXPECT_EQ(id.last_allow, (std::vector<Language>{Language::En, Language::Es, Language::De,
                                                    Language::Ru, Language::Fr, Language::It}));
    detect_language("カタカナ", id);
    // Kana in the text puts Ja right after the first four, at index 4, although it was not
    // enabled.
    EXPECT_EQ(id.last_allow[4], Language::Ja);
}

TEST_F(LanguagesTest, AcceptsOnlyAboveNinetyHundredths) {
    EXPECT_EQ(detect_language("x", Fixed(Language::De, 0.95)), Language::De);
    // A confidence of exactly 0.9 is not enough. The guess is dropped and the letters decide: x
    // gives None, ñ gives Es.
    EXPECT_EQ(detect_language("x", Fixed(Language::De, 0.9)), Language::None);
    EXPECT_EQ(detect_language("ñ", Fixed(Language::De, 0.9)), Language::Es);
}

TEST_F(LanguagesTest, LetterTests) {
    Refusing id;
    struct Case {
        std::initializer_list<Language> enabled;
        const char* text;
        Language want;
    };
    // Some letters count only while their language is enabled: ç gives nothing until Fr is on, ã
    // nothing until Pt is. ¿, ñ and ß work without that, and ü alone is not taken as German. When
    // Pt and Fr are both on, "ça não" goes to Pt.
    const Case cases[] = {
        {{}, "¿Qué tal?", Language::Es},
        {{}, "Müll", Language::None},
        {{}, "Straße", Language::De},
        {{}, "garçon", Language::None},
        {{Language::Fr}, "garçon", Language::Fr},
        {{}, "não", Language::None},
        {{Language::Pt}, "não", Language::Pt},
        {{Language::It}, "più però", Language::It},
        {{Language::Pt, Language::Fr}, "ça não", Language::Pt},
        {{}, "ñ and ä", Language::Es},
        {{}, "plain", Language::None},
    };
    for (const auto& c : cases) {
        enable(c.enabled);
        EXPECT_EQ(detect_language(c.text, id), c.want) << c.text;
    }
}

TEST_F(LanguagesTest, RealIdentifierOnOrdinaryText) {
    // No identifier is passed below, so the default one answers. Fr is enabled because the allow
    // list offers it only then.
    enable({Language::Fr, Language::Ja});
    EXPECT_EQ(
        detect_language("The quick brown fox jumps over the lazy dog while the farmer watches "
                        "from the porch and drinks his morning coffee."),
        Language::En);
    EXPECT_EQ(
        detect_language("Le petit chat dort tranquillement sur le canapé du salon pendant que "
                        "les enfants jouent dans le jardin avec leurs amis."),
        Language::Fr);
    EXPECT_EQ(detect_language("Вчера вечером мы долго гуляли по парку и разговаривали о книгах, "
                              "которые недавно прочитали."),
              Language::Ru);
    EXPECT_EQ(detect_language(""), Language::None);
}

TEST(Replacements, WordBoundariesAndCase) {
    std::vector<Pronunciation> rules = {{"AI", "A.I."}};
    struct Case {
        const char* text;
        const char* want;
    };
    // The key matches whole words in either case, and the replacement goes in exactly as written.
    // AIM, MAIL and HAI have a letter next to AI and stay as they are, while the comma after Ai
    // counts as a boundary.
    const Case cases[] = {
        {"ai is here", "A.I. is here"},
        {"Use Ai, then AI", "Use A.I., then A.I."},
        {"AIM", "AIM"},
        {"MAIL", "MAIL"},
        {"HAI", "HAI"},
        {"é AI é", "é A.I. é"},
    };
    for (const auto& c : cases) EXPECT_EQ(apply_replacements(c.text, rules), c.want) << c.text;
}

TEST(Replacements, LongestKeyWinsAndBlankWordsAreIgnored) {
    // Keys are trimmed before use, and "new york" beats "New" by length although it comes later in
    // the list.
    std::vector<Pronunciation> rules = {{"New", "gnu"}, {" new york ", "NYC"}, {"  ", "x"}};
    EXPECT_EQ(apply_replacements("New York and new things", rules), "NYC and gnu things");
    // The two keys are equal once case is ignored, so the earlier rule wins.
    std::vector<Pronunciation> tie = {{"ab", "first"}, {"AB", "second"}};
    EXPECT_EQ(apply_replacements("ab", tie), "first");
    std::vector<Pronunciation> blank = {{" \t", "x"}};
    EXPECT_EQ(apply_replacements("a \t b", blank), "a \t b");
    // Case is ignored outside ASCII too, and the hyphen ends the word.
    std::vector<Pronunciation> unicode = {{"ÉTÉ", "summer"}};
    EXPECT_EQ(apply_replacements("Cet été-là", unicode), "Cet summer-là");
}

TEST(Sentences, Splitting) {
    struct Case {
        const char* text;
        std::vector<std::string> want;
    };
    // An ASCII mark splits only before white space: 3.50 stays whole, and so does the text where a
    // quote follows the full stop. The Japanese marks split without a space and keep a closing
    // bracket with their sentence. "Mr." is cut like the end of a sentence, and the row of bare
    // marks and dashes yields nothing.
    const Case cases[] = {
        {"It costs 3.50 today. Fine!", {"It costs 3.50 today.", "Fine!"}},
        {"Wait... what?", {"Wait...", "what?"}},
        {"He said \"stop.\" Then left.", {"He said \"stop.\" Then left."}},
        {"Mr. Smith came.", {"Mr.", "Smith came."}},
        {"「すごい！」と彼は言った。次", {"「すごい！」", "と彼は言った。", "次"}},
        {"line one\r\nline two\rthree", {"line one", "line two", "three"}},
        {"?!... ---", {}},
        {"end…\tnext", {"end…", "next"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_sentences(c.text), c.want) << c.text;
}

std::string sentence_of(std::size_t bytes, char fill = 'a') {
    // bytes includes the final full stop and must be at least 1, since bytes - 1 is unsigned and
    // would wrap at 0.
    std::string s(bytes - 1, fill);
    return s + ".";
}

TEST(Chunks, ShortSentencesJoinUpToMax) {
    std::string a = sentence_of(60), b = sentence_of(60, 'b'), c = sentence_of(60, 'c');
    std::string text = a + " " + b + "\n" + c;
    auto chunks = chunk_text(text, 200);
    ASSERT_EQ(chunks.size(), 1u);
    // Three sentences of 60 bytes and two separators make 182, within the 200 allowed.
    EXPECT_EQ(chunks[0].text.size(), 182u);
    EXPECT_EQ(chunks[0].start, 0u);
    EXPECT_EQ(chunks[0].end, text.size());
    EXPECT_EQ(chunk_strings(text, 200), std::vector<std::string>{chunks[0].text});
}

TEST(Chunks, LongSentenceCuts) {
    // No marks, no spaces: cut at the character boundary at or before byte 400.
    std::string cyr;
    while (cyr.size() < 500) cyr += "ж";
    // With a max of 200, one sentence may run to 400 bytes before it is cut. Each letter takes 2
    // bytes, so byte 400 is a boundary and 100 bytes remain.
    auto chunks = chunk_text(cyr, 200);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].text.size(), 400u);
    EXPECT_EQ(chunks[1].text.size(), 100u);
    EXPECT_EQ(chunks[1].start, 400u);

    std::string odd = "x" + cyr;  // boundary at 399
    // The extra byte moves the later boundaries to odd offsets, so 400 falls inside a letter and
    // the cut steps back to 399.
    auto c2 = chunk_text(odd, 200);
    EXPECT_EQ(c2[0].text.size(), 399u);

    // The only comma ends at byte 100, under the threshold of 133: cut at 400 itself, spaces are
    // not searched because a mark was found.
    std::string s =
        std::string(99, 'a') + "," + std::string(150, 'b') + " " + std::string(250, 'c');
    auto c3 = chunk_text(s, 200);
    ASSERT_GE(c3.size(), 2u);
    // The space at byte 250 lies past the threshold, yet the piece still runs to 400.
    EXPECT_EQ(c3[0].text.size(), 400u);

    // A comma past the threshold cuts after the comma.
    std::string t = std::string(200, 'a') + "," + std::string(299, 'b');
    auto c4 = chunk_text(t, 200);
    EXPECT_EQ(c4[0].text, std::string(200, 'a') + ",");
    // The comma is byte 200 and stays with the first piece, so the second starts at 201.
    EXPECT_EQ(c4[1].start, 201u);

    // Without marks the last space past the threshold is the cut.
    std::string u = std::string(300, 'a') + " " + std::string(199, 'b');
    auto c5 = chunk_text(u, 200);
    EXPECT_EQ(c5[0].text, std::string(300, 'a'));
    // The space at the cut belongs to neither piece.
    EXPECT_EQ(c5[1].text, std::string(199, 'b'));
}

TEST(Chunks, SpansPointIntoTheSourceOnCharacterBoundaries) {
    std::mt19937 rng(7);
    // Characters of one to four bytes, mixed with marks and breaks, make a wrong offset likely to
    // land inside a character.
    const char* words[] = {"état", "ж", "😀", "a", "b.", "c!", "\n", "、", ",", " ", "。"};
    for (int round = 0; round < 200; ++round) {
        std::string text;
        int n = static_cast<int>(rng() % 400);
        for (int i = 0; i < n; ++i) {
            text += words[rng() % std::size(words)];
            if (rng() % 3 == 0) text += ' ';
        }
        std::uint64_t prev_end = 0;
        for (const auto& c : chunk_text(text, 20)) {
            ASSERT_LE(c.start, c.end);
            ASSERT_LE(c.end, text.size());
            // Spans move forward without overlapping. Gaps are allowed, since white space between
            // chunks belongs to none.
            EXPECT_GE(c.start, prev_end);
            EXPECT_TRUE(is_char_boundary(text, c.start));
            EXPECT_TRUE(is_char_boundary(text, c.end));
            EXPECT_TRUE(valid_utf8(c.text));
            EXPECT_LE(c.text.size(), 40u);
            prev_end = c.end;
        }
    }
}

TEST(Chunks, BadInputNeverCrashes) {
    EXPECT_TRUE(chunk_text("", 200).empty());
    EXPECT_TRUE(chunk_text("... !!! ???", 200).empty());
    auto damaged = chunk_text("ab\xFF\xFE cd. \xC3", 200);
    ASSERT_EQ(damaged.size(), 1u);
    // Stray continuation bytes reaching back from the cut position to the first byte: the cut
    // falls among them.
    EXPECT_EQ(chunk_strings("\xF0\x9F\x98\x80\x80 abc", 2),
              (std::vector<std::string>{"\x80 ab", "c"}));
    // The nearest character start before byte 400 is the a at byte 0. Cutting there would make no
    // progress, so the piece ends at 400 even though a continuation byte follows.
    const std::string stray = "a" + std::string(500, '\x80') + " b.";
    EXPECT_EQ(chunk_strings(stray, 200),
              (std::vector<std::string>{stray.substr(0, 400), stray.substr(400)}));
    std::string big;
    while (big.size() < 10'000'000) big += "Une phrase assez ordinaire, avec une virgule. ";
    auto chunks = chunk_text(big, 200);
    // Each sentence is 45 bytes, so four with their spaces make 183 and a fifth would pass 200.
    // About 217,000 sentences therefore give some 54,000 chunks.
    EXPECT_GT(chunks.size(), 40000u);
    EXPECT_EQ(chunks.back().end, big.size() - 1);
}

TEST(CleanForSpeech, MarkdownBecomesSpeech) {
    Refusing id;
    struct Case {
        const char* text;
        const char* want;
    };
    // A single line break becomes a semicolon and a blank line a full stop, but neither is added
    // after a mark such as ? or a colon. Underscores inside a word stay. Table rows, rules and
    // fenced code are dropped, and a space between ] and ( means there is no link.
    const Case cases[] = {
        {"# Title\nSome text", "Title; Some text"},
        {"- first\n- second", "first; second"},
        {"1. one\n2. two", "one; two"},
        {"See [the docs](https://x.y/z) now", "See the docs now"},
        {"Go to https://example.com/a?b now", "Go to a link now"},
        {"snake_case and _edge_ *bold* `code`", "snake_case and edge bold code"},
        {"Before\n```\ncode line\n```\nAfter", "Before; After"},
        {"Para one\n\nPara two", "Para one. Para two"},
        {"Question?\n\nAnswer", "Question? Answer"},
        {"List:\n* a\n\n| a | b |\n---\nend\n", "List: a. end"},
        {"> quoted\n>> deeper", "quoted; deeper"},
        {"[not a link] (x)", "[not a link] (x)"},
        {"  lots   of \t space ", "lots of space"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_for_speech(c.text, false, 280, id), c.want) << c.text;
}

// Marks next to letters of other scripts, to white space outside ASCII and to broken bytes, which
// come out as U+FFFD.
TEST(CleanForSpeech, MarksBesideOtherScriptsAndBrokenBytes) {
    Refusing id;
    struct Case {
        const char* text;
        const char* want;
    };
    // Literals are split where a, b or d follows a hex escape, which would otherwise take the
    // letter as another digit. An underscore between letters or digits stays, é included, while
    // one beside a broken byte or an emoji goes. The cut-off pair E2 82 gives two U+FFFD, one for
    // each byte. A no-break space ends a web address.
    const Case cases[] = {
        {"caf\xC3\xA9_cr\xC3\xA8me \xC3\xA9_ _\xC3\xA9 \xFF_a a_\xFF \xF0\x9F\x98\x80_x 1_2",
         "caf\xC3\xA9_cr\xC3\xA8me \xC3\xA9 \xC3\xA9 \xEF\xBF\xBD"
         "a a\xEF\xBF\xBD \xF0\x9F\x98\x80x 1_2"},
        {"[li\xFFnk \xC3\xA9t\xC3\xA9](u) and [a](b",
         "li\xEF\xBF\xBDnk \xC3\xA9t\xC3\xA9 and [a](b"},
        {"[a\nb](c) [[x] [y](z) [p]q(r)", "a; b [[x] y [p]q(r)"},
        {"Go https://\xC3\xA9x.com/\xFF\xC2\xA0next http://\tx xhttp://y",
         "Go a link next a link x xa link"},
        {"a\xE3\x80\x80\xE3\x80\x80"
         "b \xE2\x80\xA8 c\xC2\xA0\xC2\xA0"
         "d",
         "a b c d"},
        {"*\xE2\x82\xAC* `\xC3\xA9` \xE2\x82 ] ( \xC3",
         "\xE2\x82\xAC \xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD ] ( \xEF\xBF\xBD"},
        {"_lead trail_ _ __init__", "lead trail init"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_for_speech(c.text, false, 280, id), c.want) << c.text;
}

TEST_F(LanguagesTest, CleanForSpeechTruncatesToWholeSentences) {
    std::string text;
    int i = 0;
    while (text.size() < 2000)
        text += "This is sentence number " + std::to_string(++i) + " of the reply. ";
    auto out = clean_for_speech(text, true, 280);
    const std::string notice = " The rest is on screen.";
    ASSERT_TRUE(out.ends_with(notice)) << out;
    std::string body = out.substr(0, out.size() - notice.size());
    // The limit covers the body without the notice. Seven sentences of 39 bytes and six spaces
    // make 279, so an eighth does not fit.
    EXPECT_LE(body.size(), 280u);
    EXPECT_TRUE(body.ends_with("reply.")) << body;
    EXPECT_TRUE(text.starts_with(body));
    EXPECT_GT(body.size(), 200u);
    // Without truncation the 280 has no effect, and only the trailing space goes.
    EXPECT_EQ(clean_for_speech(text, false, 280).size(), text.size() - 1);
}

TEST_F(LanguagesTest, TruncationCutsAnOverlongFirstSentenceAndPicksTheNoticeLanguage) {
    Refusing id;
    enable({}, Language::Ru);
    std::string longest;
    for (int i = 0; i < 100; ++i) longest += "word ";
    auto out = clean_for_speech(longest, true, 20, id);
    // Four words and three spaces are 19 bytes, and the added full stop makes 20. The text gives
    // no language, so the default picks the notice.
    EXPECT_EQ(out, "word word word word. Остальное на экране.");
    enable({}, Language::None);
    EXPECT_TRUE(clean_for_speech(longest, true, 20, id).ends_with("The rest is on screen."));
    // The ¿ is enough for Es, so the notice is Spanish even with no default set.
    EXPECT_TRUE(
        clean_for_speech("¿" + longest, true, 20, id).ends_with("El resto está en pantalla."));
}

}  // namespace
}  // namespace quenlo
