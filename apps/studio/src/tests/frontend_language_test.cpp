// The front end in one language at a time, in the real studio window under WebKitWebDriver: every
// text drawn on every screen (lists, status line, notices and lines drawn before a switch) is in
// the chosen language, and errors reach the user as a sentence of ours with the causes below it.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <set>

#include "apps/studio/src/state/i18n.h"
#include "apps/studio/src/tests/seeded_lists.h"
#include "apps/studio/src/tests/window_support.h"
#include "platform/system/tests/small_disk.h"

namespace quenlo::testing_window {
namespace {

namespace fs = std::filesystem;

// The program the tests start shares the test's own mount namespace, entered before any thread or
// program starts, so that the small disks mounted in a test are its disks too.
const std::optional<std::string> kPrivateMounts = enter_private_mounts();

// Every text a person sees: the visible text nodes and the placeholder, title and aria-label of
// visible elements (options count when their list is visible). Names and the user's own data are
// left out: voice, document, agent and language names, what was read, paths and numbers.
constexpr const char* kSeenTexts = R"(
    const S = window.Quenlo.state, names = new Set(Object.values(window.Quenlo.LANG_NAMES));
    for (const v of S.voices) names.add(v.name);
    for (const d of S.docs) { names.add(d.title); if (d.author) names.add(d.author); }
    if (S.doc) for (const c of S.doc.doc.chapters || []) if (c.title) names.add(c.title);
    for (const h of S.history) for (const x of [h.text, h.label, h.voice_name, h.file_name]) if (x) names.add(x);
    for (const j of S.jobs.values()) names.add(j.title);
    for (const a of document.querySelectorAll('#agents li strong')) names.add(a.textContent);
    const userData = '.brand, #version, #speed-value, #mic-secs, #ab-folder, #d-url, #d-key, #d-mcp,' +
      ' #d-say:not([data-i18n]), #doc-title, .snippet, .small-print .mono, textarea, input';
    const shown = (e) => {
      if (!e || e.closest('[hidden]') || e.closest('script, style')) return false;
      const box = e.closest('select') || e;
      return box.getClientRects().length > 0;
    };
    const out = new Set();
    const keep = (text) => { text = text.trim(); if (text.length > 3 && !names.has(text)) out.add(text); };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const e = n.parentElement;
      if (shown(e) && !e.closest(userData)) keep(n.textContent);
    }
    for (const e of document.querySelectorAll('[placeholder], [title], [aria-label]'))
      if (shown(e)) for (const a of ['placeholder', 'title', 'aria-label']) if (e.getAttribute(a)) keep(e.getAttribute(a));
    return Array.from(out);
)";

// `lines(e)`: the lines of text the element shows, told apart by where they are drawn.
constexpr const char* kLines = R"(
    const lines = (e) => {
      const rows = [];
      const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const range = document.createRange();
        range.selectNodeContents(n);
        const top = Math.round(range.getBoundingClientRect().top);
        const row = rows.find((r) => Math.abs(r.top - top) < 3);
        if (row) row.text += n.textContent; else rows.push({top, text: n.textContent});
      }
      return rows.sort((a, b) => a.top - b.top).map((r) => r.text.trim());
    };
)";

class Languages : public WindowTest {
  protected:
    void choose_language(const std::string& code) {
        WindowTest::choose_language(code);
        // The program's own answer to the switch (and the status asked again) has come back.
        ASSERT_TRUE(eventually(
            [&] {
                return run("return window.__QUENLO__.invoke('get_info', {}).then((i) => "
                           "i.ui_lang);") == code;
            },
            60s))
            << code;
    }
    // The lines of each error notice shown.
    std::vector<std::vector<std::string>> error_lines() {
        auto v = run(
            std::string(kLines) +
            "return Array.from(document.querySelectorAll('.toast.error .toast-text')).map(lines);");
        return v.is_array() ? v.get<std::vector<std::vector<std::string>>>()
                            : decltype(error_lines()){};
    }
};

