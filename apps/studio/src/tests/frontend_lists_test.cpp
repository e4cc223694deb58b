// Long lists in the real studio window: a history of 10,000 entries and a library of 1,000
// documents, written to the data folder before the start. The screens answer typing, tab switches
// and a row's buttons (on the row they belong to), and scrolling to the end shows the last entry.
#include <gtest/gtest.h>

#include "apps/studio/src/tests/seeded_lists.h"
#include "apps/studio/src/tests/window_support.h"

namespace quenlo::testing_window {
namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 10000;
constexpr int kDocs = 1000;

class LongLists : public WindowTest {
  protected:
    // The lists are written once, for every test of the suite.
    static void SetUpTestSuite() {
        lists_ = new fs::path(fresh_dir("lists"));
        seeded::write_lists(*lists_ / "data" / "app.quenlo.studio", kEntries, kDocs);
    }
    static void TearDownTestSuite() { delete lists_; }
    void SetUp() override {
        home_ = *lists_;
        start();
    }
    // Scrolls the window so that the row of `id` in `list` is in view, as a person would with the
    // scroll bar (the list draws the rows near the view), and gives that row's selector.
    std::string scroll_to(const std::string& list, const std::string& id) {
        const std::string css = "#" + list + " li[data-id='" + id + "']";
        EXPECT_TRUE(eventually(
            [&] {
                // Once in view, two frames more: the list's own redraw after the scroll is done
                // before the row is clicked.
                return run("const li = document.querySelector(args[0]);"
                           "if (li) { li.scrollIntoView({block: 'center'});"
                           "  await new Promise((r) => requestAnimationFrame(() => "
                           "requestAnimationFrame(r)));"
                           "  const r = li.getBoundingClientRect();"
                           "  return li.isConnected && r.top >= 0 && r.bottom <= innerHeight; }"
                           "const l = document.getElementById(args[1]), all = args[1] === "
                           "'history' ?"
                           "  window.Quenlo.state.history : window.Quenlo.state.docs;"
                           "const i = all.findIndex((x) => x.id === args[2]);"
                           "window.scrollTo(0, l.getBoundingClientRect().top + scrollY + i * "
                           "l.scrollHeight / all.length - innerHeight / 2);"
                           "return false;",
                           Json::array({css, list, id})) == true;
            },
            60s))
            << id;
        return css;
    }

