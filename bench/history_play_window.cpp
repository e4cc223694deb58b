// History → Play in the real window: the time from the press of an entry's Play button until its
// player starts playing, for the first play after the program started and for the plays after it.
// One audio file is made once with "Make an audio file"; then each round starts the program
// afresh on the same home (its caches kept, as a person's are), opens History and presses Play a
// few times, then presses Speak again a few times. Prints the median and quartiles of the first
// plays and of the later ones, and of the first play's parts: the answer of `history_audio_file`
// and the player's start after it. The history holds ENTRIES more entries (10,000) and the library
// DOCS documents (1,000). Usage: [ROUNDS=7] [ENTRIES=10000] [DOCS=1000] bench/history_play_window,
// under dbus-run-session like the window tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "apps/studio/src/tests/seeded_lists.h"
#include "apps/studio/src/tests/window_support.h"

namespace quenlo::testing_window {
namespace {

namespace fs = std::filesystem;

int from_env(const char* name, int otherwise) {
    const char* n = std::getenv(name);
    return n ? std::max(0, std::atoi(n)) : otherwise;
}

struct Figures {
    std::vector<double> first, later, answer, start, speak_first, speak_later;
};

void print(const char* name, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[static_cast<std::size_t>(q * double(v.size() - 1) + 0.5)]; };
    std::printf("%-34s median %7.0f ms   (%5.0f-%5.0f, %zu plays)\n", name, at(0.5), at(0.25),
                at(0.75), v.size());
}

// Presses Play on the first entry and gives {ms to playing, ms to the answer}, or nothing.
std::optional<std::pair<double, double>> play_once(Session& s) {
    auto r = s.run(R"(
        const player = document.getElementById('history-player');
        player.pause();
        const button = document.querySelector('#history li button[data-i18n="play"]');
        if (!button) return {thrown: 'no play button'};
        // The answer of history_audio_file, seen where the page asks for it.
        const invoke = window.__QUENLO__.invoke;
        let answered = 0;
        window.__QUENLO__.invoke = async (...a) => {
          const v = await invoke(...a);
          if (a[0] === 'history_audio_file') answered = performance.now();
          return v;
        };
        const began = performance.now();
        const playing = new Promise((ok) => player.addEventListener('playing', ok, {once: true}));
        button.click();
        const late = new Promise((ok) => setTimeout(() => ok('late'), 30000));
        const how = await Promise.race([playing, late]);
        window.__QUENLO__.invoke = invoke;
        player.pause();
        if (how === 'late') return {thrown: 'no playing event: ' + (player.error ? 'error ' + player.error.code + ' ' + player.error.message : player.readyState)};
        return [performance.now() - began, answered - began];
    )");
    if (!r.is_array()) {
        std::fprintf(stderr, "play: %s\n", r.dump().c_str());
        return std::nullopt;
    }
    return std::make_pair(r[0].get<double>(), r[1].get<double>());
}

// Presses Speak again on the first entry and gives the ms until its audio starts (the player's
// status says so), then stops it; nothing when it never starts.
std::optional<double> speak_once(Session& s) {
    auto r = s.run(R"(
        const button = document.querySelector('#history li button[data-i18n="speakAgain"]');
        if (!button) return {thrown: 'no speak button'};
        let stop = null;
        const started = new Promise(async (ok) => {
          stop = await window.__QUENLO__.event.listen('reading', (e) => {
            if (e.payload && e.payload.started) ok(performance.now());
          });
        });
        while (!stop) await new Promise((ok) => setTimeout(ok, 1));
        const began = performance.now();
        button.click();
        const late = new Promise((ok) => setTimeout(() => ok(-1), 30000));
        const at = await Promise.race([started, late]);
        stop();
        await window.__QUENLO__.invoke('stop_listening', {});
        if (at < 0) return {thrown: 'the speech never started'};
        return at - began;
    )");
    if (!r.is_number()) {
        std::fprintf(stderr, "speak: %s\n", r.dump().c_str());
        return std::nullopt;
    }
    return r.get<double>();
}

TEST(HistoryPlay, FirstAndLaterPlays) {
    Display display;
    ASSERT_FALSE(display.name().empty());
    const fs::path home = fs::temp_directory_path() / ("history_play_" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    // A history and a library of a long use, as the lists' benchmark has them.
    seeded::write_lists(home / "data" / "app.quenlo.studio", from_env("ENTRIES", 10000),
                        from_env("DOCS", 1000));
    {
        Session s(display, QUENLO_STUDIO, home);
        ASSERT_TRUE(s.ok()) << s.error();
        ASSERT_TRUE(s.wait_ready());
        ASSERT_TRUE(eventually([&] { return s.direct("get_status")["ok"]["state"] == "ready"; }));
        ASSERT_TRUE(s.type("#text", "A short note made into an audio file, to be played again."));
        ASSERT_TRUE(s.click("#generate"));
        ASSERT_TRUE(eventually(
            [&] {
                auto list = s.direct("list_history", {{"first", 5}})["ok"];
                return list.is_array() && !list.empty() && list[0]["file_name"] != "";
            },
            120s));
    }
    // BIG_AUDIO: an M4A file stored as the newest entry, the one the rounds play.
    if (const char* big = std::getenv("BIG_AUDIO"))
        seeded::write_file_entry(home / "data" / "app.quenlo.studio", big, "A long recording.", 60,
                                 std::chrono::system_clock::now() + std::chrono::seconds(10));
    Figures f;
    for (int round = 0; round < std::max(1, from_env("ROUNDS", 7)); ++round) {
        ASSERT_TRUE(eventually([&] { return processes_of(QUENLO_STUDIO, home).empty(); }));
        Session s(display, QUENLO_STUDIO, home);
        ASSERT_TRUE(s.ok()) << s.error();
        bool ready = false;
        for (int i = 0; i < 4 && !ready; ++i) ready = s.wait_ready();
        ASSERT_TRUE(ready);
        // A person opens History a moment after the window shows.
        std::this_thread::sleep_for(2s);
        ASSERT_TRUE(s.click("button[data-screen='history']"));
        ASSERT_TRUE(eventually([&] {
            return s.run(
                       "return !!document.querySelector('#history li "
                       "button[data-i18n=\"play\"]');") == true;
        }));
        for (int play = 0; play < 4; ++play) {
            auto took = play_once(s);
            ASSERT_TRUE(took);
            if (play == 0) {
                f.first.push_back(took->first);
                f.answer.push_back(took->second);
                f.start.push_back(took->first - took->second);
            } else {
                f.later.push_back(took->first);
            }
            std::this_thread::sleep_for(300ms);
        }
        for (int speak = 0; speak < 4; ++speak) {
            auto took = speak_once(s);
            ASSERT_TRUE(took);
            (speak == 0 ? f.speak_first : f.speak_later).push_back(*took);
            // The stopped player lets go before the next press.
            std::this_thread::sleep_for(1s);
        }
    }
    std::printf("load average: %s",
                [] {
                    std::ifstream in("/proc/loadavg");
                    std::string line;
                    std::getline(in, line);
                    return line + "\n";
                }()
                    .c_str());
    print("first play, press to playing", f.first);
    print("  its history_audio_file answer", f.answer);
    print("  its player start after that", f.start);
    print("later plays, press to playing", f.later);
    print("first speak again, press to sound", f.speak_first);
    print("later speak again, press to sound", f.speak_later);
    fs::remove_all(home);
}

}  // namespace
}  // namespace quenlo::testing_window
