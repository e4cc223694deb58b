// The packaged front end in the real studio window, driven through WebKitWebDriver as a person
// would: tabs, controls, the answers and refusals of commands, the program's events, the eight
// interface languages, the content-security policy and the badge page.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>

#include "apps/studio/src/tests/seeded_lists.h"
#include "apps/studio/src/tests/window_support.h"
#include "docread/tests/book_fixtures.h"

namespace quenlo::testing_window {
namespace {

namespace fs = std::filesystem;

std::string base64_decode(const std::string& in) {
    std::string out;
    int bits = 0, value = 0;
    for (char c : in) {
        int d = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+'             ? 62
                : c == '/'             ? 63
                                       : -1;
        if (d < 0) continue;
        value = (value << 6) | d;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xff));
        }
    }
    return out;
}

// An EPUB of two chapters, each a heading `titles[i]` over one paragraph `texts[i]`; `metadata`
// is the package's metadata.
void write_two_chapter_epub(const fs::path& file, const std::string& metadata,
                            const char* const (&titles)[2], const char* const (&texts)[2]) {
    testing_fixtures::EpubParts parts;
    std::string manifest, spine;
    for (int i = 0; i < 2; ++i) {
        const std::string id = "c" + std::to_string(i), name = id + ".xhtml";
        manifest +=
            "<item id='" + id + "' href='" + name + "' media-type='application/xhtml+xml'/>";
        spine += "<itemref idref='" + id + "'/>";
        parts.files.emplace_back(
            "OEBPS/" + name,
            testing_fixtures::xhtml_document(
                std::string("<h1>") + titles[i] + "</h1><p>" + texts[i] + "</p>", titles[i]));
    }
    parts.package = testing_fixtures::opf_document(metadata, manifest, spine);
    testing_fixtures::write_epub(file, parts);
}

class FrontEnd : public WindowTest {
  protected:
    void SetUp() override { start(); }
    void screenshot(const fs::path& file) {
        auto answer = Json::parse(http("GET", session_->url("/screenshot")).body, nullptr, false);
        ASSERT_TRUE(answer.is_object() && answer["value"].is_string()) << file;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << base64_decode(answer["value"].get<std::string>());
    }
};

TEST_F(FrontEnd, EveryTabShowsItsScreenWithLabelledControls) {
    for (const char* screen : kScreens) {
        ASSERT_TRUE(click(std::string("button[data-screen='") + screen + "']")) << screen;
        auto seen = run(R"(
            const shown = Array.from(document.querySelectorAll('main > section')).filter((s) => !s.hidden).map((s) => s.id);
            const current = Array.from(document.querySelectorAll('#tabs [aria-current=page]')).map((b) => b.dataset.screen);
            const section = document.querySelector('main > section:not([hidden])');
            const unnamed = [];
            for (const c of section.querySelectorAll('button, input, select, textarea')) {
              if (c.closest('[hidden]')) continue;
              const name = c.getAttribute('aria-label') || (c.labels && c.labels.length && c.labels[0].textContent.trim()) ||
                           (c.tagName === 'BUTTON' && c.textContent.trim());
              if (!name) unnamed.push(c.outerHTML.slice(0, 80));
            }
            return {shown, current, unnamed};
        )");
        EXPECT_EQ(seen["shown"], Json::array({std::string("screen-") + screen})) << seen;
        EXPECT_EQ(seen["current"], Json::array({screen})) << seen;
        EXPECT_EQ(seen["unnamed"], Json::array()) << screen;
    }
    // The arrow keys move between the tabs.
    ASSERT_TRUE(click("button[data-screen='read']"));
    Json keys = {
        {"actions",
         Json::array({{{"type", "key"},
                       {"id", "k"},
                       {"actions", Json::array({{{"type", "keyDown"}, {"value", "\uE014"}},
                                                {{"type", "keyUp"}, {"value", "\uE014"}}})}}})}};
    http("POST", session_->url("/actions"), keys.dump());
    EXPECT_EQ(run("return document.body.dataset.screen;"), "library");

    // At the smallest window size nothing runs off the side.
    http("POST", session_->url("/window/rect"), R"({"width": 420, "height": 520})");
    ASSERT_TRUE(eventually([&] { return run("return window.innerWidth <= 430;") == true; }, 60s))
        << run("return window.innerWidth;");
    for (const char* screen : kScreens) {
        ASSERT_TRUE(click(std::string("button[data-screen='") + screen + "']")) << screen;
        auto wide = run("return document.documentElement.scrollWidth - window.innerWidth;");
        EXPECT_LE(wide.get<int>(), 0) << screen << " is wider than the window";
    }
}

TEST_F(FrontEnd, CommandAnswersAndRefusalsShowOnThePage) {
    // The status line shows what get_status answers, and follows the "status" events of the
    // engine start until the engine is ready.
    ASSERT_TRUE(eventually(
        [&] {
            auto s = direct("get_status");
            return s["ok"]["state"] == "ready" &&
                   run("return document.getElementById('status').dataset.state;") == "ready";
        },
        60s))
        << run("return document.getElementById('status').textContent;");
    auto status = direct("get_status")["ok"];
    EXPECT_EQ(run("return document.getElementById('status-text').textContent;"), status["message"]);
    EXPECT_EQ(run("return document.getElementById('retry-download').hidden;"), true);
    // The page says the program's state in its own language.
    choose_language("de");
    EXPECT_EQ(run("return document.getElementById('status-text').textContent;"),
              run("return window.QuenloI18n.table('de').status_ready;"));

    // A key without a modifier is refused beside the field at once, in the page's language, and
    // Save waits for another; the program refuses it as well.
    ASSERT_TRUE(click("button[data-screen='settings']"));
    ASSERT_TRUE(type("#sc-read", "R"));
    const auto field_error =
        "return document.querySelector(\"li[data-action='read'] .field-error\").textContent;";
    EXPECT_TRUE(eventually(
        [&] {
            return run(field_error) ==
                   run("return window.QuenloI18n.table('de').shortcutNeedsModifier;");
        },
        60s))
        << run(field_error);
    EXPECT_EQ(run("return document.querySelector(\"li[data-action='read'] button\").disabled;"),
              true);
    auto refused = direct("set_shortcut", {{"action", "read"}, {"accel", "R"}});
    ASSERT_TRUE(refused.contains("error")) << refused;

    // A command that fails shows its text as an error; the screen stays usable.
    ASSERT_TRUE(click("button[data-screen='history']"));
    ASSERT_TRUE(click("#keep-save"));
    auto keep = direct(
        "set_history_keep",
        {{"keep", {{"keep_all", false}, {"max_items", 100}, {"max_mb", 300}, {"max_days", 0}}}});
    if (keep.contains("error")) {
        // The notice shows the failure record's lines, one after the other.
        const Json lines =
            run("return window.Quenlo.errorLines(args[0]).join('');", Json::array({keep["error"]}));
        ASSERT_TRUE(lines.is_string()) << lines;
        const std::string shown = lines.get<std::string>();
        EXPECT_TRUE(eventually(
            [&] {
                auto toasts = error_toasts();
                return std::find(toasts.begin(), toasts.end(), shown) != toasts.end();
            },
            60s))
            << keep;
    }
    ASSERT_TRUE(click("button[data-screen='voices']"));
    EXPECT_EQ(run("return document.body.dataset.screen;"), "voices");
    ASSERT_TRUE(click("#create-voice"));  // no consent chosen: the page says so itself
    auto mine = run("return window.QuenloI18n.t('consentNeeded');");
    EXPECT_TRUE(eventually(
        [&] {
            auto toasts = error_toasts();
            return std::find(toasts.begin(), toasts.end(), mine.get<std::string>()) != toasts.end();
        },
        60s));
    EXPECT_EQ(direct("get_status")["ok"]["state"], "ready");
}

