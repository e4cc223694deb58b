// The real studio window as people use it day to day, driven through WebKitWebDriver: reading
// from the keyboard, shortcut fields that take the keys pressed, the passage shown while a voice
// is recorded and the question before a voice is made from a bad recording, an audiobook's
// progress inside a chapter and its finished file, the one name the program goes by, its file
// dialogs, the focus ring and the speaking mark.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>

#include "apps/studio/src/tests/window_support.h"

// After every other header: Xlib's macros would clash with their names.
#include "apps/studio/src/tests/window_x11.h"
#include "platform/shell/tests/x11_grab_probe.h"

namespace quenlo::testing_window {
namespace {

namespace fs = std::filesystem;

class Everyday : public WindowTest {
  protected:
    void SetUp() override { start(); }
    Json reader_piece() {
        return run(
            "const r = document.getElementById('reader'); return r.hidden ? -1 : "
            "Number(r.dataset.piece ?? -2);");
    }
    // Opens a short story whose last paragraph is one long piece into the reader.
    void open_story() {
        const fs::path doc = home_ / "short story.txt";
        std::ofstream(doc) << "Chapter one.\n\n"
                              "The last paragraph of this story is long enough to be a piece of "
                              "its own, and it goes on for a good while so that it is still being "
                              "spoken when the reader pauses and stops it in the middle.\n";
        run("window.Quenlo.screens.read.openDocument(args[0]).catch(() => {});",
            Json::array({doc.string()}));
        ASSERT_TRUE(eventually([&] {
            return run("return document.getElementById('doc-title').textContent;") ==
                   "short story.txt";
        })) << Json(error_toasts());
    }
    // The story's record as the library keeps it.
    Json stored() { return direct("library_list")["ok"][0]; }
    // A member of the page's reading, once the program has answered the click that started it.
    Json reading(const char* member) {
        Json v;
        EXPECT_TRUE(eventually([&] {
            v = run("const r = window.Quenlo.state.reading; return r ? {value: r[args[0]]} : null;",
                    Json::array({member}));
            return v.is_object() && v.contains("value");
        })) << v;
        return v.is_object() && v.contains("value") ? v["value"] : Json();
    }
    // Reads the story from its place and pauses once its last piece is heard, so that a stop
    // comes before its end whatever the machine's pace.
    void read_to_the_last_piece_and_pause() {
        ASSERT_TRUE(click("#read"));
        const Json spans = reading("spans");
        ASSERT_TRUE(spans.is_array()) << spans;
        const int last = static_cast<int>(spans.size()) - 1;
        ASSERT_GE(last, 1);
        ASSERT_TRUE(eventually([&] { return reader_piece() == last; }, 120s)) << reader_piece();
        ASSERT_TRUE(click("#pause"));
        ASSERT_TRUE(eventually([&] {
            return run("return document.getElementById('pause').getAttribute('aria-pressed');") ==
                   "true";
        }));
    }
};

const char* const kLongText =
    "The first sentence of this reading is long enough that it fills most of one piece on its own, "
    "so that the next one cannot join it. The second sentence follows it and is spoken as a piece "
    "of "
    "its own, which keeps the reading going for a while. A third sentence comes after those two "
    "and "
    "gives the keys time to pause, resume and stop the reading before it ends by itself.";

TEST_F(Everyday, ReadPauseResumeAndStopFromTheKeyboard) {
    wait_engine();
    // Each button names its keys, for assistive technology and as a hint in the language shown.
    for (const char* lang : {"en", "de", "fr"}) {
        choose_language(lang);
        auto hints = run(R"(
            const I = window.QuenloI18n;
            return ['read', 'pause', 'stop'].map((id) => {
              const b = document.getElementById(id);
              return [b.getAttribute('aria-keyshortcuts'), b.title === I.t('keyHint', {keys: I.t({read: 'keysRead', pause: 'keysPause', stop: 'keysStop'}[id])})];
            });)");
        EXPECT_EQ(hints, Json::parse(
                             R"([["Control+Enter", true], ["Control+P", true], ["Escape", true]])"))
            << lang;
    }
    EXPECT_EQ(run("return document.getElementById('read').title;"), "Raccourci : Ctrl+Entrée");
    choose_language("en");

    ASSERT_TRUE(click("button[data-screen='read']"));
    ASSERT_TRUE(type("#text", kLongText));
    ASSERT_TRUE(session_->press({keys::kCtrl, keys::kEnter}));
    ASSERT_TRUE(eventually([&] { return reader_piece().get<int>() >= 0; }, 60s))
        << Json(error_toasts());
    // Ctrl+Enter reads; it does not add a line to the text.
    EXPECT_EQ(run("return document.getElementById('text').value;"), kLongText);

    ASSERT_TRUE(session_->press({keys::kCtrl, "p"}));
    EXPECT_TRUE(eventually(
        [&] {
            return run("return document.getElementById('pause').getAttribute('aria-pressed');") ==
                   "true";
        },
        60s));
    EXPECT_EQ(run("return document.getElementById('pause').textContent;"), "Resume");
    // While paused the mark stays on the same piece.
    const auto held = reader_piece();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(reader_piece(), held);
    ASSERT_TRUE(session_->press({keys::kCtrl, "p"}));
    EXPECT_TRUE(eventually(
        [&] {
            return run("return document.getElementById('pause').getAttribute('aria-pressed');") ==
                   "false";
        },
        60s));

    // Esc stops, from another screen as well.
    ASSERT_TRUE(click("button[data-screen='library']"));
    ASSERT_TRUE(session_->press({keys::kEscape}));
    EXPECT_TRUE(eventually([&] { return reader_piece() == -1; }, 60s)) << reader_piece();
    EXPECT_EQ(run("return document.getElementById('stop').disabled;"), true);
    EXPECT_EQ(direct("get_status")["ok"]["state"], "ready");

    // Ctrl+Enter reads the text box only where it is shown.
    ASSERT_TRUE(session_->press({keys::kCtrl, keys::kEnter}));
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(reader_piece(), -1);
    EXPECT_EQ(run("return document.body.dataset.screen;"), "library");
    EXPECT_EQ(error_toasts(), std::vector<std::string>{});
}

TEST_F(Everyday, ShortcutFieldTakesTheKeysPressedInTheProgramsFormat) {
    ASSERT_TRUE(click("button[data-screen='settings']"));
    const auto field = [&] { return run("return document.getElementById('sc-read').value;"); };
    ASSERT_EQ(field(), "Ctrl+Alt+R");
    struct Case {
        std::vector<std::string> chord;
        const char* shown;
    };
    const std::vector<Case> cases = {
        {{keys::kCtrl, keys::kAlt, "k"}, "Ctrl+Alt+K"},
        {{keys::kCtrl, keys::kShift, "1"}, "Ctrl+Shift+1"},  // the key, not the "!" it types
        {{keys::kAlt, keys::kF7}, "Alt+F7"},
        {{keys::kCtrl, keys::kAlt, keys::kUp}, "Ctrl+Alt+Up"},
        {{keys::kCtrl, keys::kAlt, keys::kSpace}, "Ctrl+Alt+Space"},
        {{keys::kCtrl, keys::kAlt, ","}, "Ctrl+Alt+,"},
        {{keys::kCtrl, keys::kAlt}, "Ctrl+Alt+,"},  // modifiers alone change nothing
        {{keys::kSuper, "d"}, "Super+D"},
    };
    ASSERT_TRUE(click("#sc-read"));
    for (const auto& c : cases) {
        ASSERT_TRUE(session_->press(c.chord));
        EXPECT_EQ(field(), c.shown) << c.shown;
    }
    // Typed text does not enter the field: only the last key pressed counts.
    ASSERT_TRUE(type("#sc-read", "hello"));
    EXPECT_EQ(field(), "O");

    // Backspace empties the field and Save waits for keys; Esc brings back the saved shortcut.
    ASSERT_TRUE(click("#sc-read"));
    ASSERT_TRUE(session_->press({keys::kBackspace}));
    EXPECT_EQ(field(), "");
    EXPECT_EQ(run("return document.querySelector(\"li[data-action='read'] button\").disabled;"),
              true);
    EXPECT_EQ(run("return document.getElementById('sc-read').placeholder;"),
              run("return window.QuenloI18n.t('pressKeys');"));
    ASSERT_TRUE(session_->press({keys::kEscape}));
    EXPECT_EQ(field(), "Ctrl+Alt+R");
    ASSERT_TRUE(click("li[data-action='read'] button[data-i18n='clearShortcut']"));
    EXPECT_EQ(field(), "");

    // What the field shows is what the program stores and registers.
    ASSERT_TRUE(session_->press({keys::kCtrl, keys::kAlt, "k"}));
    ASSERT_TRUE(session_->press({keys::kEnter}));
    EXPECT_TRUE(eventually(
        [&] { return direct("get_info")["ok"]["settings"]["shortcut_read"] == "Ctrl+Alt+K"; }, 60s))
        << direct("get_info")["ok"]["settings"];
    EXPECT_EQ(
        run("return document.querySelector(\"li[data-action='read'] .field-error\").textContent;"),
        "");
    // Esc now brings back the new one, and in the field it does not stop anything.
    ASSERT_TRUE(session_->press({keys::kBackspace}));
    ASSERT_TRUE(session_->press({keys::kEscape}));
    EXPECT_EQ(field(), "Ctrl+Alt+K");
}

TEST_F(Everyday, RecordingShowsThePassageAndABadOneAsksBeforeAVoiceIsMade) {
    // A three-second tone: the report rates it too short to make a good voice.
    const fs::path tone = home_ / "tone.wav";
    Child make({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=220:duration=3",
                "-ar", "24000", "-ac", "1", tone.string()},
               {});
    ASSERT_EQ(make.wait(60s), 0);
    start({{"QUENLO_TEST_RECORDING", tone.string()}});
    wait_engine();
    choose_language("de");
    ASSERT_TRUE(click("button[data-screen='voices']"));
    EXPECT_EQ(run("return document.getElementById('passage').hidden;"), true);
    ASSERT_TRUE(click("#rec-start"));
    Json passage;
    EXPECT_TRUE(eventually(
        [&] {
            passage = run(R"(
            const p = document.getElementById('passage');
            return [p.hidden, p.getClientRects().length > 0, document.getElementById('passage-text').textContent ===
                    window.QuenloI18n.table('de').passage];)");
            return passage == Json::parse("[false, true, true]");
        },
        60s))
        << passage << Json(error_toasts());
    // The passage speaks the language chosen while it is shown.
    choose_language("ja");
    ASSERT_TRUE(click("button[data-screen='voices']"));
    EXPECT_EQ(run("return document.getElementById('passage-text').textContent === "
                  "window.QuenloI18n.table('ja').passage;"),
              true);
    // Once the microphone is off the passage goes (here the null microphone's silence is refused).
    ASSERT_TRUE(click("#rec-stop"));
    EXPECT_TRUE(eventually(
        [&] { return run("return document.getElementById('passage').hidden;") == true; }, 60s));
    choose_language("en");

    ASSERT_TRUE(click("button[data-screen='voices']"));
    ASSERT_TRUE(click("#rec-import"));
    Json bad;
    ASSERT_TRUE(eventually(
        [&] {
            bad = run(
                "return document.getElementById('report-summary').textContent.includes('3.0') &&"
                " Array.from(document.querySelectorAll('#report-checks li.bad')).map((li) => "
                "li.textContent);");
            return bad.is_array() && !bad.empty();
        },
        60s))
        << bad << Json(error_toasts());

    const auto voices_before = direct("get_info")["ok"]["voices"].size();
    run("window.asked = []; window.confirm = (q) => { window.asked.push(q); return window.answer; "
        "}; window.answer = false;");
    ASSERT_TRUE(type("#voice-name", "Tone"));
    ASSERT_TRUE(click("input[name='consent'][value='own']"));
    ASSERT_TRUE(click("#create-voice"));
    auto asked = run("return window.asked;");
    ASSERT_EQ(asked.size(), 1u) << asked;
    for (const auto& reason : bad)
        EXPECT_NE(asked[0].get<std::string>().find(reason.get<std::string>()), std::string::npos)
            << asked << bad;
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(direct("get_info")["ok"]["voices"].size(), voices_before)
        << "a No still made the voice";
    // A Yes makes it all the same.
    run("window.answer = true;");
    ASSERT_TRUE(click("#create-voice"));
    EXPECT_TRUE(eventually(
        [&] { return direct("get_info")["ok"]["voices"].size() == voices_before + 1; }, 60s))
        << Json(error_toasts());
    EXPECT_EQ(run("return window.asked.length;"), 2);

    // A good recording makes its voice without a question: twenty seconds of speech.
    const fs::path speech = home_ / "speech.wav";
    Child repeat({"ffmpeg", "-v", "error", "-y", "-stream_loop", "4", "-i", QUENLO_SPEECH_WAV,
                  "-ar", "24000", "-ac", "1", speech.string()},
                 {});
    ASSERT_EQ(repeat.wait(60s), 0);
    start({{"QUENLO_TEST_RECORDING", speech.string()}});
    wait_engine();
    ASSERT_TRUE(click("button[data-screen='voices']"));
    ASSERT_TRUE(click("#rec-import"));
    ASSERT_TRUE(eventually(
        [&] {
            return run("return document.querySelectorAll('#report-checks li.bad').length === 0 &&"
                       " document.querySelectorAll('#report-checks li').length > 0;") == true;
        },
        60s))
        << run("return document.getElementById('report-checks').textContent;");
    run("window.asked = []; window.confirm = (q) => { window.asked.push(q); return false; };");
    ASSERT_TRUE(type("#voice-name", "Clear"));
    ASSERT_TRUE(click("input[name='consent'][value='own']"));
    ASSERT_TRUE(click("#create-voice"));
    EXPECT_TRUE(eventually(
        [&] { return direct("get_info")["ok"]["voices"].size() == voices_before + 2; }, 60s))
        << Json(error_toasts());
    EXPECT_EQ(run("return window.asked;"), Json::array());
}

TEST_F(Everyday, AudiobookShowsProgressInsideAChapterAndWhereItsFileIs) {
    // Progress inside the chapter and the time left come from the job's counters, as the worker
    // reports them with each "audiobook" event.
    ASSERT_TRUE(click("button[data-screen='audiobooks']"));
    const Json running = running_audiobook_job();
    struct Case {
        int pieces_done, chars_done;
        double render_secs;
        const char* detail;
    };
    // The time left goes by the pace so far: 2 s a character with 30 left, then 1 s with 10 left.
    for (const auto& c : std::vector<Case>{{1, 50, 100.0, "This chapter: 25 % · About 1:00 left"},
                                           {3, 70, 70.0, "This chapter: 75 % · About 0:10 left"}}) {
        Json job = running;
        job["pieces_done"] = c.pieces_done;
        job["chars_done"] = c.chars_done;
        job["render_secs"] = c.render_secs;
        Json batch = Json::array({Json::array({"audiobook", job.dump()})});
        run("window.__QUENLO_EVENTS__(args[0]);", Json::array({batch.dump()}));
        EXPECT_TRUE(eventually(
            [&] {
                return run("const d = document.querySelector(\"#jobs li[data-id='a1-001'] "
                           ".job-detail\"); return d && d.textContent;") == c.detail;
            },
            60s))
            << run("return document.getElementById('jobs').textContent;");
    }
    ASSERT_TRUE(direct("audiobook_list")["ok"].is_array());

    // A real book: a small document from the library rendered on the engine.
    wait_engine();
    const fs::path doc = home_ / "note.txt";
    std::ofstream(doc)
        << "A short book.\n\nIt has a few sentences, read by the engine into one file.\n";
    auto opened = direct("open_document", {{"path", doc.string()}});
    ASSERT_TRUE(opened.contains("ok")) << opened;
    const auto voice = direct("get_info")["ok"]["voices"][0]["id"];
    auto started =
        direct("audiobook_start",
               {{"docId", opened["ok"]["doc"]["id"]}, {"voiceId", voice}, {"format", "single"}});
    ASSERT_TRUE(started.contains("ok")) << started;
    const auto id = started["ok"]["id"].get<std::string>();
    ASSERT_TRUE(click("button[data-screen='read']"));
    ASSERT_TRUE(click("button[data-screen='audiobooks']"));
    Json seen;
    ASSERT_TRUE(eventually(
        [&] {
            seen =
                run("const li = document.querySelector(`#jobs li[data-id='${args[0]}']`);"
                    "return li && [li.dataset.state, li.querySelector('.job-where') && "
                    "li.querySelector('.job-where').textContent,"
                    " li.querySelector('.job-size') && li.querySelector('.job-size').textContent];",
                    Json::array({id}));
            return seen.is_array() && seen[0] == "done" && seen[2].is_string();
        },
        120s))
        << seen << " " << Json(error_toasts());
    const auto job = direct("audiobook_list")["ok"];
    std::string output;
    for (const auto& j : job)
        if (j["id"] == id) output = j["output"].get<std::string>();
    ASSERT_TRUE(fs::is_regular_file(output)) << output;
    EXPECT_EQ(seen[1], run("return window.QuenloI18n.t('savedTo', {path: args[0]});",
                           Json::array({output})));
    char size[32];
    std::snprintf(size, sizeof size, " · %.1f MB",
                  static_cast<double>(fs::file_size(output)) / (1024 * 1024));
    EXPECT_EQ(seen[2], size) << fs::file_size(output);

    // The folder the books go to is shown as its path.
    EXPECT_EQ(run("return document.getElementById('ab-folder').textContent;"),
              direct("get_info")["ok"]["audiobook_folder"]);
    EXPECT_EQ(fs::path(output).parent_path().string(),
              direct("get_info")["ok"]["audiobook_folder"]);
}

// "Make an audio file": once the last piece is made the bar follows the file's making, moving
// up to full before the file is reported, with its own words and without a Cancel that could
// no longer stop anything. What the page shows is taken at every event the page has handled.
TEST_F(Everyday, MakeAnAudioFileKeepsTheBarMovingWhileTheFileIsMade) {
    wait_engine();
    ASSERT_TRUE(type("#text", kLongText));
    // Listeners added after the page's own run after them: each sees the page as it answered.
    run(R"(
        window.genSeen = [];
        const $ = (id) => document.getElementById(id);
        for (const name of ['gen-progress', 'gen-encoding', 'gen-done']) {
          await window.__QUENLO__.event.listen(name, (e) => window.genSeen.push({
            name, payload: e.payload, hidden: $('gen-progress').hidden, value: $('gen-progress').value,
            max: $('gen-progress').max, text: $('gen-text').textContent,
            cancel: $('cancel-generate').hidden}));
        }
    )");
    ASSERT_TRUE(click("#generate"));
    Json seen;
    ASSERT_TRUE(eventually(
        [&] {
            seen = run("return window.genSeen;");
            return seen.is_array() && !seen.empty() && seen.back()["name"] == "gen-done";
        },
        180s))
        << seen << " " << Json(error_toasts());
    ASSERT_TRUE(seen.back()["payload"]["error"].is_null()) << seen.back();
    EXPECT_TRUE(seen.back()["hidden"].get<bool>());

    std::size_t progress = 0, encoding = 0;
    std::map<std::string, int> by_stage;
    double last_value = -1;
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
        const Json& s = seen[i];
        if (s["name"] == "gen-progress") {
            // The pieces come first, all of them.
            EXPECT_EQ(encoding, 0u) << s;
            ++progress;
            continue;
        }
        ASSERT_EQ(s["name"], "gen-encoding") << s;
        ASSERT_GT(progress, 0u);
        ++encoding;
        const double whole = s["payload"]["audio_secs"].get<double>();
        const int pct = static_cast<int>(std::floor(100 * s["payload"]["share"].get<double>()));
        ++by_stage[s["payload"]["stage"].get<std::string>()];
        EXPECT_FALSE(s["hidden"].get<bool>()) << s;
        EXPECT_TRUE(s["cancel"].get<bool>()) << s;
        EXPECT_EQ(s["max"], 100) << s;
        EXPECT_EQ(s["value"], pct) << s;
        EXPECT_GE(s["value"].get<double>(), last_value) << s;
        last_value = s["value"].get<double>();
        EXPECT_EQ(s["text"], run("return window.QuenloI18n.t('genEncoding', {pct: args[0], secs: "
                                 "window.Quenlo.fmtSecs(args[1])});",
                                 Json::array({pct, whole})))
            << s;
    }
    const Json& last_piece = seen[progress - 1]["payload"];
    EXPECT_EQ(last_piece["done"], last_piece["total"]);
    // From the empty file to the whole one, through each stage of its making (the speech
    // stretched to the reading speed, marked, encoded): at least each one's start and its end.
    ASSERT_GE(encoding, 6u) << seen;
    for (const char* stage : {"stretch", "mark", "encode"}) EXPECT_GE(by_stage[stage], 2) << stage;
    EXPECT_EQ(seen[progress]["value"], 0);
    EXPECT_EQ(last_value, 100);
}

// The Library calls a document finished when its end was heard: a Stop in the middle of the last
// paragraph (paused there first, so the stop comes before its end whatever the machine's pace)
// keeps the place without the mark; reading on from there to the end by itself marks it.
TEST_F(Everyday, TheLibraryCallsADocumentFinishedOnlyOnceItsEndWasHeard) {
    wait_engine();
    ASSERT_NO_FATAL_FAILURE(open_story());
    // The document's line on the Library screen, once the screen has read the library again.
    const auto library_row = [&] {
        run("window.libraryRead = false; window.plainInvoke = window.plainInvoke || "
            "window.__QUENLO__.invoke;"
            "window.__QUENLO__.invoke = async (...a) => { const v = await window.plainInvoke(...a);"
            "  if (a[0] === 'library_list') window.libraryRead = true; return v; };");
        EXPECT_TRUE(click("button[data-screen='library']"));
        Json row;
        EXPECT_TRUE(eventually([&] {
            row =
                run("const li = document.querySelector('#library li'); return "
                    "window.libraryRead && li && li.querySelector('.muted').textContent;");
            return row.is_string();
        })) << row;
        run("window.__QUENLO__.invoke = window.plainInvoke;");
        EXPECT_TRUE(click("button[data-screen='read']"));
        return row.is_string() ? row.get<std::string>() : std::string();
    };
    const std::string finished = run("return window.QuenloI18n.t('finished');").get<std::string>();
    ASSERT_NO_FATAL_FAILURE(read_to_the_last_piece_and_pause());
    const int last = static_cast<int>(reading("spans").size()) - 1;
    ASSERT_TRUE(click("#stop"));
    ASSERT_TRUE(eventually([&] { return reader_piece() == -1; }));
    const Json last_start = run("return window.Quenlo.state.doc.from;");
    ASSERT_TRUE(eventually([&] { return stored()["position"] == last_start; })) << stored();
    EXPECT_EQ(stored()["finished"], false) << stored();
    EXPECT_EQ(library_row().find(finished), std::string::npos);

    // Read on from the place kept: the last paragraph, to its end.
    ASSERT_TRUE(click("#read"));
    EXPECT_EQ(reading("first"), last);
    ASSERT_TRUE(eventually([&] { return reader_piece() == -1; }, 180s)) << reader_piece();
    ASSERT_TRUE(eventually([&] { return stored()["finished"] == true; })) << stored();
    EXPECT_NE(library_row().find(finished), std::string::npos);
    EXPECT_EQ(error_toasts(), std::vector<std::string>{});
}

// The studio on a session bus of the test's own, where its tray's menu can be reached.
class OnItsOwnBus : public Everyday {
  protected:
    void SetUp() override {
        bus_env_ = window_env(display_, home_);
        ASSERT_TRUE(start_session_bus(bus_, bus_env_, home_)) << read_text(home_ / "bus.txt");
        start({{"DBUS_SESSION_BUS_ADDRESS", bus_env_["DBUS_SESSION_BUS_ADDRESS"]}});
    }
    void TearDown() override {
        session_.reset();
        bus_.stop();
    }
    Env bus_env_;  // the window environment on that bus
    Child bus_;
};

// A reading stopped from outside the page, by the stop shortcut, the tray or a voice preview, is no
// end heard, in its last paragraph as anywhere: the book keeps its place without the mark. Reading
// on from there to the end by itself marks it.
TEST_F(OnItsOwnBus, AStopFromOutsideThePageLeavesTheBookUnfinished) {
    wait_engine();
    ASSERT_NO_FATAL_FAILURE(open_story());
    const std::string x = display_.name();
    struct Stop {
        const char* name;
        std::function<void()> act;
    };
    const Stop stops[] = {
        {"the stop shortcut",
         [&] {
             // Once the program holds the shortcut's keys.
             ASSERT_TRUE(
                 eventually([&] { return !test::another_client_can_grab('s', x.c_str()); }, 60s));
             Child keys({"xdotool", "key", "ctrl+alt+s"}, window_env(display_, home_));
             EXPECT_EQ(keys.wait(60s), 0);
         }},
        {"the tray's Stop reading",
         [&] {
             const Env& env = bus_env_;
             const auto programs = processes_of(QUENLO_STUDIO, home_);
             ASSERT_EQ(programs.size(), 1u);
             // The item's label as the menu's layout writes it, the shortcut after a tab.
             TrayItem item;
             ASSERT_TRUE(eventually(
                 [&] {
                     item = tray_item(env, home_, programs[0], "Stop reading\\tCtrl+Alt+S");
                     return !item.owner.empty();
                 },
                 60s))
                 << read_text(home_ / "gdbus.txt");
             click_tray_item(env, home_, item);
         }},
        // A preview silences the reading first, whether or not the voice has a clip.
        {"a voice preview",
         [&] {
             direct("voice_preview", {{"id", "no-such-voice"}, {"lang", "en"}});
         }},
    };
    // The places the page has kept, each once the program has stored it.
    run("window.placesKept = []; window.plainInvoke = window.plainInvoke || "
        "window.__QUENLO__.invoke;"
        "window.__QUENLO__.invoke = async (...a) => { const v = await window.plainInvoke(...a);"
        "  if (a[0] === 'library_set_position') window.placesKept.push(a[1]); return v; };");
    std::size_t kept = 0;
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.name);
        ASSERT_NO_FATAL_FAILURE(read_to_the_last_piece_and_pause());
        ASSERT_NO_FATAL_FAILURE(stop.act());
        ASSERT_TRUE(eventually([&] { return reader_piece() == -1; }, 60s)) << reader_piece();
        Json places;
        ASSERT_TRUE(eventually([&] {
            places = run("return window.placesKept;");
            return places.is_array() && places.size() > kept;
        })) << places;
        kept = places.size();
        EXPECT_EQ(places.back()["finished"], false) << places;
        EXPECT_EQ(stored()["finished"], false) << stored();
        EXPECT_EQ(stored()["position"], run("return window.Quenlo.state.doc.from;")) << stored();
    }
    ASSERT_TRUE(click("#read"));
    ASSERT_TRUE(eventually([&] { return reader_piece() == -1; }, 180s)) << reader_piece();
    ASSERT_TRUE(eventually([&] { return stored()["finished"] == true; })) << stored();
}