// The screens are filled first (a document in the library, an audio file in History, the
// connection details open, a notice on screen), walked in English, and then walked in each other
// language in turn: no text seen in English and none of an earlier language's tables may remain,
// unless the language says it the same way.
TEST_F(Languages, EveryScreenInEveryLanguageShowsOnlyThatLanguage) {
    const fs::path notes = home_ / "notes.txt";
    std::ofstream(notes) << "The lighthouse keeper wrote a short note every evening.\n";
    start({{"QUENLO_TEST_DOCUMENT", notes.string()}});
    wait_engine();

    ASSERT_TRUE(type("#text", "A line made into an audio file."));
    ASSERT_TRUE(click("#generate"));
    ASSERT_TRUE(eventually(
        [&] {
            return run("return document.getElementById('gen-progress').hidden && "
                       "document.getElementById('gen-text').textContent.startsWith('Done');") ==
                   true;
        },
        90s))
        << run("return document.getElementById('gen-text').textContent;");
    ASSERT_TRUE(click("#open-doc"));
    ASSERT_TRUE(eventually(
        [&] { return run("return !document.getElementById('doc-bar').hidden;") == true; }));
    ASSERT_TRUE(click("button[data-screen='agents']"));
    ASSERT_TRUE(click("#details-load"));
    ASSERT_TRUE(eventually(
        [&] { return run("return !document.getElementById('details').hidden;") == true; }));

    auto walk = [&](const std::string& lang) {
        // A notice drawn in the language before this one.
        EXPECT_TRUE(click("button[data-screen='voices']"));
        EXPECT_TRUE(click("#create-voice"));
        choose_language(lang);
        std::map<std::string, std::vector<std::string>> seen;
        for (const char* screen : kScreens) {
            EXPECT_TRUE(click(std::string("button[data-screen='") + screen + "']")) << screen;
            // A list is drawn again after its screen was chosen.
            std::this_thread::sleep_for(300ms);
            seen[screen] = run(kSeenTexts).get<std::vector<std::string>>();
        }
        return seen;
    };
    std::set<std::string> english;
    for (const auto& [screen, texts] : walk("en")) english.insert(texts.begin(), texts.end());
    // The walk in English saw the program's lines as well as the page's.
    for (const char* line : {"Ready", "Warm and clear, for everyday reading.", "0 % read"})
        EXPECT_TRUE(english.contains(line)) << line;

    for (const char* lang : kLanguages) {
        if (std::string(lang) == "en") continue;
        for (const auto& [screen, texts] : walk(lang)) {
            auto left = run(R"(
                const I = window.QuenloI18n, lang = args[0], mine = new Set(Object.values(I.table(lang)));
                const other = new Set(args[2]);
                for (const code of I.all) {
                  const table = code === lang ? null : I.table(code);
                  if (table) for (const v of Object.values(table)) if (!v.includes('{')) other.add(v);
                }
                return args[1].filter((text) => !mine.has(text) && other.has(text));
            )",
                            Json::array({lang, texts, Json(english)}));
            EXPECT_EQ(left, Json::array()) << lang << " " << screen;
        }
    }
}