TEST_F(FrontEnd, EventsHaveVisibleEffects) {
    struct Case {
        const char* event;
        Json payload;
        const char* screen;
        const char* probe;  // a page expression whose value shows the effect
        Json expected;
    };
    Json job = running_audiobook_job();
    job["title"] = "Moby <b>Dick</b>";
    job["chars_total"] = 20;
    job["chars_done"] = 10;
    const std::vector<Case> cases = {
        {"notice", "Saved. <img src=x> & more", "read",
         "Array.from(document.querySelectorAll('.toast.notice')).map((t) => "
         "t.firstChild.textContent + '|' + t.querySelectorAll('img').length)",
         Json::array({"Saved. <img src=x> & more|0"})},
        {"status",
         {{"state", "download-error"},
          {"message", "No room on the disk."},
          {"done", 0},
          {"total", 0},
          {"code", "no-space"}},
         "read",
         "[document.getElementById('status-text').textContent, "
         "document.getElementById('retry-download').hidden]",
         Json::array({"No room on the disk.", false})},
        {"status",
         {{"state", "downloading"},
          {"message", "Downloading"},
          {"done", 25},
          {"total", 100},
          {"code", ""}},
         "read",
         "[document.getElementById('status-progress').hidden, "
         "document.getElementById('status-progress').value]",
         Json::array({false, 25})},
        {"speaking", true, "read", "document.getElementById('speaking').hidden", false},
        {"speaking", false, "read", "document.getElementById('speaking').hidden", true},
        {"screen-text", "Text seen on the screen", "library",
         "[document.getElementById('text').value, document.body.dataset.screen]",
         Json::array({"Text seen on the screen", "read"})},
        {"ocr-progress",
         {{"page", 2}, {"pages", 5}},
         "read",
         "document.getElementById('ocr-progress').textContent.includes('2') && "
         "document.getElementById('ocr-progress').textContent.includes('5')",
         true},
        {"gen-progress",
         {{"done", 3}, {"total", 6}, {"audio_secs", 12.5}},
         "read",
         "[document.getElementById('gen-progress').value, "
         "document.getElementById('gen-progress').max, "
         "document.getElementById('cancel-generate').hidden]",
         Json::array({3, 6, false})},
        {"gen-done",
         {{"history_id", nullptr},
          {"audio_secs", 0},
          {"elapsed_secs", 1},
          {"cancelled", false},
          {"error", "The disk is full."}},
         "read",
         "[document.getElementById('gen-progress').hidden, "
         "Array.from(document.querySelectorAll('.toast.error')).some((t) => "
         "t.firstChild.textContent === 'The disk is full.')]",
         Json::array({true, true})},
        {"mic-level",
         {{"level", 0.5}, {"secs", 2.25}},
         "voices",
         "[document.getElementById('mic-level').value, "
         "document.getElementById('mic-secs').textContent]",
         Json::array({0.5, "2.3 s"})},
        {"audiobook", job, "audiobooks",
         "Array.from(document.querySelectorAll('#jobs li')).map((li) => li.dataset.state + '|' + "
         "li.querySelector('strong').textContent + '|' + li.querySelector('progress').value)",
         Json::array({"running|Moby <b>Dick</b>|10"})},
        {"language-pack",
         {{"lang", "fr"}, {"state", "downloading"}, {"done", 1}, {"total", 4}},
         "settings",
         "[document.getElementById('pack-progress').hidden, "
         "document.getElementById('pack-progress').textContent.includes('Français')]",
         Json::array({false, true})},
        {"update-status",
         {{"state", "available"},
          {"current", "1.2.0"},
          {"version", "1.3.0"},
          {"notes", nullptr},
          {"done", 0},
          {"total", 0},
          {"checked_at", 1},
          {"error", nullptr}},
         "settings",
         "[document.getElementById('update-prompt').hidden, "
         "document.getElementById('prompt-title').textContent.includes('1.3.0'), "
         "document.getElementById('install-update').hidden]",
         Json::array({false, true, false})},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(click(std::string("button[data-screen='") + c.screen + "']")) << c.event;
        // The shell hands events to the page through this entry: a JSON list of [name, payload
        // text].
        Json batch = Json::array({Json::array({c.event, c.payload.dump()})});
        run("window.__QUENLO_EVENTS__(args[0]);", Json::array({batch.dump()}));
        Json got;
        EXPECT_TRUE(eventually(
            [&] { return (got = run(std::string("return ") + c.probe + ";")) == c.expected; }, 60s))
            << c.event << " " << c.payload << ": " << got;
    }
}

TEST_F(FrontEnd, InterfaceLanguageSwitchesToJapaneseAndBack) {
    choose_language("ja");
    auto texts = run(R"(
        const ja = window.QuenloI18n.table('ja');
        return {nav: Array.from(document.querySelectorAll('#tabs button')).map((b) => b.textContent),
                want: ['navRead','navLibrary','navVoices','navAudiobooks','navHistory','navAgents','navSettings'].map((k) => ja[k]),
                picked: document.getElementById('ui-lang').value};
    )");
    EXPECT_EQ(texts["nav"], texts["want"]);
    EXPECT_EQ(texts["picked"], "ja");
    // A refusal of the program is shown; the page still speaks the chosen language.
    auto answer = direct("set_ui_language", {{"lang", "ja"}});
    if (answer.contains("ok")) {
        EXPECT_EQ(answer["ok"], "ja");
    }
    choose_language("en");
    EXPECT_EQ(
        run("return document.querySelector(\"#tabs button[data-screen='voices']\").textContent;"),
        "Voices");
}

// Every screen in every language: each marked text is that language's, no text of the English
// table is left where the language has its own, the policy reports nothing, and the English and
// Japanese screens are kept as pictures in the build folder.
TEST_F(FrontEnd, EveryScreenInEveryLanguageLeavesNoEnglishBehind) {
    run(R"(window.policyViolations = [];
           document.addEventListener('securitypolicyviolation', (e) => window.policyViolations.push(e.violatedDirective + ' ' + e.blockedURI));)");
    for (const char* lang : kLanguages) {
        choose_language(lang);
        for (const char* screen : kScreens) {
            ASSERT_TRUE(click(std::string("button[data-screen='") + screen + "']")) << screen;
            auto left = run(R"(
                const I = window.QuenloI18n, en = I.english, mine = I.table(args[0]);
                const english = new Map();
                for (const [k, v] of Object.entries(en)) if (mine[k] !== v && !/\{/.test(v)) english.set(v, k);
                const out = [];
                const visible = (e) => !e.closest('[hidden]') && e.getClientRects().length > 0;
                const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
                for (let n = walker.nextNode(); n; n = walker.nextNode()) {
                  const text = n.textContent.trim();
                  if (text && english.has(text) && visible(n.parentElement)) out.push(text);
                }
                for (const e of document.querySelectorAll('[placeholder], [aria-label]')) {
                  for (const a of ['placeholder', 'aria-label']) {
                    const v = e.getAttribute(a);
                    if (v && english.has(v) && visible(e)) out.push(a + ': ' + v);
                  }
                }
                for (const e of document.querySelectorAll('[data-i18n]')) {
                  if (e.textContent !== I.t(e.dataset.i18n)) out.push('stale ' + e.dataset.i18n);
                }
                const missing = Object.keys(en).filter((k) => !(k in mine));
                return {out, missing};
            )",
                            Json::array({lang}));
            EXPECT_EQ(left["out"], Json::array()) << lang << " " << screen;
            EXPECT_EQ(left["missing"], Json::array()) << lang;
            if (std::string(lang) == "en" || std::string(lang) == "ja") {
                screenshot(fs::path(QUENLO_SHOTS) / (std::string(screen) + "-" + lang + ".png"));
            }
        }
    }
    auto policy = run(R"(
        const scripts = Array.from(document.scripts).map((s) => s.getAttribute('src'));
        const inline = Array.from(document.scripts).filter((s) => !s.src).length;
        const handlers = [];
        for (const e of document.querySelectorAll('*'))
          for (const a of e.attributes) if (a.name.startsWith('on')) handlers.push(e.tagName + ' ' + a.name);
        return {inline, handlers, violations: window.policyViolations,
                outside: scripts.filter((s) => /^[a-z]+:/i.test(s))};
    )");
    EXPECT_EQ(policy["inline"], 0) << policy;
    EXPECT_EQ(policy["handlers"], Json::array()) << policy;
    EXPECT_EQ(policy["violations"], Json::array()) << policy;
    EXPECT_EQ(policy["outside"], Json::array()) << policy;
    for (const char* screen : kScreens)
        for (const char* lang : {"en", "ja"})
            EXPECT_GT(
                fs::file_size(fs::path(QUENLO_SHOTS) / (std::string(screen) + "-" + lang + ".png")),
                1000u);
}