// A cloned voice of the user's beside the ready-made ones, written before the start.
class ClonedVoice : public Everyday {
  protected:
    static constexpr const char* kId = "v1700000000-00ab";
    void SetUp() override {
        const fs::path dir = home_ / "data" / "app.quenlo.studio" / "voices" / kId;
        fs::create_directories(dir);
        std::ofstream(dir / "meta.json")
            << R"({"id": "v1700000000-00ab", "name": "My own voice", "created": 1700000000,)"
               R"( "transcript": "Hello there.", "consent": {"kind": "own", "confirmed_at": 1}})";
        start();
    }
};

// Voices offer Preview where the program has a clip for it: on every ready-made voice, whose clip
// then plays, and never on the user's own voice.
TEST_F(ClonedVoice, PreviewIsOfferedOnlyWhereThereIsOne) {
    ASSERT_TRUE(click("button[data-screen='voices']"));
    Json rows;
    ASSERT_TRUE(eventually([&] {
        rows = run(
            "return Array.from(document.querySelectorAll('#voices li')).map((li) => [li.dataset.id,"
            " !!li.querySelector(\"button[data-i18n='preview']\")]);");
        return rows.is_array() && rows.size() > 1;
    })) << rows;
    const Json listed = direct("get_info")["ok"]["voices"];
    ASSERT_EQ(rows.size(), listed.size()) << rows;
    std::size_t ready_made = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], listed[i]["id"]);
        EXPECT_EQ(rows[i][1], listed[i]["preview"]) << rows[i];
        EXPECT_EQ(rows[i][1], listed[i]["builtin"]) << rows[i];
        ready_made += listed[i]["builtin"] == true;
    }
    EXPECT_EQ(rows[0], Json::array({kId, false}));
    ASSERT_GT(ready_made, 0u);

    // The first ready-made voice's Preview plays its clip, without an error.
    run("document.getElementById('pending-audio').removeAttribute('src');");
    ASSERT_TRUE(click("#voices li:nth-child(2) button[data-i18n='preview']"));
    EXPECT_TRUE(eventually([&] {
        return run("return !!document.getElementById('pending-audio').getAttribute('src');") ==
               true;
    })) << Json(error_toasts());
    EXPECT_EQ(error_toasts(), std::vector<std::string>{});
}