// Errors as the user reads them: a damaged EPUB shows the reader's sentence with the cause on a
// line of its own, in English and in Japanese; words of the system never stand alone; a failed
// engine start leads with the page's sentence.
TEST_F(Languages, ErrorsLeadWithASentenceAndPutEachCauseOnItsOwnLine) {
    const fs::path broken = home_ / "broken.epub";
    std::ofstream(broken) << "this is not an archive";
    start({{"QUENLO_TEST_DOCUMENT", broken.string()}});

    const std::pair<const char*, const char*> damaged[] = {
        {"en", "This .epub file looks damaged."},
        {"ja",
         "\u3053\u306e .epub "
         "\u30d5\u30a1\u30a4\u30eb\u306f\u7834\u640d\u3057\u3066\u3044\u308b\u3088\u3046\u3067"
         "\u3059\u3002"},
    };
    for (const auto& [lang, sentence] : damaged) {
        choose_language(lang);
        run("document.querySelectorAll('.toast').forEach((t) => t.remove());");
        ASSERT_TRUE(click("button[data-screen='read']"));
        ASSERT_TRUE(click("#open-doc"));
        std::vector<std::vector<std::string>> lines;
        ASSERT_TRUE(eventually([&] { return !(lines = error_lines()).empty(); })) << lang;
        ASSERT_GE(lines[0].size(), 2u) << lang << " " << Json(lines);
        EXPECT_EQ(lines[0][0], sentence) << lang;
        for (const auto& line : lines[0]) {
            EXPECT_FALSE(line.starts_with(":") || line.find(".:") != std::string::npos) << line;
            EXPECT_FALSE(line.empty()) << Json(lines);
        }
    }

    // The page shows the program's failure record as it is, its message and then each cause on a
    // line of its own, none cut apart at ": " (a file name may hold one); a text as one line; an
    // exception of the page's own code under the page's own sentence.
    struct Case {
        const char* value;               // a page expression
        std::vector<std::string> lines;  // "*" stands for the page's own leading sentence
    };
    const std::vector<Case> cases = {
        {"{message: 'This .epub file looks damaged.', causes: ['Not a zip archive'], kind: 'none'}",
         {"This .epub file looks damaged.", "Not a zip archive"}},
        {"{message: 'Couldn\\'t save /home/u/Part 1: Intro.wav', causes: ['The disk is full.'], "
         "kind: 'disk_full'}",
         {"Couldn't save /home/u/Part 1: Intro.wav", "The disk is full."}},
        {"{message: 'Something went wrong.', causes: ['start xdg-open: exit 3', 'b: c'], kind: "
         "'none'}",
         {"Something went wrong.", "start xdg-open: exit 3", "b: c"}},
        {"{message: 'Not recording.', causes: [], kind: 'none'}", {"Not recording."}},
        {"'That shortcut is already used for something else.'",
         {"That shortcut is already used for something else."}},
        {"new TypeError('GetElementType is not implemented')",
         {"*", "GetElementType is not implemented"}},
    };
    const auto lead = run("return window.QuenloI18n.t('errorLead');").get<std::string>();
    for (const auto& c : cases) {
        std::vector<std::string> want = c.lines;
        if (want.front() == "*") want.front() = lead;
        EXPECT_EQ(run(std::string("return window.Quenlo.errorLines(") + c.value + ");"), Json(want))
            << c.value;
        // And so the notice draws them, a line each.
        run("document.querySelectorAll('.toast').forEach((t) => t.remove());"
            "window.Quenlo.showError(" +
            std::string(c.value) + ");");
        const auto shown = error_lines();
        ASSERT_EQ(shown.size(), 1u) << c.value;
        EXPECT_EQ(shown[0], want) << c.value;
    }

    // A failed engine start, as the program reports it (after the real start has ended).
    wait_engine();
    Json failed = {{"state", "error"},
                   {"message", "failed to load model: GetElementType is not implemented"},
                   {"done", 0},
                   {"total", 0},
                   {"code", ""}};
    run("window.__QUENLO_EVENTS__(args[0]);",
        Json::array({Json::array({Json::array({"status", failed.dump()})}).dump()}));
    EXPECT_EQ(run(std::string(kLines) + "return lines(document.getElementById('status-text'));"),
              Json::array({run("return window.QuenloI18n.t('status_error');"), failed["message"]}));
}