TEST_F(FrontEnd, BadgePageDrawsBothStatesWithoutAScript) {
    auto result = run(R"(
        const text = await (await fetch('/badge.html')).text();
        const frame = document.createElement('iframe');
        frame.src = '/badge.html';
        frame.width = 54; frame.height = 32;
        document.body.append(frame);
        await new Promise((r) => frame.addEventListener('load', r, {once: true}));
        const doc = frame.contentDocument;
        const look = (state) => {
          doc.body.dataset.state = state;
          const pill = doc.querySelector('.badge-pill'), bar = doc.querySelector('.badge-bar');
          const p = frame.contentWindow.getComputedStyle(pill), b = frame.contentWindow.getComputedStyle(bar);
          return [p.backgroundColor, b.animationName, b.height];
        };
        const out = {scripts: doc.scripts.length + (/<script/i.test(text) ? 1 : 0),
                     working: look('working'), speaking: look('speaking'),
                     background: frame.contentWindow.getComputedStyle(doc.body).backgroundColor};
        frame.remove();
        return out;
    )");
    EXPECT_EQ(result["scripts"], 0) << result;
    EXPECT_EQ(result["background"], "rgba(0, 0, 0, 0)") << result;
    EXPECT_NE(result["working"], result["speaking"]) << result;
    EXPECT_EQ(result["working"][1], "badge-wait") << result;
    EXPECT_EQ(result["speaking"][1], "badge-talk") << result;
}

TEST_F(FrontEnd, ReadingHighlightFollowsThePiecesAndEnds) {
    wait_engine();
    // Sentences are joined into pieces of up to 200 bytes: this text makes two pieces.
    ASSERT_TRUE(
        type("#text",
             "The first sentence of this reading is long enough that it fills most of one piece "
             "on its own, so that the next one cannot join it. "
             "The second sentence follows it and is spoken as a piece of its own, "
             "which moves the highlight before the reading ends."));
    // A fresh data folder: the picker shows the first voice, the active one, and Read uses it.
    auto shown = run("return document.getElementById('voice').value;");
    ASSERT_TRUE(shown.is_string() && !shown.get<std::string>().empty()) << shown;
    ASSERT_TRUE(click("#read"));
    std::set<int> pieces;
    bool ended = eventually(
        [&] {
            auto v =
                run("const r = document.getElementById('reader');"
                    "return r.hidden ? -1 : Number(r.dataset.piece ?? -2);");
            if (v.is_number_integer() && v.get<int>() >= 0) pieces.insert(v.get<int>());
            return v == -1 && !pieces.empty();
        },
        60s);
    EXPECT_TRUE(ended) << "the reading did not end";
    EXPECT_GE(pieces.size(), 2u) << "the highlight did not move";
    EXPECT_EQ(direct("get_info")["ok"]["settings"]["active_voice"], shown);
    EXPECT_EQ(run("return document.getElementById('text').hidden;"), false);
    // What was read is kept in History.
    ASSERT_TRUE(click("button[data-screen='history']"));
    EXPECT_TRUE(eventually(
        [&] {
            return run("return Array.from(document.querySelectorAll('#history li .snippet'))"
                       ".some((s) => s.textContent.startsWith('The first sentence of this "
                       "reading'));") == true;
        },
        60s))
        << run("return document.getElementById('history').textContent;");
}

// The codec of the first audio stream of `file`, as ffprobe reads it; empty when it cannot.
std::string codec_of(const fs::path& file, const fs::path& scratch) {
    const auto out = scratch / "probe.txt";
    Child probe({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                 "stream=codec_name", "-of", "csv=p=0", file.string()},
                {}, -1, out.string());
    if (probe.wait(60s) != 0) return {};
    std::ifstream in(out);
    std::string codec;
    std::getline(in, codec);
    return codec;
}

// Text to an audio file with the page's button; the file is then in History, where it plays, is
// saved in its own format and as WAV, and is deleted once the user agrees, taking the player and
// the line about the made file with it.
TEST_F(FrontEnd, AudioFileMadeFromTextIsFoundInHistoryAndPlays) {
    const fs::path saves = home_ / "saved";
    fs::create_directories(saves);
    start({{"QUENLO_TEST_SAVE_DIR", saves.string()}});
    wait_engine();
    const std::string text = "A short note made into an audio file.";
    ASSERT_TRUE(type("#text", text));
    // The panel names the format the file is made in.
    EXPECT_EQ(run("return document.getElementById('gen-format').textContent;"),
              run("return window.QuenloI18n.t('genFormat');"));
    ASSERT_TRUE(click("#generate"));
    auto done = run("return window.QuenloI18n.t('genDone', {secs: '', elapsed: ''}).slice(0, 4);");
    ASSERT_TRUE(eventually(
        [&] {
            return run("return document.getElementById('gen-progress').hidden && "
                       "document.getElementById('gen-text').textContent.startsWith(args[0]);",
                       Json::array({done})) == true;
        },
        90s))
        << run("return document.getElementById('gen-text').textContent;") << " "
        << Json(error_toasts());
    EXPECT_EQ(run("return document.getElementById('cancel-generate').hidden;"), true);
    EXPECT_EQ(error_toasts(), std::vector<std::string>{});

    ASSERT_TRUE(click("button[data-screen='history']"));
    Json rows;
    ASSERT_TRUE(eventually(
        [&] {
            rows = run(
                "return Array.from(document.querySelectorAll('#history li')).map((li) => "
                "[li.querySelector('.snippet').textContent, li.querySelectorAll('button').length,"
                " Array.from(li.querySelectorAll('button[data-format]')).map((b) => "
                "b.dataset.format + ' ' + b.textContent)]);");
            return rows.is_array() && !rows.empty();
        },
        60s))
        << rows;
    // The file's entry carries its text and the play, copy and two save buttons beside speak and
    // delete.
    ASSERT_EQ(rows.size(), 1u) << rows;
    EXPECT_NE(rows[0][0].get<std::string>().find("A short note"), std::string::npos) << rows;
    EXPECT_EQ(rows[0][1], 6) << rows;
    EXPECT_EQ(rows[0][2], Json::array({"audio Save as M4A…", "wav Save as WAV…"})) << rows;
    EXPECT_EQ(run("return document.getElementById('history-empty').hidden;"), true);
    // A reload of the list keeps the row of an entry that did not change: a click on it between
    // the two is not lost to a row built anew.
    EXPECT_EQ(run("const li = document.querySelector('#history li');"
                  "await window.Quenlo.screens.history.load();"
                  "return document.querySelector('#history li') === li;"),
              true);
    ASSERT_TRUE(click("#history li button:nth-of-type(2)"));  // play
    EXPECT_TRUE(eventually(
        [&] {
            return run("const a = document.getElementById('history-player');"
                       "return !a.hidden && a.src !== '' && a.duration > 0.5;") == true;
        },
        60s))
        << run("const a = document.getElementById('history-player'); return [a.hidden, a.src, "
               "a.duration, a.error && a.error.code];")
        << run("const id = document.querySelector('#history li').dataset.id; const b = await "
               "window.__QUENLO__.invoke('history_audio', {id});"
               "return [Object.prototype.toString.call(b), b.byteLength || b.length, "
               "Array.from(new Uint8Array(b.buffer || b).slice(0, 16))];");

    // Saved in both formats: the files are what their names say.
    for (const auto& [format, codec] : {std::pair{"audio", "aac"}, std::pair{"wav", "pcm_"}}) {
        ASSERT_TRUE(click(std::string("#history li button[data-format='") + format + "']"));
        const auto want = std::string(format) == "wav" ? ".wav" : ".m4a";
        fs::path saved;
        ASSERT_TRUE(eventually(
            [&] {
                for (const auto& e : fs::directory_iterator(saves))
                    if (e.path().extension() == want) saved = e.path();
                return !saved.empty();
            },
            60s))
            << format << " " << Json(error_toasts());
        // The file can show before its writing ends: waits for it to read as the codec first.
        eventually([&] { return codec_of(saved, home_).starts_with(codec); }, 60s);
        EXPECT_TRUE(codec_of(saved, home_).starts_with(codec))
            << saved << " " << codec_of(saved, home_);
    }

    // Delete asks first; a No keeps the entry.
    run("window.asked = []; window.confirm = (q) => { window.asked.push(q); return window.answer; "
        "}; window.answer = false;");
    ASSERT_TRUE(click("#history li button.danger"));
    EXPECT_EQ(run("return window.asked.length === 1 && window.asked[0].includes('A short note');"),
              true)
        << run("return window.asked;");
    EXPECT_EQ(direct("list_history")["ok"].size(), 1u);
    run("window.answer = true;");
    ASSERT_TRUE(click("#history li button.danger"));
    EXPECT_TRUE(eventually(
        [&] { return run("return document.querySelectorAll('#history li').length;") == 0; }, 60s));
    EXPECT_TRUE(eventually(
        [&] { return run("return document.getElementById('history-player').hidden;") == true; },
        60s));
    EXPECT_TRUE(eventually(
        [&] { return run("return document.getElementById('gen-text').textContent;") == ""; }, 60s))
        << run("return document.getElementById('gen-text').textContent;");
}