TEST_F(Everyday, HeaderShowsTheProgramsOneNameInEveryLanguage) {
    // The window's title, which the window manager and the tray show, is the program's name.
    const auto title = Json::parse(http("GET", session_->url("/title")).body, nullptr, false);
    ASSERT_TRUE(title.is_object()) << title;
    ASSERT_EQ(title["value"], "Tallowby");
    for (const char* lang : kLanguages) {
        choose_language(lang);
        EXPECT_EQ(run("return document.querySelector('header .brand').textContent.trim();"),
                  title["value"])
            << lang;
    }
    // The program's own messages use it too.
    choose_language("en");
    const auto refused = direct("set_shortcut", {{"action", "read"}, {"accel", "Ctrl+Alt+Nope"}});
    ASSERT_TRUE(refused.contains("error")) << refused;
    ASSERT_TRUE(refused["error"]["message"].is_string()) << refused;
    EXPECT_NE(refused["error"]["message"].get<std::string>().find("Tallowby"), std::string::npos)
        << refused;
}

TEST_F(Everyday, OpenADocumentShowsOneDialogTitledInTheInterfaceLanguage) {
    const std::pair<const char*, const char*> titles[] = {{"en", "Open a document"},
                                                          {"ja", "\u6587\u66f8\u3092\u958b\u304f"}};
    ::Display* x = open_x(display_);
    ASSERT_NE(x, nullptr);
    // The dialogs shown besides the main window.
    const auto dialogs = [&] {
        auto shown = shown_window_titles(x);
        std::erase(shown, std::string("Tallowby"));
        return shown;
    };
    // The answers the page has had to its asks for a document.
    const auto answered = [&] { return run("return window.answered;").get<int>(); };
    for (const auto& [lang, title] : titles) {
        choose_language(lang);
        ASSERT_TRUE(click("button[data-screen='read']"));
        run("window.answered = 0;"
            "window.plainInvoke = window.plainInvoke || window.__QUENLO__.invoke;"
            "window.__QUENLO__.invoke = async (...a) => {"
            "  try { return await window.plainInvoke(...a); }"
            "  finally { if (a[0] === 'open_document') window.answered += 1; } };");
        // Each click asks for a dialog while the first is still open.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(click("#open-doc")) << i;
        std::vector<std::string> shown;
        EXPECT_TRUE(eventually(
            [&] {
                shown = dialogs();
                return std::count(shown.begin(), shown.end(), std::string(title)) == 1;
            },
            60s))
            << lang << " " << Json(shown);
        // The later clicks have had their answers, none: still one dialog.
        EXPECT_TRUE(eventually([&] { return answered() == 2; }, 60s)) << answered();
        EXPECT_EQ(dialogs(), std::vector<std::string>{title}) << lang;
        // Escape closes it; the page is answered with nothing chosen. Focusing the dialog can fail
        // while it settles (xdotool then ends with an X error, the key pressed or not), so Escape
        // is pressed again until the dialog has gone; once it has, the search presses nothing.
        EXPECT_TRUE(eventually(
            [&] {
                Child esc(
                    {"xdotool", "search", "--onlyvisible", "--name", std::string("^") + title + "$",
                     "windowfocus", "--sync", "key", "Escape"},
                    window_env(display_, home_));
                esc.wait(60s);
                return eventually([&] { return dialogs().empty(); }, 3s);
            },
            60s))
            << Json(dialogs());
        EXPECT_TRUE(eventually([&] { return (shown = dialogs()).empty() && answered() == 3; }, 60s))
            << Json(shown) << " " << answered();
        EXPECT_EQ(error_toasts(), std::vector<std::string>{});
        run("window.__QUENLO__.invoke = window.plainInvoke;");
    }
    XCloseDisplay(x);
}