// The common causes of a failed open read as a plain sentence of the interface language, on the
// line under the page's or the program's own sentence; the system's words do not show.
TEST_F(Languages, CommonCausesOfAFailureAreSaidInTheInterfaceLanguage) {
    const fs::path broken = home_ / "broken.epub";
    std::ofstream(broken) << "this is not an archive";
    fs::create_directories(home_ / "folder.txt");
    start();
    struct Case {
        fs::path path;
        const char* en;
        const char* ja;
    };
    const Case cases[] = {
        {home_ / "gone.txt", "The file or folder isn't there.",
         "\u30d5\u30a1\u30a4\u30eb\u307e\u305f\u306f\u30d5\u30a9\u30eb\u30c0\u30fc\u304c\u898b"
         "\u3064\u304b\u308a\u307e\u305b\u3093\u3002"},
        {home_ / "folder.txt", "That is a folder or a device, not a file.",
         "\u3053\u308c\u306f\u30d5\u30a1\u30a4\u30eb\u3067\u306f\u306a\u304f\u3001\u30d5\u30a9"
         "\u30eb\u30c0\u30fc\u307e\u305f\u306f\u30c7\u30d0\u30a4\u30b9\u3067\u3059\u3002"},
        {"/dev/null", "That is a folder or a device, not a file.",
         "\u3053\u308c\u306f\u30d5\u30a1\u30a4\u30eb\u3067\u306f\u306a\u304f\u3001\u30d5\u30a9"
         "\u30eb\u30c0\u30fc\u307e\u305f\u306f\u30c7\u30d0\u30a4\u30b9\u3067\u3059\u3002"},
        {broken, "The file is damaged or isn't the kind of file its name says.",
         "\u30d5\u30a1\u30a4\u30eb\u304c\u7834\u640d\u3057\u3066\u3044\u308b\u304b\u3001\u540d"
         "\u524d\u304c\u793a\u3059\u7a2e\u985e\u306e\u30d5\u30a1\u30a4\u30eb\u3067\u306f\u3042"
         "\u308a\u307e\u305b\u3093\u3002"},
    };
    for (const char* lang : {"en", "ja"}) {
        choose_language(lang);
        ASSERT_TRUE(click("button[data-screen='read']"));
        for (const auto& c : cases) {
            run("document.querySelectorAll('.toast').forEach((t) => t.remove());");
            // The page's own call, as the Open button makes it, with the file already chosen.
            run("try { await window.Quenlo.call('open_document', {path: args[0]}); } catch (e) {}",
                Json::array({c.path.string()}));
            std::vector<std::vector<std::string>> lines;
            ASSERT_TRUE(eventually([&] { return !(lines = error_lines()).empty(); }))
                << lang << " " << c.path;
            EXPECT_EQ(lines[0].back(), std::string(lang) == "en" ? c.en : c.ja)
                << lang << " " << Json(lines);
            for (const auto& line : lines[0])
                for (const char* words :
                     {"os error", "No such file", "Not a zip", "not a regular", "Is a directory"})
                    EXPECT_EQ(line.find(words), std::string::npos) << lang << ": " << line;
        }
    }
}