// A recording of ten minutes, some megabytes of M4A, plays from History as a short one does: the
// web view's player cannot play a file of that size from bytes held in memory.
TEST_F(FrontEnd, ALongRecordingInHistoryPlays) {
    const fs::path audio = home_ / "long.m4a";
    Child make({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                "sine=frequency=220:duration=600:sample_rate=48000", "-ac", "1", "-c:a", "aac",
                "-b:a", "96k", "-movflags", "+faststart", audio.string()},
               {});
    ASSERT_EQ(make.wait(120s), 0);
    ASSERT_GT(fs::file_size(audio), 4'000'000u);
    seeded::write_file_entry(home_ / "data" / "app.quenlo.studio", audio, "A long recording.", 600,
                             std::chrono::system_clock::now());
    start();

    ASSERT_TRUE(click("button[data-screen='history']"));
    ASSERT_TRUE(eventually(
        [&] {
            return run("return !!document.querySelector('#history li button[data-i18n=play]');") ==
                   true;
        },
        60s));
    // The page's ask for the file and its answer, kept for the failure's message.
    run("window.asked = []; const invoke = window.__QUENLO__.invoke;"
        "window.__QUENLO__.invoke = async (...a) => {"
        "  try { const v = await invoke(...a); window.asked.push([a[0], 'ok']); return v; }"
        "  catch (e) { window.asked.push([a[0], String(e && e.message || e)]); throw e; } };");
    ASSERT_TRUE(click("#history li button[data-i18n=play]"));
    const auto state = [&] {
        return run(
            "const a = document.getElementById('history-player');"
            "return [a.error && a.error.code, a.duration, a.currentTime, a.src, a.networkState,"
            " a.readyState, a.paused, window.asked];");
    };
    EXPECT_TRUE(eventually(
        [&] {
            const Json s = state();
            return s[0].is_null() && s[1].is_number() && s[1].get<double>() > 590 &&
                   s[2].get<double>() > 0.2;
        },
        60s))
        << state();
}

// A shortcut another action holds is refused beside the field, by the page and by the program;
// the old shortcut stays in force and the field can be saved again with a free one.
TEST_F(FrontEnd, TakenShortcutIsRefusedWithTheProgramsText) {
    ASSERT_TRUE(click("button[data-screen='settings']"));
    const auto stop = run("return document.getElementById('sc-stop').value;").get<std::string>();
    ASSERT_EQ(stop, "Ctrl+Alt+S");
    ASSERT_TRUE(click("#sc-read"));
    ASSERT_TRUE(session_->press({keys::kCtrl, keys::kAlt, "s"}));
    const auto field =
        "return document.querySelector(\"li[data-action='read'] .field-error\").textContent;";
    // The field names the action that has the keys at once, and Save waits for others; the
    // program refuses them as well.
    EXPECT_EQ(run(field), "Ctrl+Alt+S is already the shortcut for \u201cStop reading\u201d.");
    EXPECT_EQ(run("return document.querySelector(\"li[data-action='read'] button\").disabled;"),
              true);
    auto refused = direct("set_shortcut", {{"action", "read"}, {"accel", stop}});
    ASSERT_TRUE(refused.contains("error")) << refused;
    auto settings = direct("get_info")["ok"]["settings"];
    EXPECT_NE(settings["shortcut_read"], stop) << settings;
    EXPECT_EQ(settings["shortcut_stop"], stop) << settings;

    ASSERT_TRUE(click("#sc-read"));
    ASSERT_TRUE(session_->press({keys::kCtrl, keys::kAlt, "k"}));
    ASSERT_TRUE(click("li[data-action='read'] button"));
    EXPECT_TRUE(eventually([&] { return run(field) == ""; }, 60s)) << run(field);
    EXPECT_EQ(direct("get_info")["ok"]["settings"]["shortcut_read"], "Ctrl+Alt+K");
}

// A voice made from a WAV file with consent becomes the active voice, and a text is read in it.
TEST_F(FrontEnd, VoiceImportedFromAWavReadsAText) {
    start({{"QUENLO_TEST_RECORDING", QUENLO_SPEECH_WAV}});
    wait_engine();
    ASSERT_TRUE(click("button[data-screen='voices']"));
    ASSERT_TRUE(click("#rec-import"));
    ASSERT_TRUE(eventually(
        [&] { return run("return document.getElementById('report').hidden;") == false; }, 60s))
        << Json(error_toasts());
    // The clip is shorter than a good recording, so the page asks first: yes.
    run("window.confirm = () => true;");
    ASSERT_TRUE(type("#voice-name", "Imported voice"));
    ASSERT_TRUE(type("#voice-transcript",
                     "Good morning. I will read your notes aloud, one page at a time."));
    ASSERT_TRUE(click("input[name='consent'][value='own']"));
    ASSERT_TRUE(click("#create-voice"));
    Json mine;
    ASSERT_TRUE(eventually(
        [&] {
            mine =
                run("const li = Array.from(document.querySelectorAll('#voices li')).find((l) => "
                    "l.querySelector('strong').textContent === 'Imported voice');"
                    "return li ? [li.dataset.id, li.classList.contains('active')] : null;");
            return mine.is_array();
        },
        60s))
        << Json(error_toasts());
    EXPECT_EQ(mine[1], true) << mine;
    EXPECT_EQ(direct("get_info")["ok"]["settings"]["active_voice"], mine[0]);

    ASSERT_TRUE(click("button[data-screen='read']"));
    EXPECT_EQ(run("return document.getElementById('voice').value;"), mine[0]);
    ASSERT_TRUE(type("#text", "This is read in the voice made a moment ago."));
    ASSERT_TRUE(click("#read"));
    bool seen = false;
    EXPECT_TRUE(eventually(
        [&] {
            auto v =
                run("const r = document.getElementById('reader'); return r.hidden ? -1 : "
                    "Number(r.dataset.piece ?? -2);");
            if (v.is_number_integer() && v.get<int>() >= 0) seen = true;
            return seen && v == -1;
        },
        60s))
        << Json(error_toasts());
    EXPECT_EQ(error_toasts(), std::vector<std::string>{});
}