TEST_F(Everyday, RecordingKeepsThePassageInViewAtTheWindowsSize) {
    wait_engine();
    ASSERT_EQ(run("return [window.innerWidth, window.innerHeight];"), Json::parse("[1100, 760]"));
    ASSERT_TRUE(click("button[data-screen='voices']"));
    ASSERT_TRUE(click("#rec-start"));
    const auto in_view = R"(
        const inside = (id) => { const r = document.getElementById(id).getBoundingClientRect();
          return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight; };
        return [inside('passage'), inside('rec-stop')];)";
    Json seen;
    EXPECT_TRUE(
        eventually([&] { return (seen = run(in_view)) == Json::parse("[true, true]"); }, 60s))
        << seen << " "
        << run("return document.getElementById('passage').getBoundingClientRect().bottom;");
    ASSERT_TRUE(click("#rec-stop"));
}

TEST_F(Everyday, ShortcutFieldNamesKeysThatAreTakenOrLackAModifier) {
    ASSERT_TRUE(click("button[data-screen='settings']"));
    const auto said = [&] {
        return run(
            "const li = document.querySelector(\"li[data-action='read']\");"
            "return [li.querySelector('input').value, li.querySelector('.field-error').textContent,"
            " li.querySelector('button').disabled, "
            "li.querySelector('input').getAttribute('aria-invalid')];");
    };
    struct Case {
        const char* lang;
        std::vector<std::string> chord;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"en",
         {keys::kCtrl, keys::kAlt, "s"},
         {"Ctrl+Alt+S", "Ctrl+Alt+S is already the shortcut for \u201cStop reading\u201d.", true,
          "true"}},
        {"en",
         {"r"},
         {"R", "Add Ctrl, Alt or Super to the key, so it doesn\u2019t clash with typing.", true,
          "true"}},
        {"en",
         {keys::kShift, "r"},
         {"Shift+R", "Add Ctrl, Alt or Super to the key, so it doesn\u2019t clash with typing.",
          true, "true"}},
        {"en", {keys::kCtrl, keys::kAlt, "k"}, {"Ctrl+Alt+K", "", false, "false"}},
        {"ja",
         {keys::kCtrl, keys::kAlt, "o"},
         {"Ctrl+Alt+O",
          "Ctrl+Alt+O "
          "\u306f\u3059\u3067\u306b\u300c\u753b\u9762\u306e\u6587\u5b57\u3092\u8aad\u307f\u4e0a"
          "\u3052\u308b\u300d\u306e\u30b7\u30e7\u30fc\u30c8\u30ab\u30c3\u30c8\u3067\u3059\u3002",
          true, "true"}},
        // Its own saved shortcut is no clash.
        {"ja", {keys::kCtrl, keys::kAlt, "r"}, {"Ctrl+Alt+R", "", false, "false"}},
    };
    std::string lang_now = "en";
    for (const auto& c : cases) {
        if (c.lang != lang_now) {
            choose_language(c.lang);
            lang_now = c.lang;
            ASSERT_TRUE(click("button[data-screen='settings']"));
        }
        ASSERT_TRUE(click("#sc-read"));
        ASSERT_TRUE(session_->press(c.chord));
        EXPECT_EQ(said(), c.expected) << c.expected[0];
    }
    // Enter does not save keys that are taken; the program keeps its shortcuts.
    ASSERT_TRUE(click("#sc-read"));
    ASSERT_TRUE(session_->press({keys::kCtrl, keys::kAlt, "s"}));
    ASSERT_TRUE(session_->press({keys::kEnter}));
    std::this_thread::sleep_for(500ms);
    const auto settings = direct("get_info")["ok"]["settings"];
    EXPECT_EQ(settings["shortcut_read"], "Ctrl+Alt+R") << settings;
    EXPECT_EQ(settings["shortcut_stop"], "Ctrl+Alt+S") << settings;
}

