#include "apps/studio/src/state/i18n.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "apps/studio/src/state/command_answer.h"
#include "apps/studio/src/stores/models.h"
#include "base/json.h"
#include "base/utf.h"

namespace quenlo::i18n {
namespace {

// The plain sentence of a kind that names a cause, as page_error gives it in English.
std::string kind_sentence_in_english(ErrorKind kind) {
    return page_error(Error("x").with_kind(kind), translator()).messages().back();
}

// Makes a language current for one test and puts en back afterwards.
class InLanguage {
  public:
    explicit InLanguage(std::string_view code) { set_language(code); }
    ~InLanguage() { set_language("en"); }
};

std::size_t holes(std::string_view s) {
    std::size_t n = 0;
    for (auto at = s.find("{}"); at != std::string_view::npos; at = s.find("{}", at + 2)) ++n;
    return n;
}

// `text` with its holes filled by `values` in order.
std::string filled(std::string_view text, const std::vector<std::string>& values) {
    std::string out;
    std::size_t used = 0;
    for (auto at = text.find("{}"); at != std::string_view::npos; at = text.find("{}")) {
        out.append(text.substr(0, at));
        out.append(values.at(used++));
        text = text.substr(at + 2);
    }
    return out.append(text);
}

// The rows whose right translation is the English word itself.
const std::set<std::pair<std::string_view, std::string_view>> kSameAsKey = {
    {"es", "Audio"}, {"de", "Audio"}, {"fr", "Audio"}, {"it", "Audio"}, {"fr", "Documents"}};

TEST(UiTexts, EveryTableHoldsTheKeysInOrderWithTheirHoles) {
    std::set<std::string_view> unique(UI_TEXT_KEYS.begin(), UI_TEXT_KEYS.end());
    EXPECT_EQ(unique.size(), kUiTextCount);
    for (std::size_t lang = 1; lang < kLanguageCodes.size(); ++lang) {
        std::string_view code = kLanguageCodes[lang];
        const UiTable& table = *UI_TEXTS[lang - 1];
        ASSERT_EQ(table.size(), kUiTextCount);
        for (std::size_t i = 0; i < kUiTextCount; ++i) {
            const UiText& row = table[i];
            SCOPED_TRACE(fmt::format("{} row {}: {}", code, i + 1, row.key));
            EXPECT_EQ(row.key, UI_TEXT_KEYS[i]);
            EXPECT_TRUE(valid_utf8(row.text));
            EXPECT_FALSE(row.text.empty());
            EXPECT_EQ(holes(row.text), holes(row.key));
            EXPECT_EQ(row.text == row.key, kSameAsKey.contains({code, row.key}));
        }
    }
}

TEST(UiTexts, KeysKeepTheirExactCharacters) {
    // Keys are added beside related ones, so they are found by their text.
    auto has = [](std::string_view text) {
        return std::find(UI_TEXT_KEYS.begin(), UI_TEXT_KEYS.end(), text) != UI_TEXT_KEYS.end();
    };
    EXPECT_TRUE(has("Still getting ready, one moment."));
    EXPECT_TRUE(has("A bit short. 15\u201325 seconds works best."));
    EXPECT_TRUE(has("Quite long. 15\u201325 seconds is enough."));
    EXPECT_TRUE(has("\"{}\" isn't a shortcut Tallowby understands."));
    EXPECT_TRUE(has("Tallowby: getting ready\u2026"));
    EXPECT_TRUE(has("Tallowby: working\u2026"));
    EXPECT_TRUE(has("{} wants to use {} from {}. Allow it?"));
    EXPECT_TRUE(has(
        fmt::format("Couldn't reach {}. Check your connection and try again.", QUENLO_WEB_DOMAIN)));
    EXPECT_TRUE(
        has(fmt::format("The update couldn't be installed. Try again, or download it "
                        "from {}.",
                        QUENLO_WEB_DOMAIN)));
    EXPECT_EQ(web_domain(), QUENLO_WEB_DOMAIN);
    EXPECT_TRUE(
        has("Windows has no text recognition for your language. Add it in Settings > Time & "
            "language > Language (\"Optical character recognition\")."));
    EXPECT_TRUE(has("That picture is too big to read ({} \u00d7 {} pixels)."));
    EXPECT_TRUE(has("Couldn't read the selection"));
    for (std::string_view k : UI_TEXT_KEYS) EXPECT_TRUE(valid_utf8(k)) << k;
}

// Texts the back end added after the first tables reach the user in every language.
TEST(UiTexts, LaterTextsAreTranslatedInEveryLanguage) {
    const std::string_view later[] = {
        "Updates aren't set up in this build.",
        "Couldn't make the audio",
        "Couldn't save /home/user/Agent audio/intro.m4a",
        "Only you can read /home/user/.hermes/config.yaml now, since it holds the service key.",
        "Left as it was: /home/user/.codex/config.toml isn't UTF-8 text",
        "/home/user/.hermes/config.yaml begins with two byte-order marks",
        "/opt/tallowby/quenlo-say is missing next to the app",
        "Build it with \u201ccmake --build build --target quenlo-say\u201d, or install the program "
        "again.",
        "Couldn't open that file.",
        "Couldn't open /home/user/caf\ufffd.txt: its name is not valid UTF-8.",
        "Tallowby's PDF reader /opt/tallowby/quenlo-pdftext is missing. Install the program again.",
        "Tallowby's PDF reader /opt/tallowby/quenlo-pdftext can't be started.",
        "No file manager could show it. The audiobook is in /home/user/Music/Audiobooks.",
        "This PDF looks damaged (or it's not a PDF).",
        "This PDF has no pages. The file may be damaged.",
        "Something went wrong.",
        "That disk or folder is read-only.",
        "That is this history item's own audio file.",
        "That voice isn't there any more.",
    };
    for (std::string_view text : later) {
        EXPECT_TRUE(is_ui_text(text)) << text;
        for (std::size_t lang = 1; lang < kLanguageCodes.size(); ++lang) {
            InLanguage in(kLanguageCodes[lang]);
            EXPECT_NE(translate(text), text) << kLanguageCodes[lang] << ": " << text;
        }
    }
}

// Every row is reached: a key with its holes filled comes back as its own translation with the
// same values, so no earlier row swallows a later one.
TEST(Translate, EveryRowIsFoundWithItsValues) {
    for (std::size_t lang = 1; lang < kLanguageCodes.size(); ++lang) {
        InLanguage in(kLanguageCodes[lang]);
        for (const UiText& row : *UI_TEXTS[lang - 1]) {
            SCOPED_TRACE(fmt::format("{}: {}", kLanguageCodes[lang], row.key));
            EXPECT_EQ(translate(row.key), row.text);
            if (holes(row.key) == 0) continue;
            std::vector<std::string> values;
            for (std::size_t i = 0; i < holes(row.key); ++i)
                values.push_back(fmt::format("<v{}>", i + 1));
            EXPECT_EQ(translate(filled(row.key, values)), filled(row.text, values));
        }
    }
}

TEST(Translate, EnglishReturnsEveryTextUnchanged) {
    ASSERT_EQ(current_language(), "en");
    for (std::string_view key : UI_TEXT_KEYS) EXPECT_EQ(translate(key), key);
    EXPECT_EQ(translate("Part 7"), "Part 7");
    EXPECT_EQ(translate("Couldn't read that file: gone"), "Couldn't read that file: gone");
}

TEST(Translate, EdgeCases) {
    struct Case {
        std::string_view lang;
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        // The exact pass sees template keys too; the template pass fills them.
        {"es", "Part {}", "Parte {}"},
        {"es", "Part 7", "Parte 7"},
        {"de", "Part 12", "Teil 12"},
        // The specific agent rows come before the general ones.
        {"es", "Claude Code wants to run a command. Allow it?",
         "Claude Code quiere ejecutar un comando. ¿Lo permites?"},
        {"es", "Codex wants to run a command to list files. Allow it?",
         "Codex quiere ejecutar un comando para list files. ¿Lo permites?"},
        {"es", "Codex wants to run npm test. Allow it?",
         "Codex quiere ejecutar npm test. ¿Lo permites?"},
        {"es", "Codex wants to edit C:/docs/notes: v2.md. Allow it?",
         "Codex quiere editar C:/docs/notes: v2.md. ¿Lo permites?"},
        {"es", "Hermes wants to edit files. Allow it?",
         "Hermes quiere editar archivos. ¿Lo permites?"},
        {"ja", "Claude Code wants to use search from web-tools. Allow it?",
         "Claude Code が search を web-tools から使おうとしています。許可しますか？"},
        // An inner part ends its value at its first occurrence.
        {"es", "Claude Code wants to use A from B from C. Allow it?",
         "Claude Code quiere usar A de B from C. ¿Lo permites?"},
        {"es", "Cursor wants to use search. Allow it?", "Cursor quiere usar search. ¿Lo permites?"},
        // A key whose last part is empty: its hole takes everything after it, ": " included.
        {"es", "Couldn't create the folder /data/x: Permission denied",
         "No se pudo crear la carpeta /data/x: Permission denied"},
        // The prefix pass: a key without holes, ": " and a detail, split at the first ": ".
        {"es", "Couldn't read that file: open a.txt: No such file or directory",
         "No se pudo leer ese archivo: open a.txt: No such file or directory"},
        {"es", "Audio: anything at all", "Audio: anything at all"},
        {"es", "Not a key: Couldn't read that file", "Not a key: Couldn't read that file"},
        {"es", "Still getting ready, one moment.", "Preparándome, un momento."},
        {"de", "Still getting ready, one moment.", "Wird vorbereitet, einen Moment."},
        {"de", "Couldn't read that file", "Diese Datei konnte nicht gelesen werden"},
        {"de", "Audio", "Audio"},
        {"es", "{} wants to use {} from {}. Allow it?", "{} quiere usar {} de {}. ¿Lo permites?"},
        {"de", "Claude Code wants to use search from web-tools. Allow it?",
         "Claude Code möchte search aus web-tools verwenden. Erlauben?"},
        // Values are written as they came, never translated themselves.
        {"es", "Carrying on with your audiobook: Audio", "Continuando con tu audiolibro: Audio"},
        {"fr", "That picture is too big to read (9000 × 12000 pixels).",
         "Cette image est trop grande pour être lue (9000 × 12000 pixels)."},
        // No row matches: unchanged.
        {"ja", "", ""},
        {"ja", "Something no row knows", "Something no row knows"},
        {"es", "Part", "Part"},
        {"es", "Still getting ready, one moment", "Still getting ready, one moment"},
    };
    for (const Case& c : cases) {
        InLanguage in(c.lang);
        EXPECT_EQ(translate(c.text), c.expected) << c.lang << ": " << c.text;
    }
}

TEST(Language, OnlyTheExactCodesSelectALanguage) {
    const std::pair<std::string_view, std::uint8_t> cases[] = {
        {"en", 0}, {"es", 1}, {"de", 2}, {"fr", 3},    {"pt", 4}, {"it", 5},   {"ja", 6},
        {"ru", 7}, {"", 0},   {"ES", 0}, {"es-MX", 0}, {"e", 0},  {"auto", 0}, {"zh", 0}};
    for (auto [code, index] : cases) {
        set_language("ru");
        EXPECT_EQ(set_language(code), index) << code;
        EXPECT_EQ(current_language(), kLanguageCodes[index]) << code;
    }
    set_language("en");
}

TEST(Language, UiLanguageFromTheLocaleVariables) {
    struct Case {
        LocaleEnv env;
        std::uint16_t id;
    };
    const Case cases[] = {
        {{}, 0x0409},
        {{.lang = "fr_FR.UTF-8"}, 0x040C},
        {{.lang = "ko_KR.UTF-8"}, 0x0412},
        {{.lang = "nl_NL"}, 0x0413},
        {{.lang = "zh_CN.GB18030"}, 0x0404},
        {{.lang = "C"}, 0x0409},
        {{.lang = "POSIX"}, 0x0409},
        {{.lang = "C.UTF-8"}, 0x0409},
        {{.lang = "sr_RS@latin"}, 0x041A},
        {{.lang = "xx_YY"}, 0},
        {{.language = "pt_BR:en", .lc_all = "de_DE", .lang = "ru_RU"}, 0x0416},
        {{.language = "", .lc_all = "", .lc_messages = "ja_JP.UTF-8", .lang = "de_DE"}, 0x0411},
        {{.lc_all = "it_IT", .lc_messages = "ja_JP", .lang = "de_DE"}, 0x0410},
        {{.language = ":fr", .lang = "es_ES"}, 0x040A},
        {{.lang = "DE_at"}, 0x0407},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ui_language_id(c.env), c.id)
            << c.env.language.value_or("-") << " " << c.env.lc_all.value_or("-") << " "
            << c.env.lc_messages.value_or("-") << " " << c.env.lang.value_or("-");
    }
}

TEST(Language, ResolveFromTheSettingOrTheUiLanguage) {
    struct Case {
        std::string_view setting;
        std::string_view locale;  // LANG
        std::string_view with_any;
        std::string_view without_any;
    };
    const Case cases[] = {
        {"ja", "de_DE.UTF-8", "ja", "ja"},
        {"en", "es_ES.UTF-8", "en", "en"},
        {"auto", "fr_FR.UTF-8", "fr", "en"},
        {"auto", "es_ES.UTF-8", "es", "es"},
        {"auto", "de_CH.UTF-8", "de", "de"},
        {"auto", "nl_NL.UTF-8", "en", "en"},
        {"auto", "ko_KR.UTF-8", "en", "en"},
        {"auto", "zh_TW.UTF-8", "en", "en"},
        {"auto", "ru_RU.UTF-8", "ru", "en"},
        {"auto", "sw_KE.UTF-8", "en", "en"},
        {"auto", "C", "en", "en"},
        // Capitals or a region suffix are no code: the choice is automatic.
        {"es-MX", "fr_FR.UTF-8", "fr", "en"},
        {"ES", "de_DE.UTF-8", "de", "de"},
        {"es-MX", "pt_BR.UTF-8", "pt", "en"},
        {"", "it_IT.UTF-8", "it", "en"},
    };
    for (const Case& c : cases) {
        std::uint16_t id = ui_language_id({.lang = c.locale});
        EXPECT_EQ(resolve_language(c.setting, true, id), c.with_any)
            << c.setting << " " << c.locale;
        EXPECT_EQ(resolve_language(c.setting, false, id), c.without_any)
            << c.setting << " " << c.locale;
    }
    // Only the primary id (the low ten bits) counts.
    EXPECT_EQ(resolve_language("auto", false, 0x0C0A), "es");
    EXPECT_EQ(resolve_language("auto", true, 0x0816), "pt");
    EXPECT_EQ(resolve_language("auto", true, 0x0406), "en");
    EXPECT_EQ(resolve_language("auto", true, 0x041A), "en");
}

TEST(ReadingLanguages, TheInterfaceLanguageIsAppendedAndChoosesTheDefault) {
    {
        InLanguage in("ja");
        std::vector<std::string> codes = {"fr", "zz", "fr"};
        ReadingLanguages got = reading_languages(codes);
        EXPECT_EQ(got.languages, (std::vector{Language::Fr, Language::Fr, Language::Ja}));
        EXPECT_EQ(got.default_language, Language::Ja);
        apply_reading_languages(codes);
        EXPECT_EQ(enabled_languages(), (1u << 3) | (1u << 6));
        EXPECT_EQ(default_language(), Language::Ja);
    }
    {
        InLanguage in("de");
        ReadingLanguages got = reading_languages({});
        EXPECT_EQ(got.languages, std::vector{Language::De});
        EXPECT_EQ(got.default_language, Language::En);
        apply_reading_languages({});
        EXPECT_EQ(enabled_languages(), 1u << 2);
        EXPECT_EQ(default_language(), Language::En);
    }
    {
        InLanguage in("es");
        std::vector<std::string> codes = {"EN", "ru", "es-MX"};
        ReadingLanguages got = reading_languages(codes);
        EXPECT_EQ(got.languages, (std::vector{Language::Ru, Language::Es}));
        EXPECT_EQ(got.default_language, Language::En);
    }
    const std::pair<std::string_view, Language> defaults[] = {
        {"en", Language::En}, {"es", Language::En}, {"de", Language::En}, {"fr", Language::Fr},
        {"pt", Language::Pt}, {"it", Language::It}, {"ja", Language::Ja}, {"ru", Language::Ru}};
    for (auto [code, expected] : defaults) {
        InLanguage in(code);
        EXPECT_EQ(reading_languages({}).default_language, expected) << code;
    }
    ReadingLanguages english = reading_languages(std::vector<std::string>{"it"});
    EXPECT_EQ(english.languages, (std::vector{Language::It, Language::En}));
    EXPECT_EQ(english.default_language, Language::En);
}

TEST(ErrorText, TheOutermostDisplayTextTranslated) {
    InLanguage in("es");
    // Only the outermost context reaches the translator, never its causes.
    Error open = errno_error(ENOENT).context("open /tmp/a.txt");
    EXPECT_EQ(i18n::error_text(open), "open /tmp/a.txt");
    Error read = errno_error(EACCES).context("Couldn't read that file");
    EXPECT_EQ(i18n::error_text(std::move(read)), "No se pudo leer ese archivo");
    EXPECT_EQ(i18n::error_text(std::string("Not recording.")), "No se está grabando.");
    std::error_code io(ENOENT, std::generic_category());
    EXPECT_EQ(i18n::error_text(io), io.message());
    EXPECT_EQ(i18n::error_text(model_damaged_error()),
              "El modelo de voz descargado estaba dañado.");
    EXPECT_EQ(i18n::error_text(model_no_space_error(2'000'000'000, 500'000'000)),
              "No hay suficiente espacio en disco: el modelo de voz necesita 2.0 GB libres y hay "
              "0.5 GB.");
    EXPECT_EQ(i18n::error_text(model_save_error("disk full")),
              "No se pudo guardar el modelo de voz (disk full).");
}

TEST(Translate, UsableAsTheCommandsSeam) {
    InLanguage in("fr");
    Translate seam = translator();
    EXPECT_EQ(seam("Part 2"), "Partie 2");
    Translate direct = translate;
    EXPECT_EQ(direct("Not recording."), "Aucun enregistrement en cours.");
}

// A failure shows the user one of our own texts; a library's or the system's wording never.
TEST(UserErrorText, OurTextsPassAndOtherWordingGivesTheGeneralOne) {
    struct Row {
        Error error;
        const char* shown;
    };
    const Row rows[] = {
        {Error("The voice for this audiobook was deleted."),
         "The voice for this audiobook was deleted."},
        {Error("No such file or directory").context("Couldn't create the folder /x/y"),
         "Couldn't create the folder /x/y"},
        {Error("GetElementType is not implemented").context("watermark"),
         "Couldn't finish the audiobook"},
        {Error("synthesis failed (-3): out of memory"), "Couldn't finish the audiobook"},
        {Error("Invalid argument"), "Couldn't finish the audiobook"},
        {Error(""), "Couldn't finish the audiobook"},
    };
    const Translate same = [](std::string_view s) { return std::string(s); };
    for (const Row& row : rows)
        EXPECT_EQ(user_error_text(row.error, "Couldn't finish the audiobook", same), row.shown)
            << row.error.chain();
    const Translate marked = [](std::string_view s) { return "<" + std::string(s) + ">"; };
    EXPECT_EQ(user_error_text(Error("Invalid argument"), "Couldn't finish the audiobook", marked),
              "<Couldn't finish the audiobook>");
    // Texts a lower layer already translated pass as they are, holes filled or not; a library's
    // wording in the same dress does not.
    const std::pair<const char*, const char*> translated[] = {
        {"<There's no text to read.>", "<There's no text to read.>"},
        {"<Couldn't create the folder /x/y>", "<Couldn't create the folder /x/y>"},
        {"<GetElementType is not implemented>", "<Couldn't finish the audiobook>"},
    };
    for (const auto& [outer, shown] : translated)
        EXPECT_EQ(user_error_text(Error(outer), "Couldn't finish the audiobook", marked), shown);
    InLanguage in("de");
    EXPECT_EQ(user_error_text(Error(translate("There's no text to read.")),
                              "Couldn't make the audio", translator()),
              translate("There's no text to read."));
}

// The causes a person can act on read as a plain sentence of the interface language; the words
// of the system go only where no kind says more.
TEST(PlainChain, CausesWithAKindReadAsAPlainSentenceInEveryLanguage) {
    struct Row {
        Error error;
        const char* english;
    };
    const Row rows[] = {
        {errno_error(ENOENT).context("Couldn't read that file"),
         "Couldn't read that file: The file or folder isn't there."},
        {errno_error(EACCES).context("Couldn't read that file"),
         "Couldn't read that file: You don't have permission to use that file or folder."},
        // What the program was doing is left out; its own sentences stay.
        {errno_error(ENOSPC).context("write /x/a.m4b"), "The disk is full."},
        {errno_error(ENOENT).context("can't open /x/a.txt").context("Couldn't read that file"),
         "Couldn't read that file: The file or folder isn't there."},
        {errno_error(EISDIR).context("Couldn't read that file"),
         "Couldn't read that file: That is a folder or a device, not a file."},
        {not_regular_file_error().context("Couldn't read that file"),
         "Couldn't read that file: That is a folder or a device, not a file."},
        // A sentence is followed by the next one, a phrase by a colon.
        {Error("Not a zip archive")
             .with_kind(ErrorKind::damaged_archive)
             .context("This .epub file looks damaged."),
         "This .epub file looks damaged. The file is damaged or isn't the kind of file its name "
         "says."},
        // The kind covers what the chain held when it was given: "start xdg-open" as well.
        {Error(errno_error(ENOENT).context("start xdg-open"))
             .with_kind(ErrorKind::no_program)
             .context("No file manager could show it. The audiobook is in /home/u/Books."),
         "No file manager could show it. The audiobook is in /home/u/Books. The program needed "
         "for this isn't installed."},
        {errno_error(EROFS).context("Couldn't save /media/card/a.wav"),
         "Couldn't save /media/card/a.wav: That disk or folder is read-only."},
        // Without a kind the system's words stay.
        {errno_error(EINVAL).context("Couldn't read that file"),
         "Couldn't read that file: Invalid argument (os error 22)"},
        {Error("bad header").context("Couldn't read that file"),
         "Couldn't read that file: bad header"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(plain_chain(row.error, translator()), row.english) << row.error.chain();
        const std::string plain = kind_sentence_in_english(row.error.kind());
        for (std::size_t lang = 1; lang < kLanguageCodes.size(); ++lang) {
            InLanguage in(kLanguageCodes[lang]);
            const std::string shown = plain_chain(row.error, translator());
            if (row.error.kind() == ErrorKind::none) {
                EXPECT_NE(shown.find(row.error.messages().back()), std::string::npos) << shown;
                continue;
            }
            // Nothing of the English sentence or the system's words is left.
            EXPECT_EQ(shown.find(plain), std::string::npos)
                << kLanguageCodes[lang] << ": " << shown;
            EXPECT_EQ(shown.find("os error"), std::string::npos) << shown;
            EXPECT_EQ(shown.find("zip"), std::string::npos) << shown;
        }
    }
    // Errno numbers that mean the same cause.
    EXPECT_EQ(errno_error(ENOTDIR).kind(), ErrorKind::missing);
    EXPECT_EQ(errno_error(EPERM).kind(), ErrorKind::no_permission);
    EXPECT_EQ(errno_error(EROFS).kind(), ErrorKind::read_only);
    EXPECT_EQ(errno_error(EDQUOT).kind(), ErrorKind::disk_full);
    EXPECT_EQ(errno_error(EINTR).kind(), ErrorKind::none);
}

TEST(UserErrorText, TheCauseOfAKindFollowsTheLeadingSentence) {
    const Translate same = [](std::string_view s) { return std::string(s); };
    EXPECT_EQ(user_error_text(errno_error(ENOSPC), "Couldn't finish the audiobook", same),
              "Couldn't finish the audiobook: The disk is full.");
    // Under the program's notes of what it was doing the cause is still said.
    EXPECT_EQ(user_error_text(errno_error(ENOSPC).context("write /x"),
                              "Couldn't finish the audiobook", same),
              "Couldn't finish the audiobook: The disk is full.");
    // A sentence of ours leads in place of the general one.
    EXPECT_EQ(user_error_text(errno_error(ENOSPC)
                                  .context("write /x")
                                  .context("Couldn't save /home/u/Agent audio/note-1.wav"),
                              "Couldn't make the audio", same),
              "Couldn't save /home/u/Agent audio/note-1.wav: The disk is full.");
}

// A kind that only tells failures apart leaves the user's text as the same error without it gives:
// no plain sentence replaces the messages, whether they are ours or the system's.
TEST(PlainChain, KindsThatNameNoCauseChangeNothingTheUserReads) {
    const ErrorKind kinds[] = {ErrorKind::too_large,        ErrorKind::unreadable_pdf,
                               ErrorKind::no_space,         ErrorKind::download_failed,
                               ErrorKind::download_damaged, ErrorKind::save_failed,
                               ErrorKind::cancelled,        ErrorKind::foreign_link};
    const Error untagged[] = {
        Error("That file is too large (50 MB)."),
        Error("That file is too large (50 MB).").context("Couldn't open that file."),
        Error("This PDF looks damaged (or it's not a PDF)."),
        Error("Couldn't download the voice model (server answered 404)."),
        errno_error(EINVAL).context("write /x/a.m4b"),
    };
    for (ErrorKind kind : kinds) {
        EXPECT_FALSE(names_a_cause(kind)) << static_cast<int>(kind);
        for (const Error& plain : untagged) {
            Error tagged = Error(plain).with_kind(kind);
            EXPECT_EQ(tagged.kind(), kind);
            EXPECT_EQ(tagged.kind_covers(), 0u) << tagged.chain();
            for (std::string_view lang : {"en", "fr", "ja"}) {
                InLanguage in(lang);
                const std::string where = std::string(lang) + ": " + plain.chain();
                EXPECT_EQ(plain_chain(tagged, translator()), plain_chain(plain, translator()))
                    << where;
                EXPECT_EQ(user_error_text(tagged, "Couldn't open that file.", translator()),
                          user_error_text(plain, "Couldn't open that file.", translator()))
                    << where;
                EXPECT_EQ(error_text(tagged), error_text(plain)) << where;
            }
        }
    }
    // Outside English the too-large sentence is still translated from its own words.
    InLanguage in("de");
    EXPECT_EQ(plain_chain(Error("That file is too large (50 MB).").with_kind(ErrorKind::too_large),
                          translator()),
              "Diese Datei ist zu groß (50 MB).");
}

// A value of ours in a sentence's hole is translated with the sentence; one word could be the
// user's own name and is left as it is.
TEST(Translate, ACauseOfOursInAHoleIsTranslatedToo) {
    InLanguage in("ja");
    const std::string message =
        "Claude Code will read its replies and tell you when it needs you. The speak tool couldn't "
        "be "
        "added (claude command not found); see Other apps to add it by hand.";
    const std::string shown = translate(message);
    EXPECT_EQ(shown.find("claude command not found"), std::string::npos) << shown;
    EXPECT_NE(shown.find(translate("claude command not found")), std::string::npos) << shown;
    EXPECT_NE(translate("claude took longer than 30 seconds"),
              "claude took longer than 30 seconds");
    const std::string named =
        translate("No file manager could show it. The audiobook is in Documents.");
    EXPECT_NE(named.find("Documents"), std::string::npos) << named;
}

// What the user reads of a failure, line by line: our sentences translated, the cause a kind
// names as its plain sentence, the program's notes under a cause left out, the general sentence
// leading where nothing of ours does. Given again, the lines stay as they are.
TEST(PageError, LinesOfOursWithThePlainSentenceOfTheCause) {
    struct Row {
        Error error;
        std::string_view general;
        std::vector<std::string> en;
        ErrorKind kind;
    };
    const std::vector<Row> rows = {
        {errno_error(ENOSPC).context("write /x/.a.wav.part").context("Couldn't save /x/a.wav"),
         "",
         {"Couldn't save /x/a.wav", "The disk is full."},
         ErrorKind::disk_full},
        {errno_error(EROFS).context("Couldn't save /media/card/a.wav"),
         "",
         {"Couldn't save /media/card/a.wav", "That disk or folder is read-only."},
         ErrorKind::read_only},
        {errno_error(ENOENT).context("Couldn't save /x/gone/a.wav"),
         "",
         {"Couldn't save /x/gone/a.wav", "The file or folder isn't there."},
         ErrorKind::missing},
        {errno_error(EACCES),
         "Something went wrong.",
         {"Something went wrong.", "You don't have permission to use that file or folder."},
         ErrorKind::no_permission},
        // Without a kind every message stays, ours or not: a cause of ": " is not cut in two.
        {Error("bad header: version 3").context("Couldn't read that file"),
         "Something went wrong.",
         {"Couldn't read that file", "bad header: version 3"},
         ErrorKind::none},
        {Error("bad history id"),
         "Something went wrong.",
         {"Something went wrong.", "bad history id"},
         ErrorKind::none},
        // A sentence of ours that no table holds yet leads as it is.
        {Error("That audiobook isn't ready yet."),
         "Something went wrong.",
         {"That audiobook isn't ready yet."},
         ErrorKind::none},
        // A kind that names no cause explains nothing and travels with the lines.
        {Error("That file is too large (50 MB).").with_kind(ErrorKind::too_large),
         "",
         {"That file is too large (50 MB)."},
         ErrorKind::too_large},
        // A file name with ": " is one line.
        {errno_error(ENOSPC).context("Couldn't save /x/Part 1: Intro.wav"),
         "",
         {"Couldn't save /x/Part 1: Intro.wav", "The disk is full."},
         ErrorKind::disk_full},
    };
    for (const Row& row : rows) {
        const Error page = page_error(row.error, translator(), row.general);
        EXPECT_EQ(page.messages(), row.en) << row.error.chain();
        EXPECT_EQ(page.kind(), row.kind) << row.error.chain();
        EXPECT_EQ(page_error(page, translator(), row.general), page) << row.error.chain();
        for (std::string_view lang : {"fr", "ja"}) {
            InLanguage in(lang);
            const Error shown = page_error(row.error, translator(), row.general);
            const std::string where = std::string(lang) + ": " + row.error.chain();
            ASSERT_EQ(shown.messages().size(), row.en.size()) << where;
            for (std::size_t i = 0; i < row.en.size(); ++i) {
                // The lines of ours are in the language; the system's words stay as they were.
                const bool mine = is_ui_text(row.en[i]);
                EXPECT_EQ(shown.messages()[i], mine ? translate(row.en[i]) : row.en[i]) << where;
                if (mine) {
                    EXPECT_NE(shown.messages()[i], row.en[i]) << where;
                }
            }
            EXPECT_EQ(page_error(shown, translator(), row.general), shown) << where;
        }
    }
}

// The lines of a notice or a stored failure are joined as each language punctuates them.
TEST(JoinLines, EachLanguagesOwnPunctuation) {
    struct Row {
        std::string_view lang;
        std::vector<std::string> lines;
        std::string joined;
    };
    const Row rows[] = {
        {"en",
         {"Couldn't finish the audiobook", "The disk is full."},
         "Couldn't finish the audiobook: The disk is full."},
        {"en",
         {"This file looks damaged.", "Not a zip archive"},
         "This file looks damaged. Not a zip archive"},
        {"de", {"A", "b"}, "A: b"},
        {"fr",
         {"Impossible de terminer le livre audio", "Le disque est plein."},
         "Impossible de terminer le livre audio : Le disque est plein."},
        {"ja",
         {"\u30aa\u30fc\u30c7\u30a3\u30aa", "\u30c7\u30a3\u30b9\u30af\u3002"},
         "\u30aa\u30fc\u30c7\u30a3\u30aa\uff1a\u30c7\u30a3\u30b9\u30af\u3002"},
        {"ja", {"\u5b8c\u4e86\u3002", "\u6b21"}, "\u5b8c\u4e86\u3002\u6b21"},
        {"en", {"", "only"}, "only"},
        {"en", {}, ""},
    };
    for (const Row& row : rows) {
        InLanguage in(row.lang);
        EXPECT_EQ(join_lines(row.lines), row.joined) << row.lang;
    }
    const std::pair<std::string_view, std::string> sentences[] = {
        {"en", "Audiobook ready. Moby Dick"},
        {"fr", "Audiobook ready. Moby Dick"},
        {"ja", "Audiobook ready\u3002Moby Dick"},
    };
    for (const auto& [lang, joined] : sentences) {
        InLanguage in(lang);
        EXPECT_EQ(join_sentences("Audiobook ready", "Moby Dick"), joined) << lang;
        // A title that ends as a sentence keeps its own mark.
        EXPECT_EQ(join_sentences("Done.", "x"), lang == "ja" ? "Done.x" : "Done. x") << lang;
    }
}

// A failed command reaches the page as a record of its lines and kind, which the page shows as
// they are: nothing of it needs cutting apart.
TEST(FailureRecord, TheLinesAndTheKindOfTheError) {
    const Error full =
        errno_error(ENOSPC).context("write /x/.a.wav.part").context("Couldn't save /x/a: b.wav");
    EXPECT_EQ(failure_record(full, translator()),
              R"({"message":"Couldn't save /x/a: b.wav","causes":["The disk is full."],)"
              R"("kind":"disk_full"})");
    // Nothing of ours: the general sentence leads, the words follow as a cause.
    EXPECT_EQ(failure_record(Error("Unknown format flac"), translator()),
              R"({"message":"Something went wrong.","causes":["Unknown format flac"],)"
              R"("kind":"none"})");
    EXPECT_EQ(failure_record(Error("Not recording."), translator()),
              R"({"message":"Not recording.","causes":[],"kind":"none"})");
    {
        InLanguage in("fr");
        const auto record = Json::parse(failure_record(full, translator()));
        EXPECT_EQ(record["message"], translate("Couldn't save /x/a: b.wav"));
        EXPECT_EQ(record["causes"], Json::array({translate("The disk is full.")}));
        EXPECT_EQ(record["kind"], "disk_full");
    }
    // Every kind by its own name.
    const std::pair<ErrorKind, std::string_view> names[] = {
        {ErrorKind::none, "none"},
        {ErrorKind::missing, "missing"},
        {ErrorKind::no_permission, "no_permission"},
        {ErrorKind::read_only, "read_only"},
        {ErrorKind::disk_full, "disk_full"},
        {ErrorKind::not_regular, "not_regular"},
        {ErrorKind::damaged_archive, "damaged_archive"},
        {ErrorKind::no_program, "no_program"},
        {ErrorKind::not_audio, "not_audio"},
        {ErrorKind::too_large, "too_large"},
        {ErrorKind::unreadable_pdf, "unreadable_pdf"},
        {ErrorKind::no_space, "no_space"},
        {ErrorKind::download_failed, "download_failed"},
        {ErrorKind::download_damaged, "download_damaged"},
        {ErrorKind::save_failed, "save_failed"},
        {ErrorKind::cancelled, "cancelled"},
        {ErrorKind::foreign_link, "foreign_link"},
    };
    for (const auto& [kind, name] : names) {
        EXPECT_EQ(kind_name(kind), name);
        const auto record =
            Json::parse(failure_record(Error("Not recording.").with_kind(kind), translator()));
        EXPECT_EQ(record["kind"], name);
    }
}

}  // namespace
}  // namespace quenlo::i18n