// Figures on the page in the interface language's form: its decimal mark and thousands, the
// singular after one, its own list punctuation, and a clip under a second not called "0:00"; a
// text drawn before a change of language is drawn again in the new language's form.
TEST_F(Languages, FiguresAreWrittenInTheInterfaceLanguagesForm) {
    // One history entry, so that the usage line counts one item.
    const fs::path data = home_ / "data" / "app.quenlo.studio";
    seeded::write_entry(data, seeded::read_entry(0, "One thing said.", 1.0f));
    start();
    const auto gen_done = [&](double audio_secs, double elapsed_secs) {
        const Json done = {{"history_id", nullptr},
                           {"audio_secs", audio_secs},
                           {"elapsed_secs", elapsed_secs},
                           {"cancelled", false},
                           {"error", nullptr}};
        run("window.__QUENLO_EVENTS__(args[0]);",
            Json::array({Json::array({Json::array({"gen-done", done.dump()})}).dump()}));
        return run("return document.getElementById('gen-text').textContent;");
    };

    choose_language("en");
    ASSERT_TRUE(click("button[data-screen='read']"));
    EXPECT_EQ(gen_done(0.48, 0.5), "Done: 0.5 s of audio in 0.5 s. You find it in History.");
    // Drawn again in French when the language changes.
    choose_language("fr");
    ASSERT_TRUE(click("button[data-screen='read']"));
    EXPECT_EQ(run("return document.getElementById('gen-text').textContent;"),
              "Termin\u00e9 : 0,5 s d\u2019audio en 0,5 s. Vous le trouverez dans "
              "l\u2019historique.");
    EXPECT_EQ(gen_done(1.2, 0.5),
              "Termin\u00e9 : 0:01 d\u2019audio en 0,5 s. Vous le trouverez dans "
              "l\u2019historique.");
    ASSERT_TRUE(click("button[data-screen='history']"));
    Json usage;
    EXPECT_TRUE(eventually([&] {
        usage = run("return document.getElementById('history-usage').textContent;");
        return usage == "1 \u00e9l\u00e9ment, 0,0 Mo";
    })) << usage;

    // A list in Japanese is joined with the ideographic comma.
    choose_language("ja");
    ASSERT_TRUE(click("button[data-screen='agents']"));
    const auto linked =
        run("const Q = window.Quenlo;"
            "Q.state.info.claude = {replies: true, alerts: true, tool: false};"
            "Q.screens.agents.relabel();"
            "return document.querySelector(\"#agents li[data-agent='claude'] "
            ".link-state\").textContent;");
    EXPECT_EQ(linked, "\u63a5\u7d9a\u6e08\u307f\uff1a\u56de\u7b54\u3001\u901a\u77e5");
}

// History's Save as onto a folder that is not there, a read-only disk and a full one: the notice
// names the user's file and then the cause as a plain sentence of the interface language, each on
// a line of its own, with nothing of the system's words.
TEST_F(Languages, SavingFromHistoryWhereItCannotGoSaysWhyInTheInterfaceLanguage) {
    // One history entry with its audio file, written in the store's own format.
    const fs::path data = home_ / "data" / "app.quenlo.studio";
    Entry entry = seeded::read_entry(0, "A note kept with its audio.", 1.0f);
    entry.source = "file";
    entry.file_name = "note.wav";
    const fs::path dir = seeded::write_entry(data, entry);
    // Larger than the small disk below, whatever is in it.
    std::ofstream(dir / "note.wav", std::ios::binary) << "RIFF" << std::string(256 * 1024, '\0');
    const fs::path box = home_ / "saves" / "box";
    fs::create_directories(box.parent_path());
    start({{"QUENLO_TEST_SAVE_DIR", box.string()}});

    enum class Place { missing, read_only, full };
    struct Case {
        Place place;
        const char* cause;
    };
    const Case cases[] = {
        {Place::missing, "The file or folder isn't there."},
        {Place::read_only, "That disk or folder is read-only."},
        {Place::full, "The disk is full."},
    };
    const std::string target = (box / "note.wav").string();
    for (const char* lang : {"fr", "ja"}) {
        choose_language(lang);
        ASSERT_TRUE(click("button[data-screen='history']"));
        ASSERT_TRUE(eventually([&] {
            return run("return !!document.querySelector(\"#history li "
                       "button[data-format='audio']\");") == true;
        }));
        for (const Case& c : cases) {
            const std::string where = std::string(lang) + " " + c.cause;
            std::optional<SmallDiskUnmount> unmount;
            std::error_code gone;
            if (c.place == Place::missing) fs::remove_all(box, gone);
            if (c.place != Place::missing) {
                if (kPrivateMounts) {
                    std::cout << "skipped (" << *kPrivateMounts << "): " << where << "\n";
                    continue;
                }
                if (auto why = mount_small_disk(box, 64 * 1024)) {
                    std::cout << "skipped (" << *why << "): " << where << "\n";
                    continue;
                }
                unmount.emplace(box);
                if (c.place == Place::read_only) {
                    if (auto why = remount_read_only(box)) FAIL() << where << ": " << *why;
                }
            }
            run("document.querySelectorAll('.toast').forEach((t) => t.remove());");
            ASSERT_TRUE(click("#history li button[data-format='audio']")) << where;
            std::vector<std::vector<std::string>> lines;
            ASSERT_TRUE(eventually([&] { return !(lines = error_lines()).empty(); }, 60s)) << where;
            i18n::set_language(lang);
            const std::vector<std::string> want = {i18n::translate("Couldn't save " + target),
                                                   i18n::translate(c.cause)};
            i18n::set_language("en");
            EXPECT_EQ(lines[0], want) << where;
            EXPECT_NE(want[1], c.cause) << where;
            for (const auto& line : lines[0])
                for (const char* words : {"os error", "No such file", "Read-only", "No space"})
                    EXPECT_EQ(line.find(words), std::string::npos) << where << ": " << line;
            // The page was handed the failure's kind as well.
            const auto record =
                run("try { await window.__QUENLO__.invoke('save_history', {id: args[0], format: "
                    "'audio'}); return null; } catch (e) { return e; }",
                    Json::array({entry.id}));
            EXPECT_EQ(record["message"], want[0]) << where;
            EXPECT_EQ(record["causes"], Json(std::vector<std::string>{want[1]})) << where;
            const char* kind = c.place == Place::missing     ? "missing"
                               : c.place == Place::read_only ? "read_only"
                                                             : "disk_full";
            EXPECT_EQ(record["kind"], kind) << where;
            EXPECT_FALSE(fs::exists(box / "note.wav")) << where;
        }
    }
}