TEST_F(Everyday, AGlobalShortcutPressedInAShortcutFieldReachesTheField) {
    const std::string x = display_.name();
    const auto held = [&] { return !test::another_client_can_grab('s', x.c_str()); };
    ASSERT_TRUE(click("button[data-screen='settings']"));
    ASSERT_TRUE(eventually(held, 60s));
    // In the field the program lets go of its shortcuts, so the keys of one reach the page.
    ASSERT_TRUE(click("#sc-read"));
    EXPECT_TRUE(eventually([&] { return !held(); }, 60s));
    // The hidden badge window bears the same title: only the shown main window may take the focus.
    Child focus(
        {"xdotool", "search", "--onlyvisible", "--name", "^Tallowby$", "windowfocus", "--sync"},
        window_env(display_, home_));
    ASSERT_EQ(focus.wait(60s), 0);
    // A window that takes the focus may first tell the page of a blur, and the page then asks for
    // the shortcuts back until the focus returns. The keys go once the page has the focus in the
    // field, every ask it sent before has been taken (commands of the main thread are taken in
    // order) and the program has let go of the keys.
    const auto settled = [&] {
        return run("await new Promise((resolve) => setTimeout(resolve));"
                   "await window.__QUENLO__.invoke('get_status', {});"
                   "return document.hasFocus() && document.activeElement.id === 'sc-read';") ==
                   true &&
               !held();
    };
    ASSERT_TRUE(eventually(settled, 60s));
    Child keys({"xdotool", "key", "ctrl+alt+s"}, window_env(display_, home_));
    EXPECT_EQ(keys.wait(60s), 0);
    const auto said = [&] {
        return run(
            "const li = document.querySelector(\"li[data-action='read']\");"
            "return [li.querySelector('input').value, "
            "li.querySelector('.field-error').textContent];");
    };
    const Json expected = {"Ctrl+Alt+S",
                           "Ctrl+Alt+S is already the shortcut for \u201cStop reading\u201d."};
    EXPECT_TRUE(eventually([&] { return said() == expected; }, 60s)) << said();
    // Out of the field they are the program's again.
    // The page asks for them back on the turn after the blur. A probe's own grab while that ask
    // is taken would keep them from the program, so the probes begin once a command the page
    // sends after it has been answered: commands of the main thread are taken in order.
    EXPECT_EQ(run("document.activeElement.blur();"
                  "await new Promise((resolve) => setTimeout(resolve));"
                  "await window.__QUENLO__.invoke('get_status', {});"
                  "return true;"),
              true);
    EXPECT_TRUE(eventually(held, 60s));
}

