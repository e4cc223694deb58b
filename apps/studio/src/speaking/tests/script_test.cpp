// Dialogue scripts and voice casting.
#include "apps/studio/src/speaking/script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/testing/app_fixture.h"
#include "apps/studio/src/testing/fake_engine.h"
#include "platform/qwen/qwen_fake.h"

namespace quenlo {
namespace {

// A segment as "speaker|spoken text" ("-" for none), checked against its offsets.
using Lines = std::vector<std::string>;
// Turns a parse into strings a table row can spell out, and passes nullopt through so that a row
// can expect "not a script". The offset checks are EXPECT and not ASSERT because GoogleTest's
// ASSERT macros need a function that returns void.
std::optional<Lines> spoken(std::string_view text) {
    auto segments = parse_script(text);
    if (!segments) return std::nullopt;
    Lines out;
    for (const ScriptSegment& s : *segments) {
        // Strictly less: a label with nothing spoken after it must not yield an empty segment. It
        // also keeps the length given to substr below from wrapping around.
        EXPECT_LT(s.start, s.end);
        EXPECT_LE(s.end, text.size());
        // A segment without a speaker and a speaker really called "-" would look the same here, so
        // no row uses that name.
        out.push_back(s.speaker.value_or("-") + "|" +
                      std::string(text.substr(s.start, s.end - s.start)));
    }
    return out;
}

// The rows pin down when a text is a script: at least three labelled lines, at least two speakers
// who say something, and labels on at least half of the non-blank lines. Three labels in six lines
// pass, three in seven fail. A line that fails the label rules is not dropped: it goes to the
// speaker before it, or to none at the start. Some rows show a refused label only through these
// counts: the name of 31 characters leaves two labels, so the whole text is refused.
TEST(ParseScript, CasesOfTheLabelRulesAndTheScriptTest) {
    const struct {
        std::string_view what;
        std::string text;
        // nullopt means the text as a whole is no script, which differs from a script with
        // unlabelled lines; those show up as "-|".
        std::optional<Lines> expected;
    } cases[] = {
        {"three colon labels", "Alice: Hello there.\nBob: Hi, Alice.\nAlice: How are you?\n",
         Lines{"Alice|Hello there.", "Bob|Hi, Alice.", "Alice|How are you?"}},
        {"two labels only", "Alice: Hello there.\nBob: Hi, Alice.\n", std::nullopt},
        {"one speaker in three spellings", "[Alice] a\n[ALICE] b\n[alice] c\n", std::nullopt},
        {"six lines, three labelled", "A: one\nB: two\nA: three\nfour\nfive\nsix\n",
         Lines{"A|one", "B|two", "A|three", "A|four", "A|five", "A|six"}},
        {"seven lines, three labelled", "A: one\nB: two\nA: three\nfour\nfive\nsix\nseven\n",
         std::nullopt},
        {"blank lines count for nothing",
         "A: one\n\n  \t\nB: two\n\nA: three\nfour\n\nfive\nsix\n\n",
         Lines{"A|one", "B|two", "A|three", "A|four", "A|five", "A|six"}},
        {"lower-case name: no colon label, but a bracket label",
         "alice: hi\n[alice] hello\nBob: yes\nAlice: no\n",
         Lines{"-|alice: hi", "alice|hello", "Bob|yes", "Alice|no"}},
        {"ª has the Lowercase property though it is no Ll letter",
         "ªnna: a\n[ªnna] b\nBob: c\nAlice: d\n", Lines{"-|ªnna: a", "ªnna|b", "Bob|c", "Alice|d"}},
        {"asterisks around the name and list marks",
         "**Alice:** Hello\n**Bob**: Hi\n- Alice: Yes\n* Bob: No\n- * **Carl:** Maybe\n",
         Lines{"Alice|Hello", "Bob|Hi", "Alice|Yes", "Bob|No", "Carl|Maybe"}},
        {"full-width colon takes text at once; ':' before a letter is no label",
         "Alice：Hello\nBob：Hi\nAlice:Hey there\nBob： Yo\n",
         Lines{"Alice|Hello", "Bob|Hi", "Bob|Alice:Hey there", "Bob|Yo"}},
        {"time of day and web address are no labels",
         "Alice: We meet at 10:30 today.\nBob: See https://example.org now\nAt 10:30 we met.\n"
         "Visit https://example.org\nAlice: fine\n",
         Lines{"Alice|We meet at 10:30 today.", "Bob|See https://example.org now",
               "Bob|At 10:30 we met.", "Bob|Visit https://example.org", "Alice|fine"}},
        {"a title, an apostrophe, a number and ’ are names",
         "Dr. Smith: one\nO'Brien: two\nPlayer 2: three\nD’Arcy: four\n",
         Lines{"Dr. Smith|one", "O'Brien|two", "Player 2|three", "D’Arcy|four"}},
        {"four words or a parenthesis are no names",
         "One Two Three Four: a\nBob (old): b\nAlice: c\nBob: d\nAlice: e\n",
         Lines{"-|One Two Three Four: a", "-|Bob (old): b", "Alice|c", "Bob|d", "Alice|e"}},
        {"a name of 30 characters", "Abcdefghijklmnopqrstuvwxyzabcd: a\nBob: b\nBob: c\n",
         Lines{"Abcdefghijklmnopqrstuvwxyzabcd|a", "Bob|b", "Bob|c"}},
        {"a name of 31 characters", "Abcdefghijklmnopqrstuvwxyzabcde: a\nBob: b\nCid: c\n",
         std::nullopt},
        {"30 characters counted as characters, not bytes",
         "Éééééééééééééééééééééééééééééé: a\nBob: b\nBob: c\n",
         Lines{"Éééééééééééééééééééééééééééééé|a", "Bob|b", "Bob|c"}},
        {"after ] neither : nor space is needed", "[Alice]Hello\n[Bob]: Hello\n[Alice] Hello\n",
         Lines{"Alice|Hello", "Bob|Hello", "Alice|Hello"}},
        {"[ without ] tries no colon form", "[Alice: hi\nAlice: a\nBob: b\nAlice: c\n",
         Lines{"-|[Alice: hi", "Alice|a", "Bob|b", "Alice|c"}},
        {"lines before the first label have no speaker", "Title line\nAlice: a\nBob: b\nAlice: c\n",
         Lines{"-|Title line", "Alice|a", "Bob|b", "Alice|c"}},
        {"a label-only line names the speaker of the next lines",
         "Alice:\nHello there\nBob:   \nHi\n[Alice]\nAgain\n",
         Lines{"Alice|Hello there", "Bob|Hi", "Alice|Again"}},
        {"the name is trimmed and so is the spoken text", "  Alice  :   a  \n Bob :\tb\t\nAlice: c",
         Lines{"Alice|a", "Bob|b", "Alice|c"}},
        {"a second speaker's label with nothing spoken is no second speaker",
         "Alice: Hi.\nBob:\nAlice: Hello.\nAlice: Bye.", std::nullopt},
        {"a second speaker who speaks only on the lines after the label",
         "Alice: Hi.\nBob:\nhello\nAlice: Bye.", Lines{"Alice|Hi.", "Bob|hello", "Alice|Bye."}},
        {"an empty text", "", std::nullopt},
        {"plain prose", "It was a dark night.\nThe rain fell.\n", std::nullopt},
    };
    for (const auto& c : cases) {
        // EXPECT lets the remaining rows run after a failure, and the row's description tells
        // which one failed.
        EXPECT_EQ(spoken(c.text), c.expected) << c.what;
    }
}

// Offsets must index the text as given, carriage returns included, because callers cut the spoken
// words out of that same text. Parsing a copy with the returns removed would shift each later
// segment.
TEST(ParseScript, CarriageReturnsStayOutsideSegmentsAndOffsetsAreOfTheTextGiven) {
    const std::string text = "Alice: one\r\nBob: two\r\r\n\r\nAlice: three\r\n";
    auto segments = parse_script(text);
    ASSERT_TRUE(segments);
    // "Alice: " is 7 bytes, so "one" is 7 to 10. Its \r\n ends at 12, and "Bob: " puts "two" at 17
    // to 20. After \r\r\n and the blank \r\n the third line starts at 25, which puts "three" at 32
    // to 37.
    const std::vector<ScriptSegment> expected = {
        {"Alice", 7, 10},
        {"Bob", 17, 20},
        {"Alice", 32, 37},
    };
    EXPECT_EQ(*segments, expected);
}

// The first spelling met is the one kept, and a later spelling that differs only in case adds
// nothing. ÉLODIE merging with Élodie needs lower-casing beyond ASCII. Case folding would be wrong
// here, since it turns ß into ss and would merge Straße with STRASSE.
TEST(ScriptSpeakers, DistinctInOrderUpToFullLowerCasing) {
    // The offsets are mere fillers, as script_speakers is given no text to cut. The first segment
    // has no speaker and must add no name.
    const std::vector<ScriptSegment> segments = {
        {std::nullopt, 0, 1}, {"Élodie", 1, 2}, {"Bob", 2, 3},     {"ÉLODIE", 3, 4},
        {"bob", 4, 5},        {"Straße", 5, 6}, {"STRASSE", 6, 7},  // full lower-casing keeps ß and
                                                                    // ss apart
    };
    EXPECT_EQ(script_speakers(segments),
              (std::vector<std::string>{"Élodie", "Bob", "Straße", "STRASSE"}));
}

// A voice of the user's own: it has no category, and its last field is false where a preset has
// true.
CastCandidate user(std::string id, std::string name) {
    return {std::move(id), std::move(name), "", false};
}
// The default category keeps a preset out of the "natural" group, whose members are interleaved
// when spare voices are handed out. Rows that test that order must therefore pass "natural"
// themselves.
CastCandidate preset(std::string id, std::string name, std::string category = "character") {
    return {std::move(id), std::move(name), std::move(category), true};
}

// Keeps only the voice ids, in cast order, so that a row can list them without repeating its
// speakers.
std::vector<std::string> voices_of(const std::vector<CastEntry>& cast) {
    std::vector<std::string> out;
    for (const CastEntry& e : cast) out.push_back(e.voice);
    return out;
}

// Each speaker is tried in a fixed order: a stored choice that still exists, a voice matching the
// name, the active voice for narrator and self words, and last a spare from the pool. The first
// three are settled for all speakers before the pool is used. With speakers P1, P2, A and no
// active voice, A claims preset-a, so P1 gets the empty id and P2 gets preset-b instead of
// preset-a.
TEST(CastVoices, CasesOfChoicesNamesNarratorsAndThePool) {
    // List order matters, since the first matching voice wins. A preset can match by its id
    // without the "preset-" part as well as by its name: "Old Sage" finds preset-old-sage although
    // that voice is called "Sage".
    const std::vector<CastCandidate> library = {
        user("v1", "Ada"),
        user("v2", "Pirate Pete"),
        preset("preset-pirate", "Captain"),
        preset("preset-old-sage", "Sage"),
        preset("preset-a", "A", "natural"),
        preset("preset-b", "B", "natural"),
        preset("preset-c", "C", "natural"),
        preset("preset-x", "X"),
    };
    using Map = std::map<std::string, std::string>;
    const struct {
        std::string_view what;
        std::vector<std::string> speakers;
        // Keys are speaker names in lower case, as in "ada" for the speaker "Ada"; values are
        // voice ids. An id that is not among the candidates is ignored and the later rules apply.
        Map cast;
        std::vector<CastCandidate> candidates;
        // This id is used as given, without a lookup among the candidates: rows with "v9" expect
        // it back though no candidate has it. It heads the pool and is also what remains once the
        // pool is used up, even when it is empty.
        std::string active;
        // One id per speaker, in speaker order. Natural presets are dealt from two halves, the
        // first half taking the odd one: A, B, C splits into A, B and C and is dealt A, C, B, so
        // three speakers get the active voice, A and C.
        std::vector<std::string> expected;
    } cases[] = {
        {"a stored choice wins over a name match",
         {"Ada"},
         Map{{"ada", "preset-x"}},
         library,
         "v1",
         {"preset-x"}},
        {"a stored choice of a deleted voice is passed over",
         {"Ada"},
         Map{{"ada", "v-deleted"}},
         library,
         "v9",
         {"v1"}},
        {"narrator and self words take the active voice",
         {"Narrator", "ME", "ich", "Erzählerin"},
         Map{},
         library,
         "v9",
         {"v9", "v9", "v9", "v9"}},
        {"a voice named like a narrator word is matched by its name first",
         {"Narrator", "Me"},
         Map{},
         {user("v1", "Narrator"), preset("preset-me", "Me")},
         "v9",
         {"v1", "preset-me"}},
        {"a name in other letter case gets the user voice",
         {"ADA", "pirate pete"},
         Map{},
         library,
         "v9",
         {"v1", "v2"}},
        {"pirata and pirate both cast the pirate preset",
         {"pirata", "Pirate", "Pirat"},
         Map{},
         library,
         "v9",
         {"preset-pirate", "preset-pirate", "preset-pirate"}},
        {"Oma stands for granny",
         {"Oma"},
         Map{},
         {preset("preset-granny", "Nan"), preset("preset-a", "A", "natural")},
         "v9",
         {"preset-granny"}},
        {"dashes of a preset id read as spaces",
         {"Old Sage"},
         Map{},
         library,
         "v9",
         {"preset-old-sage"}},
        {"natural A, B, C give active, A, C",
         {"P1", "P2", "P3"},
         Map{},
         {preset("preset-a", "A", "natural"), preset("preset-b", "B", "natural"),
          preset("preset-c", "C", "natural")},
         "v9",
         {"v9", "preset-a", "preset-c"}},
        {"six natural voices interleave 0, 3, 1, 4, 2, 5",
         {"P1", "P2", "P3", "P4", "P5", "P6", "P7"},
         Map{},
         {preset("preset-n0", "N0", "natural"), preset("preset-n1", "N1", "natural"),
          preset("preset-n2", "N2", "natural"), preset("preset-n3", "N3", "natural"),
          preset("preset-n4", "N4", "natural"), preset("preset-n5", "N5", "natural")},
         "v9",
         {"v9", "preset-n0", "preset-n3", "preset-n1", "preset-n4", "preset-n2", "preset-n5"}},
        {"the pool exhausted gives the active voice",
         {"P1", "P2", "P3", "P4"},
         Map{},
         {user("v1", "Ada"), preset("preset-a", "A", "natural"), preset("preset-x", "X")},
         "v1",
         {"v1", "preset-a", "preset-x", "v1"}},
        {"no active voice: the pool starts with the empty id",
         {"P1", "P2"},
         Map{},
         {preset("preset-a", "A", "natural")},
         "",
         {"", "preset-a"}},
        {"no active voice: a self speaker takes the empty id first",
         {"P1", "Me", "P2"},
         Map{},
         {preset("preset-a", "A", "natural")},
         "",
         {"preset-a", "", ""}},
        {"a later first choice keeps its voice from the pool",
         {"P1", "P2", "A"},
         Map{},
         {preset("preset-a", "A", "natural"), preset("preset-b", "B", "natural")},
         "",
         {"", "preset-b", "preset-a"}},
        {"a name match may serve several speakers; a spare only one",
         {"Ada", "ada", "P1", "P2"},
         Map{},
         {user("v1", "Ada"), preset("preset-x", "X")},
         "v1",
         {"v1", "v1", "preset-x", "v1"}},
        {"the first voice in list order wins",
         {"Sage"},
         Map{},
         {preset("preset-sage", "Wise"), user("v3", "Sage")},
         "",
         {"preset-sage"}},
    };
    for (const auto& c : cases) {
        auto cast = cast_voices(c.speakers, c.cast, c.candidates, c.active);
        // ASSERT, because the loop below indexes the speakers by position in the cast and would
        // run past their end if the cast were longer.
        ASSERT_EQ(cast.size(), c.speakers.size()) << c.what;
        // The cast must keep the spelling it was given, such as "ME", although matching ignores
        // letter case.
        for (std::size_t i = 0; i < cast.size(); ++i) EXPECT_EQ(cast[i].speaker, c.speakers[i]);
        EXPECT_EQ(voices_of(cast), c.expected) << c.what;
    }
}

// Fifty presets and the active voice make a pool of 51 ids, so speakers 0 to 50 get one each and
// speakers 51 to 1999 all share "v0".
TEST(CastVoices, ManySpeakersGetDistinctSparesUntilThePoolRunsOut) {
    std::vector<CastCandidate> candidates;
    // The presets share one name and differ only in id. No speaker is called "S" or "s0", so no
    // name match can bypass the pool.
    for (int i = 0; i < 50; ++i)
        candidates.push_back(preset("preset-s" + std::to_string(i), "S", "natural"));
    std::vector<std::string> speakers;
    for (int i = 0; i < 2000; ++i) speakers.push_back("Speaker " + std::to_string(i));
    auto cast = cast_voices(speakers, {}, candidates, "v0");
    std::set<std::string> seen;
    // insert reports false in second for an id already seen, so a voice handed out twice fails at
    // the index of its second speaker.
    for (std::size_t i = 0; i < 51; ++i) EXPECT_TRUE(seen.insert(cast[i].voice).second) << i;
    for (std::size_t i = 51; i < cast.size(); ++i) EXPECT_EQ(cast[i].voice, "v0");
}

// Runs casting against a real app state, so that voices and settings come from where cast_script
// reads them and not from hand-made lists.
class Casting : public testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test and then calls this, so app_ already
    // exists here, while no voice has been created yet.
    void SetUp() override {
        qt_fake_reset();
        script_voice_ref();
    }
    // Stores a voice through the fake engine; the samples are a constant signal because only the
    // id and the name matter to these tests. On failure it records the error and returns an empty
    // VoiceMeta, whose id would then make the later comparisons fail too.
    VoiceMeta make_voice(std::string_view name) {
        const std::vector<float> samples(2400, 0.1f);
        auto made = app_.state().voices.create(*fake_engine(), name, samples, "Words.", "own");
        EXPECT_TRUE(made) << made.error().chain();
        return made ? made->meta : VoiceMeta{};
    }
    TestApp app_{"casting"};
};

// Each speaker takes a different path: Zed a stored choice, Narrator the active voice, Gone a
// stored choice that no longer resolves, and ADA a name match in other letter case.
TEST_F(Casting, CastScriptReadsTheLibraryAndTheSettings) {
    const VoiceMeta ada = make_voice("Ada");
    const VoiceMeta bo = make_voice("Bo");
    {
        // The inner block ends the lock before cast_script reads the same settings.
        auto settings = app_.state().settings.lock();
        settings->active_voice = bo.id;
        settings->cast["zed"] = ada.id;
        settings->cast["gone"] = "v1600000000-0000";
    }
    auto cast = cast_script(app_.state(), {"Zed", "Narrator", "Gone", "ADA"});
    // "Gone" names a deleted voice, so it is cast from the pool; the narrator has taken the pool's
    // one id, the active voice, and the active voice is what is left.
    EXPECT_EQ(voices_of(cast), (std::vector<std::string>{ada.id, bo.id, bo.id, ada.id}));

    // Four entries use two voices, and each name is listed once, in the order of first use.
    EXPECT_EQ(cast_voice_names(app_.state(), cast), "Ada, Bo");
    // An id without a voice gives an empty name. The two unknown ids therefore count as one empty
    // name, listed first, which leaves only the separator before "Ada".
    EXPECT_EQ(cast_voice_names(app_.state(), {{"A", "v-unknown"}, {"B", ada.id}, {"C", "v-none"}}),
              ", Ada");
    EXPECT_EQ(cast_voice_names(app_.state(), {}), "");
}

}  // namespace
}  // namespace quenlo