// Every sentence the Agents screen shows after Claude Code's Connect is in the interface language
// and sends the user to a panel the screen has, by the name its heading shows.
TEST_F(Languages, ClaudeCodesConnectMessageNamesAPanelOfTheScreenInTheInterfaceLanguage) {
    fs::create_directories(home_ / ".claude");
    // No `claude` command on the way, so the speak tool cannot be added.
    start({{"PATH", "/usr/bin:/bin"}});
    const std::pair<const char*, const char*> said[] = {
        {"en", "claude command not found"},
        {"ja", "claude \u30b3\u30de\u30f3\u30c9\u304c\u898b\u3064\u304b\u308a\u307e\u305b\u3093"},
    };
    for (const auto& [lang, cause] : said) {
        choose_language(lang);
        ASSERT_TRUE(click("button[data-screen='agents']"));
        run("document.querySelectorAll('.toast').forEach((t) => t.remove());");
        const auto row = "#agents li[data-agent='claude'] button";
        // Connected from an earlier round: removed first.
        if (run("return document.querySelector(\"#agents "
                "li[data-agent='claude']\").dataset.linked;") == "true") {
            ASSERT_TRUE(click(row));
            ASSERT_TRUE(eventually(
                [&] {
                    return run("return document.querySelector(\"#agents "
                               "li[data-agent='claude']\").dataset.linked;") == "false";
                },
                60s));
            run("document.querySelectorAll('.toast').forEach((t) => t.remove());");
        }
        ASSERT_TRUE(click(row));
        Json toast;
        ASSERT_TRUE(eventually(
            [&] {
                toast =
                    run("const t = document.querySelector('.toast .toast-text'); return t && "
                        "t.textContent;");
                return toast.is_string();
            },
            60s))
            << lang;
        const std::string text = toast.get<std::string>();
        EXPECT_NE(text.find(cause), std::string::npos) << text;
        if (std::string(lang) != "en") {
            EXPECT_EQ(text.find("claude command not found"), std::string::npos) << text;
        }
        // The panel it names is one whose heading the screen shows.
        const auto legends =
            run("return Array.from(document.querySelectorAll('#screen-agents legend')).map((l) => "
                "l.textContent);");
        bool named = false;
        for (const auto& legend : legends)
            if (text.find(legend.get<std::string>()) != std::string::npos) named = true;
        EXPECT_TRUE(named) << text << " " << legends;
    }
}

}  // namespace
}  // namespace quenlo::testing_window