// A two-chapter EPUB whose first chapter ends in a short sentence that the chunker would pack with
// the second chapter's title and first sentence: read from the second chapter, the first piece
// marked begins at that chapter, and Stop keeps a place that was heard.
TEST_F(FrontEnd, AReadingFromAChapterStartsAtTheChapter) {
    const char* titles[] = {"The Harbour", "The Storm"};
    const char* texts[] = {
        "The boats came in at dusk, one after another, their lanterns swinging low over the grey "
        "water while the gulls circled the tall masts and the old harbour master counted them "
        "home. The boats came home.",
        "The wind rose over the harbour wall. The lamps along the quay went out one by one. "
        "Only the lighthouse still burned above the dark water of the bay, and the fishermen "
        "pulled their boats high onto the shingle and tied them down with every rope they had. "
        "By midnight the sea had climbed the steps of the old pier."};
    const fs::path epub = home_ / "harbour.epub";
    write_two_chapter_epub(epub, "<dc:title>Harbour</dc:title>", titles, texts);
    start({{"QUENLO_TEST_DOCUMENT", epub.string()}});
    wait_engine();
    ASSERT_TRUE(click("#open-doc"));
    ASSERT_TRUE(eventually(
        [&] { return run("return document.getElementById('chapters').options.length;") == 2; },
        60s))
        << Json(error_toasts());
    ASSERT_TRUE(click("#chapters option:nth-of-type(2)"));
    const int storm =
        std::stoi(run("return document.getElementById('chapters').value;").get<std::string>());
    ASSERT_EQ(run("return document.getElementById('text').value.substr(args[0], 9);",
                  Json::array({storm})),
              "The Storm");

    // The marked span of the reader as [start, end] in the text's UTF-16 units; null when none.
    const auto marked =
        "const r = document.getElementById('reader'), m = r.querySelector('mark');"
        "if (r.hidden || !m) return null;"
        "const start = m.previousSibling ? m.previousSibling.textContent.length : 0;"
        "return [start, start + m.textContent.length];";
    ASSERT_TRUE(click("#read"));
    std::vector<int> starts;
    eventually(
        [&] {
            auto v = run(marked);
            if (v.is_array() && (starts.empty() || starts.back() != v[0].get<int>()))
                starts.push_back(v[0].get<int>());
            return starts.size() >= 2;
        },
        60s);
    ASSERT_TRUE(click("#stop"));
    ASSERT_FALSE(starts.empty()) << Json(error_toasts());
    EXPECT_EQ(starts.front(), storm) << "the reading began at " << starts.front();
    for (int start : starts) EXPECT_GE(start, storm) << "a piece of the first chapter was marked";
    // The place kept is the start of a piece that was marked, in the chapter.
    Json position;
    ASSERT_TRUE(eventually(
        [&] {
            auto docs = direct("library_list")["ok"];
            position = docs.is_array() && !docs.empty() ? docs[0]["position"] : Json();
            return position.is_number() && position.get<int>() != 0;
        },
        60s))
        << position;
    EXPECT_NE(std::find(starts.begin(), starts.end(), position.get<int>()), starts.end())
        << "kept " << position << ", marked " << Json(starts);
}

// A PDF with a text layer, opened in the program as built for a user, gives the words of its text
// layer at once: the PDF reader lies beside the program, and no page goes to text recognition.
TEST_F(FrontEnd, APdfWithTextOpensFromItsTextLayerNotPageByPage) {
    std::vector<std::vector<std::string>> pages;
    for (int i = 1; i <= 30; ++i)
        pages.push_back({"Page " + std::to_string(i) +
                         " of the report: quarterly figures rose by " + std::to_string(i * 7) +
                         " percent in zone Q" + std::to_string(i) + "."});
    const fs::path pdf = home_ / "report.pdf";
    testing_fixtures::write_pdf(pdf, pages);
    // Opened as a dropped file opens: the page hands the path to the same command as the dialog.
    run("window.recognised = []; await window.__QUENLO__.event.listen('ocr-progress', (e) => "
        "window.recognised.push(e.payload));"
        "new MutationObserver(() => { if (!window.shown) window.shown = performance.now(); })"
        "  .observe(document.getElementById('doc-title'), {childList: true, characterData: true, "
        "subtree: true});"
        "window.asked = performance.now(); "
        "window.Quenlo.screens.read.openDocument(args[0]).catch(() => {});",
        Json::array({pdf.string()}));
    const auto title = [&] {
        return run("return document.getElementById('doc-title').textContent;");
    };
    eventually([&] { return title() == "report.pdf" || !error_toasts().empty(); }, 120s);
    ASSERT_EQ(title(), "report.pdf") << Json(error_toasts());
    const std::string text =
        run("return document.getElementById('text').value;").get<std::string>();
    for (int i = 1; i <= 30; ++i) {
        const std::string words =
            "Page " + std::to_string(i) + " of the report: quarterly figures rose by " +
            std::to_string(i * 7) + " percent in zone Q" + std::to_string(i) + ".";
        EXPECT_NE(text.find(words), std::string::npos) << words << "\n" << text.substr(0, 400);
    }
    EXPECT_EQ(run("return window.recognised;"), Json::array()) << "pages went to text recognition";
    // The text layer of 30 pages takes well under a second; recognition takes seconds a page.
    EXPECT_LT(run("return window.shown - window.asked;").get<double>(), 15000.0);
    EXPECT_EQ(error_toasts(), std::vector<std::string>{});
}