TEST_F(Everyday, QuietHoursShowTheFocusRingAndPausedReadingIsNotSpeaking) {
    ASSERT_TRUE(click("button[data-screen='agents']"));
    // From the keyboard, as a person moves on from the switch to the first time field.
    run("document.getElementById('quiet-hours').focus();");
    for (const char* id : {"quiet-from", "quiet-to"}) {
        // Past the field's label to the field itself; its hour and minute take Tab on their own.
        for (int i = 0;
             i < 8 && run("return document.activeElement && document.activeElement.id;") != id; ++i)
            ASSERT_TRUE(session_->press({"\uE004"}));
        ASSERT_EQ(run("return document.activeElement.id;"), id);
        EXPECT_EQ(run("const s = getComputedStyle(document.getElementById(args[0]));"
                      " return [s.outlineStyle, s.outlineWidth];",
                      Json::array({id})),
                  Json::parse(R"(["solid", "3px"])"))
            << id;
    }

    wait_engine();
    ASSERT_TRUE(click("button[data-screen='read']"));
    ASSERT_TRUE(type("#text", kLongText));
    ASSERT_TRUE(click("#read"));
    const auto lit = [&] { return run("return !document.getElementById('speaking').hidden;"); };
    ASSERT_TRUE(eventually([&] { return lit() == true; }, 60s)) << Json(error_toasts());
    ASSERT_TRUE(click("#pause"));
    EXPECT_TRUE(eventually([&] { return lit() == false; }, 60s));
    // It stays dark while paused, whatever the program says of the reading meanwhile.
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(lit(), false);
    ASSERT_TRUE(click("#pause"));
    EXPECT_TRUE(eventually([&] { return lit() == true; }, 60s));
    ASSERT_TRUE(click("#stop"));
    EXPECT_TRUE(eventually([&] { return lit() == false; }, 60s));
}

}  // namespace
}  // namespace quenlo::testing_window