    inline static fs::path* lists_ = nullptr;
};

TEST_F(LongLists, HistoryOfTenThousandEntriesAnswersTypingScrollingAndRowButtons) {
    ASSERT_TRUE(click("button[data-screen='history']"));
    ASSERT_TRUE(eventually(
        [&] { return run("return window.Quenlo.state.history.length;") == kEntries; }, 60s))
        << run("return window.Quenlo.state.history.length;");
    // The usage line counts them with the language's thousands separator.
    EXPECT_TRUE(eventually([&] {
        return run("return document.getElementById('history-usage').textContent.startsWith("
                   "'10,000 items, ');") == true;
    })) << run("return document.getElementById('history-usage').textContent;");
    // Newest first; only the rows near the view are in the page.
    EXPECT_EQ(run("return document.querySelector('#history li .snippet').textContent;"),
              seeded::entry_text(kEntries - 1));
    const auto drawn = run("return document.querySelectorAll('#history li').length;").get<int>();
    EXPECT_GT(drawn, 5);
    EXPECT_LT(drawn, 500);

    // Typing into a field of the screen goes in.
    ASSERT_TRUE(type("#keep-items", "250"));
    EXPECT_EQ(run("return document.getElementById('keep-items').value;"), "250");

    // The end of the list shows the oldest entry, its last row.
    ASSERT_TRUE(eventually(
        [&] {
            return run("const l = document.getElementById('history');"
                       "window.scrollTo(0, l.getBoundingClientRect().bottom + scrollY - "
                       "innerHeight);"
                       "await new Promise((r) => requestAnimationFrame(() => "
                       "requestAnimationFrame(r)));"
                       "const last = l.lastElementChild, r = last.getBoundingClientRect();"
                       "return last.querySelector('.snippet').textContent === args[0] && r.top >= "
                       "0 && r.bottom <= innerHeight;",
                       Json::array({seeded::entry_text(0)})) == true;
        },
        60s))
        << run("return document.getElementById('history').lastElementChild.textContent;");

    // Delete on a row in the middle asks about that entry; a No keeps it, a Yes removes it alone,
    // and the rows around stay in view.
    const std::string middle = seeded::record_id("h", 4321);
    const std::string row = scroll_to("history", middle);
    run("window.asked = []; window.confirm = (q) => { window.asked.push(q); return window.answer; "
        "}; window.answer = false;");
    // On a busy machine a click can land while the list redraws the rows around the view; it is
    // sent again only when no question came of it, so each press asks exactly once.
    const auto press_delete = [&] {
        const auto asked = [&] { return run("return window.asked.length;").get<std::size_t>(); };
        const std::size_t before = asked();
        return eventually(
            [&] {
                (void)click(row + " button.danger");
                return eventually([&] { return asked() > before; }, 3s);
            },
            30s);
    };
    ASSERT_TRUE(press_delete());
    EXPECT_EQ(run("return window.asked.length === 1 && window.asked[0].includes(args[0]);",
                  Json::array({seeded::entry_text(4321)})),
              true)
        << run("return window.asked;");
    EXPECT_EQ(direct("list_history")["ok"].size(), static_cast<std::size_t>(kEntries));
    run("window.answer = true;");
    ASSERT_TRUE(press_delete());
    ASSERT_TRUE(eventually(
        [&] { return run("return window.Quenlo.state.history.length;") == kEntries - 1; }, 60s));
    auto left = direct("list_history")["ok"];
    ASSERT_EQ(left.size(), static_cast<std::size_t>(kEntries - 1));
    EXPECT_EQ(
        std::count_if(left.begin(), left.end(), [&](const Json& e) { return e["id"] == middle; }),
        0);
    EXPECT_EQ(run("return document.querySelector(args[0]) === null && "
                  "!!document.querySelector(`#history li[data-id='${args[1]}']`);",
                  Json::array({row, seeded::record_id("h", 4320)})),
              true);

    // Another screen answers the tab at once, and History comes back with its rows.
    ASSERT_TRUE(click("button[data-screen='settings']"));
    EXPECT_EQ(run("return document.body.dataset.screen;"), "settings");
    ASSERT_TRUE(click("button[data-screen='history']"));
    EXPECT_TRUE(eventually([&] {
        return run("return document.querySelectorAll('#history li').length > 5;") == true;
    }));
}

// While a long history is read the screen says so; at no moment does it say the history is
// empty. Every change of the two lines and of the screen is watched in the page itself.
TEST_F(LongLists, HistorySaysItIsLoadingAndNeverThatItIsEmpty) {
    run(R"(
        window.seen = {empty: [], loading: false, rowsWhileLoading: false};
        const empty = document.getElementById('history-empty'), loading = document.getElementById('history-loading');
        const screen = document.getElementById('screen-history');
        const look = () => {
          if (screen.hidden) return;
          if (!empty.hidden) window.seen.empty.push(window.Quenlo.state.history.length);
          if (loading && !loading.hidden) {
            window.seen.loading = true;
            if (document.querySelector('#history li')) window.seen.rowsWhileLoading = true;
          }
        };
        const watch = new MutationObserver(look);
        for (const e of [empty, loading, screen, document.getElementById('history')])
          if (e) watch.observe(e, {attributes: true, childList: true});
        window.stopWatching = () => watch.disconnect();)");
    ASSERT_TRUE(click("button[data-screen='history']"));
    // Another test of the suite may have deleted an entry or two.
    ASSERT_TRUE(eventually(
        [&] {
            return run("return window.Quenlo.state.history.length;").get<int>() > kEntries - 10;
        },
        60s))
        << run("return window.Quenlo.state.history.length;");
    EXPECT_TRUE(eventually(
        [&] { return run("return document.getElementById('history-loading').hidden;") == true; },
        60s));
    run("window.stopWatching();");
    auto seen = run("return window.seen;");
    EXPECT_EQ(seen["empty"], Json::array()) << "the screen said the history was empty";
    EXPECT_EQ(seen["loading"], true) << "the screen never said it was loading";
    EXPECT_EQ(run("return document.getElementById('history-empty').hidden;"), true);
    EXPECT_EQ(run("return document.querySelector('#history li .snippet').textContent;"),
              seeded::entry_text(kEntries - 1));
}

// The newest rows are read while History is hidden; a reading finished meanwhile is the first row
// the screen shows when it opens, before the whole list is in.
TEST_F(LongLists, HistoryOpensOnTheNewestRowsAfterAReadingWhileHidden) {
    wait_engine();
    run("window.changes = 0;"
        "window.__QUENLO__.event.listen('history-changed', () => { window.changes += 1; });");
    const std::string words = "A reading finished while the history was hidden.";
    ASSERT_TRUE(type("#text", words));
    ASSERT_TRUE(click("#read"));
    ASSERT_TRUE(eventually([&] { return run("return window.changes;").get<int>() > 0; }, 60s));
    // The first rows of the shown screen, taken while it still says it is loading.
    run(R"(
        window.firstRow = null;
        const screen = document.getElementById('screen-history'), list = document.getElementById('history');
        const look = () => {
          const li = list.querySelector('li .snippet');
          if (window.firstRow === null && !screen.hidden && li &&
              !document.getElementById('history-loading').hidden) window.firstRow = li.textContent;
        };
        const watch = new MutationObserver(look);
        for (const e of [screen, list]) watch.observe(e, {attributes: true, childList: true});
        window.stopWatching = () => watch.disconnect();)");
    ASSERT_TRUE(click("button[data-screen='history']"));
    ASSERT_TRUE(eventually(
        [&] { return run("return document.getElementById('history-loading').hidden;") == true; },
        60s));
    run("window.stopWatching();");
    EXPECT_EQ(run("return window.firstRow;"), words);
    EXPECT_EQ(run("return document.querySelector('#history li .snippet').textContent;"), words);
}

TEST_F(LongLists, LibraryOfAThousandDocumentsOpensTheRowsOwnDocument) {
    ASSERT_TRUE(click("button[data-screen='library']"));
    ASSERT_TRUE(eventually(
        [&] { return run("return (window.Quenlo.state.docs || []).length;") == kDocs; }, 60s))
        << run("return window.Quenlo.state.docs.length;");
    EXPECT_LT(run("return document.querySelectorAll('#library li').length;").get<int>(), 500);
    // The audiobook screen's picker offers every document.
    EXPECT_EQ(run("return document.querySelectorAll('#ab-doc option').length;"), kDocs);

    // Open on a row far down opens that row's document in the reader.
    const std::string row = scroll_to("library", seeded::record_id("d", 123));
    ASSERT_TRUE(click(row + " button:nth-of-type(1)"));
    EXPECT_TRUE(eventually([&] {
        return run("return document.body.dataset.screen === 'read' && "
                   "document.getElementById('doc-title').textContent;") == seeded::doc_title(123);
    })) << run("return document.getElementById('doc-title').textContent;");

    // Make an audiobook on another row picks that document.
    ASSERT_TRUE(click("button[data-screen='library']"));
    const std::string other = scroll_to("library", seeded::record_id("d", 7));
    ASSERT_TRUE(click(other + " button:nth-of-type(2)"));
    EXPECT_EQ(run("return document.body.dataset.screen;"), "audiobooks");
    EXPECT_EQ(run("return document.getElementById('ab-doc').value;"), seeded::record_id("d", 7));
}

}  // namespace
}  // namespace quenlo::testing_window