// A two-chapter EPUB made here is opened with the page's document control and read aloud from
// its second chapter and then from the place where that reading stopped; it is made into an M4B
// audiobook on the real engine, in a folder whose name holds "#", "?", "%" and spaces, and its
// finished file plays through the asset protocol; a chapter mark seeks the player into the second
// chapter.
TEST_F(FrontEnd, EpubIsReadFromItsPlaceAndBecomesAnAudiobookWhoseFilePlays) {
    const char* titles[] = {"The Harbour", "The Storm"};
    // Long sentences, so that the first chapter's first piece ends before the second chapter.
    const char* texts[] = {
        "The boats came in at dusk, one after another, their lanterns swinging over the grey water "
        "while the gulls circled the masts and the harbour master counted them home. "
        "Nobody on the quay noticed the clouds that had gathered low over the western hills.",
        "The wind rose over the harbour wall and the lamps along the quay went out one by one, "
        "until only the lighthouse still burned above the dark water of the bay. "
        "The fishermen pulled their boats high onto the shingle and tied them down with every "
        "rope they had, while the rain began to drum on the roofs of the sheds. "
        "By midnight the sea had climbed the steps of the old pier and the whole town "
        "listened to the storm from behind its shutters."};
    const std::string book = "Harbour Lights #1: 100% Calm?";
    const fs::path epub = home_ / "harbour.epub";
    write_two_chapter_epub(
        epub, "<dc:title>" + book + "</dc:title><dc:creator>Jo Writer</dc:creator>", titles, texts);
    // The audiobooks go to the music folder, here one with characters that URLs give a meaning.
    fs::create_directories(home_ / "config");
    std::ofstream(home_ / "config" / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/Music #?% x\"\n";

    start({{"QUENLO_TEST_DOCUMENT", epub.string()}});
    wait_engine();

    // Opened from the Library screen: the text is on the Read screen with its two chapters, and
    // the library lists the book.
    // A recognition line left from before goes once the document has opened.
    run("window.__QUENLO_EVENTS__(args[0]);",
        Json::array(
            {Json::array({Json::array({"ocr-progress", R"({"page":2,"pages":2})"})}).dump()}));
    ASSERT_EQ(run("return document.getElementById('ocr-progress').hidden;"), false);
    ASSERT_TRUE(click("button[data-screen='library']"));
    ASSERT_TRUE(click("#library-open"));
    Json chapters;
    ASSERT_TRUE(eventually(
        [&] {
            chapters =
                run("return Array.from(document.getElementById('chapters').options).map((o) => "
                    "o.textContent);");
            return chapters.is_array() && chapters.size() == 2;
        },
        60s))
        << chapters << " " << Json(error_toasts());
    EXPECT_EQ(chapters, Json::array({titles[0], titles[1]}));
    EXPECT_EQ(run("return document.getElementById('ocr-progress').hidden;"), true);
    EXPECT_EQ(run("return document.body.dataset.screen;"), "read");
    EXPECT_NE(run("return document.getElementById('text').value;")
                  .get<std::string>()
                  .find("lamps along the quay"),
              std::string::npos);
    ASSERT_TRUE(click("button[data-screen='library']"));
    ASSERT_TRUE(eventually(
        [&] {
            return run("return Array.from(document.querySelectorAll('#library li strong')).map((s) "
                       "=> s.textContent);") == Json::array({book});
        },
        60s));
    const auto doc_id = run("return document.querySelector('#library li').dataset.id;");

    // Read from the second chapter: every piece marked lies in that chapter, and Stop keeps the
    // place of the piece being heard.
    ASSERT_TRUE(click("button[data-screen='read']"));
    ASSERT_TRUE(click("#chapters option:nth-of-type(2)"));
    const int storm =
        std::stoi(run("return document.getElementById('chapters').value;").get<std::string>());
    ASSERT_GT(storm, 0);
    // The marked span of the reader as [start, end] in the text's UTF-16 units; null when none.
    const auto marked =
        "const r = document.getElementById('reader'), m = r.querySelector('mark');"
        "if (r.hidden || !m) return null;"
        "const start = m.previousSibling ? m.previousSibling.textContent.length : 0;"
        "return [start, start + m.textContent.length];";
    auto read_marks = [&](auto enough) {
        std::vector<std::pair<int, int>> seen;
        eventually(
            [&] {
                auto v = run(marked);
                if (v.is_array() && (seen.empty() || seen.back().first != v[0].get<int>()))
                    seen.emplace_back(v[0].get<int>(), v[1].get<int>());
                return enough(seen);
            },
            60s);
        return seen;
    };
    ASSERT_TRUE(click("#read"));
    auto heard = read_marks([](const auto& marks) { return marks.size() >= 2; });
    ASSERT_TRUE(click("#stop"));
    ASSERT_GE(heard.size(), 2u) << "the mark did not move; " << Json(error_toasts());
    for (const auto& [start, end] : heard)
        EXPECT_GE(start, storm) << "a piece of the first chapter was marked";
    Json position;
    ASSERT_TRUE(eventually(
        [&] {
            auto docs = direct("library_list")["ok"];
            position = docs.is_array() && !docs.empty() ? docs[0]["position"] : Json();
            return position.is_number() && position.get<int>() >= heard.back().first;
        },
        60s))
        << position << " after marks ending at " << heard.back().first;
    const int saved = position.get<int>();

    // Read again from the library's saved place: the first piece marked holds that place and no
    // piece before it is marked.
    // The library shows the place kept, not "0 %".
    ASSERT_TRUE(click("button[data-screen='library']"));
    ASSERT_TRUE(eventually(
        [&] {
            return run("const m = document.querySelector('#library li .muted');"
                       "return !!m && m.textContent.split(' · ').pop() !== "
                       "window.QuenloI18n.t('readPct', {pct: 0});") == true;
        },
        60s))
        << run("return document.getElementById('library').textContent;");
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(click("#library li button:nth-of-type(1)"));
    ASSERT_TRUE(
        eventually([&] { return run("return document.body.dataset.screen;") == "read"; }, 60s));
    ASSERT_TRUE(click("#read"));
    heard = read_marks([](const auto& marks) { return !marks.empty(); });
    ASSERT_TRUE(click("#stop"));
    ASSERT_FALSE(heard.empty()) << Json(error_toasts());
    EXPECT_LE(heard.front().first, saved);
    EXPECT_GT(heard.front().second, saved);
    for (const auto& [start, end] : heard)
        EXPECT_GT(end, saved) << "a piece before the saved place was marked";
    EXPECT_EQ(direct("library_list")["ok"][0]["id"], doc_id);

    // Its audiobook, started from the library row, as one M4B file.
    ASSERT_TRUE(click("button[data-screen='library']"));
    ASSERT_TRUE(eventually(
        [&] { return run("return document.querySelectorAll('#library li').length;") == 1; }, 60s));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(click("#library li button:nth-of-type(2)"));
    EXPECT_EQ(run("return document.body.dataset.screen;"), "audiobooks");
    EXPECT_EQ(run("return document.getElementById('ab-format').value;"), "single");
    ASSERT_FALSE(
        run("return document.getElementById('ab-voice').value;").get<std::string>().empty());
    ASSERT_TRUE(click("#ab-start"));
    Json jobs;
    ASSERT_TRUE(eventually(
        [&] {
            jobs =
                run("return Array.from(document.querySelectorAll('#jobs li')).map((li) => "
                    "li.dataset.state);");
            return jobs == Json::array({"done"});
        },
        180s))
        << jobs << " " << Json(error_toasts());
    EXPECT_EQ(error_toasts(), std::vector<std::string>{});

    // Play: the file is served from the asset address and the player's clock runs.
    ASSERT_TRUE(click("#jobs li[data-state='done'] button:nth-of-type(1)"));
    ASSERT_TRUE(eventually(
        [&] { return run("return document.getElementById('tracks').hidden;") == false; }, 60s));
    EXPECT_EQ(run("return document.getElementById('tracks-title').textContent;"), book);
    EXPECT_EQ(run("return Array.from(document.querySelectorAll('#chapter-marks li "
                  "button')).map((b) => b.textContent);"),
              Json::array({titles[0], titles[1]}));
    ASSERT_TRUE(click("#track-list li button"));
    const auto player =
        "const a = document.getElementById('track-audio');"
        "return {src: a.src, duration: a.duration, time: a.currentTime, paused: a.paused, error: "
        "a.error && a.error.code};";
    Json seen;
    EXPECT_TRUE(eventually(
        [&] {
            seen = run(player);
            return seen["paused"] == false && seen["time"].get<double>() > 0.3;
        },
        60s))
        << seen;
    EXPECT_TRUE(seen["src"].get<std::string>().starts_with("http://asset.localhost/")) << seen;
    EXPECT_TRUE(seen["src"].get<std::string>().ends_with(".m4b")) << seen;
    EXPECT_NE(seen["src"].get<std::string>().find("/Music%20%23%3F%25%20x/"), std::string::npos)
        << seen;
    EXPECT_GT(seen["duration"].is_number() ? seen["duration"].get<double>() : 0.0, 2.0) << seen;

    // The second chapter's mark moves the player to that chapter's start.
    ASSERT_TRUE(click("#chapter-marks li:nth-of-type(2) button"));
    auto tracks = direct("audiobook_tracks",
                         {{"id", run("return document.querySelector('#jobs li').dataset.id;")}});
    ASSERT_TRUE(tracks.contains("ok")) << tracks;
    const double mark = tracks["ok"]["chapters"][1]["start"].get<double>();
    ASSERT_GT(mark, 0.5) << tracks;
    EXPECT_TRUE(eventually(
        [&] {
            seen = run(player);
            return seen["paused"] == false && seen["time"].get<double>() >= mark;
        },
        60s))
        << seen << " mark " << mark;

    // Removing the book from the library asks first; a No keeps it.
    ASSERT_TRUE(click("button[data-screen='library']"));
    run("window.asked = []; window.confirm = (q) => { window.asked.push(q); return false; };");
    ASSERT_TRUE(click("#library li button.danger"));
    EXPECT_EQ(run("return window.asked;"),
              Json::array({run("return window.QuenloI18n.t('confirmDeleteDoc', {name: args[0]});",
                               Json::array({book}))}));
    EXPECT_EQ(direct("library_list")["ok"].size(), 1u);

    // Text typed over the document's ends it: its bar goes.
    ASSERT_TRUE(click("button[data-screen='read']"));
    ASSERT_EQ(run("return document.getElementById('doc-bar').hidden;"), false);
    ASSERT_TRUE(type("#text", "Something else to read."));
    EXPECT_EQ(run("return document.getElementById('doc-bar').hidden;"), true);
}

// Connect and Remove on the Agents screen, answered either way: the screen then shows the
// program's state as it is. A refused Connect has turned the speech service on all the same.
TEST_F(FrontEnd, AgentsScreenShowsTheStateAfterEveryConnectAnswer) {
    // A notify setting the program will not change, so Codex's Connect is refused; a Claude app
    // folder, so that app can be connected.
    fs::create_directories(home_ / ".codex");
    std::ofstream(home_ / ".codex" / "config.toml")
        << "notify = [\"notify-send\", \"done\"] # mine\n";
    fs::create_directories(home_ / "config" / "Claude");
    run("await window.Quenlo.loadInfo();");
    ASSERT_TRUE(click("button[data-screen='agents']"));
    ASSERT_EQ(run("return document.getElementById('agents-enabled').checked;"), false);

    ASSERT_TRUE(click("#agents li[data-agent='codex'] button"));
    EXPECT_TRUE(eventually([&] { return !error_toasts().empty(); }, 60s));
    EXPECT_EQ(direct("get_info")["ok"]["settings"]["agents_enabled"], true);
    EXPECT_TRUE(eventually(
        [&] { return run("return document.getElementById('agents-enabled').checked;") == true; },
        60s))
        << Json(error_toasts());
    EXPECT_EQ(
        run("return document.querySelector(\"#agents li[data-agent='codex']\").dataset.linked;"),
        "false");
    // The program's messages send the user to "Other apps": that is the panel with the details.
    EXPECT_EQ(run("return "
                  "document.querySelector('#details-load').closest('fieldset').querySelector('"
                  "legend').textContent;"),
              "Other apps");

    // With the service on, the companion speaks; History shows the words, with the caller as a tag.
    const std::string words = "Words said from the command line.";
    wait_engine();
    ASSERT_TRUE(
        direct("set_active_voice", {{"id", run("return document.getElementById('voice').value;")}})
            .contains("ok"));
    Child say({(fs::path(QUENLO_STUDIO).parent_path() / "quenlo-say").string(), words},
              window_env(display_, home_));
    EXPECT_EQ(say.wait(60s), 0);
    ASSERT_TRUE(click("button[data-screen='history']"));
    Json row;
    EXPECT_TRUE(eventually(
        [&] {
            row =
                run("const li = document.querySelector('#history li'); if (!li) return null;"
                    "const tag = li.querySelector('.snippet .tag');"
                    "return [li.querySelector('.snippet').firstChild.textContent, tag ? "
                    "tag.textContent : null];");
            return row.is_array();
        },
        60s))
        << row;
    if (row.is_array()) {
        EXPECT_EQ(row[0], words) << row;
        EXPECT_TRUE(row[1].is_string() && !row[1].get<std::string>().empty() && row[1] != words)
            << row;
    }
    ASSERT_TRUE(click("button[data-screen='agents']"));

    // The Claude app: connected, then removed, each answer followed by the link as it is.
    run("document.querySelectorAll('.toast').forEach((t) => t.remove());");
    const auto linked =
        "return document.querySelector(\"#agents li[data-agent='claude_app']\").dataset.linked;";
    ASSERT_TRUE(click("#agents li[data-agent='claude_app'] button"));
    EXPECT_TRUE(eventually([&] { return run(linked) == "true"; }, 60s)) << Json(error_toasts());
    EXPECT_EQ(error_toasts(), std::vector<std::string>{});
    EXPECT_EQ(direct("get_info")["ok"]["claude_app"]["tool"], true);
    ASSERT_TRUE(click("#agents li[data-agent='claude_app'] button"));
    EXPECT_TRUE(eventually([&] { return run(linked) == "false"; }, 60s)) << Json(error_toasts());
    EXPECT_EQ(error_toasts(), std::vector<std::string>{});
}

// A first start with the ready-made voices and no voice chosen: the voice the Read screen shows is
// the active voice, kept in settings.json, so the companion speaks with it without a click on any
// voice.
TEST_F(FrontEnd, TheVoiceShownAtTheFirstStartIsTheOneEveryRoadSpeaksWith) {
    const auto shown = run("return document.getElementById('voice').value;");
    ASSERT_TRUE(shown.is_string() && !shown.get<std::string>().empty()) << shown;
    const fs::path settings = home_ / "data" / "app.quenlo.studio" / "settings.json";
    EXPECT_TRUE(eventually(
        [&] {
            auto parsed = Json::parse(read_text(settings), nullptr, false);
            return parsed.is_object() && parsed.value("active_voice", Json()) == shown;
        },
        60s))
        << "settings.json holds no active voice";
    ASSERT_TRUE(click("button[data-screen='voices']"));
    EXPECT_EQ(run("return document.querySelector('#voices li.active')?.dataset.id ?? null;"),
              shown);

    // The speech service on, as a person turns it on.
    ASSERT_TRUE(click("button[data-screen='agents']"));
    ASSERT_TRUE(click("#agents-enabled"));
    ASSERT_TRUE(click("#agent-save"));
    ASSERT_TRUE(eventually(
        [&] { return direct("get_info")["ok"]["settings"]["agents_enabled"] == true; }, 60s))
        << Json(error_toasts());
    wait_engine();
    run("window.spoke = false;"
        "await window.Quenlo.bridge.event.listen('speaking', (e) => { if (e.payload) window.spoke "
        "= true; });");
    const fs::path said = home_ / "say.log";
    Child say({(fs::path(QUENLO_STUDIO).parent_path() / "quenlo-say").string(), "hello"},
              window_env(display_, home_), -1, said.string());
    EXPECT_EQ(say.wait(60s), 0) << read_text(said);
    // The program speaks it.
    EXPECT_TRUE(eventually([&] { return run("return window.spoke;") == true; }, 60s));
    EXPECT_EQ(error_toasts(), std::vector<std::string>{});
}

// Drops come from a second program, as from a file manager: xdotool drags from its window onto
// the text box, so the whole drag-and-drop exchange between the two programs is exercised. Each
// step waits for what the two programs say of the one before: a busy machine can take long over
// any of them, and a button let go before the page has taken the drag drops nothing.
class Drops : public FrontEnd {
  protected:
    // Drags from a drag source holding `what` (files, or "--text" and a text) to the middle of
    // the element `css`; true when the window took the drag and the source saw it end.
    bool drag_onto(const std::string& css, std::vector<std::string> what) {
        auto rect =
            run("const r = document.querySelector(args[0]).getBoundingClientRect();"
                " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];",
                Json::array({css}));
        if (!rect.is_array()) {
            ADD_FAILURE() << css << " is not on the page: " << rect;
            return false;
        }
        const int x = rect[0].get<int>(), y = rect[1].get<int>();
        const fs::path log = home_ / "drag.log";
        const auto said = [&](const char* line) {
            return read_text(log).find(line) != std::string::npos;
        };
        const auto failed = [&](const char* step) {
            ADD_FAILURE() << step << "; the drag source said: " << read_text(log);
            return false;
        };
        const auto pointer = [&](const std::vector<std::string>& steps) {
            std::vector<std::string> argv = {"xdotool"};
            argv.insert(argv.end(), steps.begin(), steps.end());
            Child tool(argv, window_env(display_, home_));
            return tool.wait(60s) == 0;
        };
        std::vector<std::string> argv = {QUENLO_DRAG_SOURCE, "1100", "680"};
        argv.insert(argv.end(), what.begin(), what.end());
        Child source(argv, window_env(display_, home_), -1, log.string());
        if (!eventually([&] { return said("ready"); }, 60s)) return failed("no drag source");
        // The button goes down in the source's window; the pointer moves on within it until
        // the source has begun its drag.
        if (!pointer({"mousemove", "1180", "730", "mousedown", "1"})) return failed("no press");
        int step = 0;
        if (!eventually(
                [&] {
                    pointer({"mousemove", std::to_string(1170 - step % 20),
                             std::to_string(720 - step % 20)});
                    ++step;
                    return said("drag began");
                },
                60s, 200ms))
            return failed("no drag began");
        // Over the target, moved a pixel at a time until the source has the window's answer that
        // it takes the drag: the shell's for files, WebKit's, once the page has had the drag's
        // move, for text.
        if (!eventually(
                [&] {
                    pointer({"mousemove", std::to_string(x), std::to_string(y + step % 2)});
                    ++step;
                    return said("accepted");
                },
                60s, 200ms))
            return failed("the window did not take the drag");
        if (!pointer({"mouseup", "1"})) return failed("no release");
        if (!eventually([&] { return said("drag ended"); }, 60s)) return failed("no drag end");
        return true;
    }
    std::string value(const std::string& script) {
        auto v = run(script);
        return v.is_string() ? v.get<std::string>() : v.dump();
    }
};

TEST_F(Drops, ADroppedDocumentOpensAsTheOpenDialogsChoice) {
    const fs::path dir = home_ / "dropped";
    fs::create_directories(dir);
    std::ofstream(dir / "plan.xyz") << "not a document";
    std::ofstream(dir / "notes.md") << "# Notes\n\nDropped words to read aloud.\n";
    // Of several files the first document opens; the others are passed over.
    ASSERT_TRUE(drag_onto("#text", {(dir / "plan.xyz").string(), (dir / "notes.md").string()}));
    ASSERT_TRUE(eventually([&] {
        return value("return document.getElementById('doc-title').textContent;") == "notes.md";
    })) << value("return document.getElementById('text').value;")
        << " " << Json(error_toasts());
    EXPECT_NE(
        value("return document.getElementById('text').value;").find("Dropped words to read aloud."),
        std::string::npos);
    EXPECT_EQ(run("return document.getElementById('doc-bar').hidden;"), false);
    EXPECT_EQ(run("return document.location.href;"), "quenlo://localhost/index.html")
        << "the drop navigated the page";
    // As after the dialog, the library lists it ("library-changed" reached the page).
    ASSERT_TRUE(click("button[data-screen='library']"));
    EXPECT_TRUE(eventually(
        [&] {
            return run("return Array.from(document.querySelectorAll('#library li strong')).map((s) "
                       "=> s.textContent);") == Json::array({"notes"});
        },
        60s))
        << run("return document.getElementById('library').textContent;");

    // A file of no kind the program reads gets the open dialog's refusal, on the Read screen's text
    // left as it was.
    ASSERT_TRUE(click("button[data-screen='read']"));
    ASSERT_TRUE(drag_onto("#text", {(dir / "plan.xyz").string()}));
    EXPECT_TRUE(eventually([&] {
        for (const auto& t : error_toasts())
            if (t.find("can open .txt, .md, .docx, .doc, .pdf and .epub files.") !=
                std::string::npos)
                return true;
        return false;
    })) << Json(error_toasts());
    EXPECT_NE(value("return document.getElementById('text').value;").find("Dropped words"),
              std::string::npos);
}

// What a drop cannot open is told in a plain sentence of ours, as the open dialog's choice would
// be: a folder with a document's name, and a file whose name is not UTF-8 (which the page could
// never hand back as a path).
TEST_F(Drops, WhatADropCannotOpenIsToldPlainly) {
    const fs::path dir = home_ / "dropped";
    fs::create_directories(dir / "chapter.txt");
    const fs::path odd = dir / "caf\xe9.md";
    std::ofstream(odd) << "# Caf\xc3\xa9\n\nWords.\n";
    const struct {
        fs::path file;
        std::string lead;
    } cases[] = {
        {dir / "chapter.txt", "Couldn't open that file."},
        {odd, "Couldn't open " + (dir / "caf\xef\xbf\xbd.md").string()},
    };
    for (const auto& c : cases) {
        run("document.getElementById('toasts').replaceChildren();");
        ASSERT_TRUE(drag_onto("#text", {c.file.string()})) << c.file;
        EXPECT_TRUE(eventually([&] {
            for (const auto& t : error_toasts())
                if (t.rfind(c.lead, 0) == 0) return true;
            return false;
        })) << c.lead
            << " " << Json(error_toasts());
        for (const auto& t : error_toasts())
            EXPECT_EQ(t.find("Something went wrong"), std::string::npos) << t;
    }
}

TEST_F(Drops, DraggedTextStillGoesIntoTheTextBox) {
    run("document.getElementById('text').value = '';");
    ASSERT_TRUE(drag_onto("#text", {"--text", "Words dragged from elsewhere."}));
    EXPECT_TRUE(eventually(
        [&] {
            return value("return document.getElementById('text').value;")
                       .find("Words dragged from elsewhere.") != std::string::npos;
        },
        60s))
        << value("return document.getElementById('text').value;");
}

// A mono 16-bit WAV file of `samples` samples of a 440 Hz tone at 24 kHz.
std::string tone_wav(std::size_t samples) {
    auto le = [](std::uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
        return out;
    };
    const auto data = static_cast<std::uint32_t>(samples * 2);
    std::string wav = "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
                      le(24'000, 4) + le(48'000, 4) + le(2, 2) + le(16, 2) + "data" + le(data, 4);
    for (std::size_t i = 0; i < samples; ++i) {
        const double x = 8000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * double(i) / 24'000.0);
        wav += le(static_cast<std::uint16_t>(static_cast<std::int16_t>(x)), 2);
    }
    return wav;
}

// Voices → Import a file… on a text file named .mp3 tells, in the interface language, that it is
// no audio file the program can read: neither its path nor the decoder's words. Check a clip… on
// a clip under the 0.2 s the check examines says it is too short to check, not that no mark was
// found.
TEST_F(FrontEnd, UnreadableAudioIsToldPlainlyAndAShortClipIsTooShortToCheck) {
    const fs::path notes = home_ / "notes.mp3";
    {
        std::ofstream out(notes, std::ios::binary);
        for (int i = 0; i < 200; ++i) out << "This is a plain text file, not a song.\n";
    }
    const fs::path clip = home_ / "short.wav";
    std::ofstream(clip, std::ios::binary) << tone_wav(2'400);
    start({{"QUENLO_TEST_RECORDING", notes.string()}, {"QUENLO_TEST_CLIP", clip.string()}});
    choose_language("ja");
    ASSERT_TRUE(click("button[data-screen='voices']"));
    ASSERT_TRUE(click("#rec-import"));
    std::string shown;
    ASSERT_TRUE(eventually(
        [&] {
            auto v =
                run("const t = document.querySelector('.toast.error .toast-text');"
                    "return t ? t.textContent : null;");
            if (v.is_string()) shown = v.get<std::string>();
            return v.is_string();
        },
        60s));
    EXPECT_NE(shown.find("ファイルが壊れているか、Tallowby で読める音声ファイルではありません。"),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.find(notes.string()), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Invalid argument"), std::string::npos) << shown;

    ASSERT_TRUE(click("#check-clip"));
    std::string result;
    ASSERT_TRUE(eventually(
        [&] {
            auto v = run("return document.getElementById('check-result').textContent;");
            if (v.is_string()) result = v.get<std::string>();
            return result.find("short.wav") != std::string::npos;
        },
        120s))
        << Json(error_toasts());
    EXPECT_NE(result.find("短すぎて透かしを確認できません"), std::string::npos) << result;
    EXPECT_EQ(result.find("透かしは見つかりません"), std::string::npos) << result;
}

}  // namespace
}  // namespace quenlo::testing_window
