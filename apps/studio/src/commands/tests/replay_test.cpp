// The commands that reach the player: replaying a history entry in the right voice, and deleting
// a voice, which stops the reading whatever follows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "apps/studio/src/commands/history.h"
#include "apps/studio/src/speaking/reading.h"
#include "apps/studio/src/commands/tests/groups_fixture.h"
#include "apps/studio/src/testing/fake_engine.h"
#include "platform/audio/test_device.h"
#include "platform/qwen/qwen_fake.h"

namespace quenlo {
namespace {

using namespace std::chrono_literals;

// A single ready-made voice, so the tests have an id that the voice library knows but refuses to
// delete.
constexpr std::string_view kPresets =
    R"([{"id":"preset-ada","name":"Ada","summary":"s","category":"c","transcript":"Hello.",)"
    R"("audio":"ada.wav"}])";

// Polls `done` every 2 ms, because a reading carries on after the command that began it has
// answered. The condition is tested before the clock, so one that already holds passes whatever
// the limit is.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class Replay : public Groups {
  protected:
    Replay() : Groups(kPresets) {}
    void SetUp() override {
        // The fake library is reached through free functions rather than an object of this
        // fixture, so its records and queued takes are cleared before each test.
        qt_fake_reset();
        const Language langs[] = {Language::En};
        set_languages(langs, Language::En);
        state().engine_state.replace(EngineReady{fake_engine()});
        // Audio that is never taken: a reading goes on until it is stopped.
        state().player_options.open_output = [d = device_] { return d->opener()(); };
    }
    // A cloned voice whose speaker embedding starts with `tag`.
    std::string make_voice(std::string_view name, float tag) {
        // The tag travels from this embedding into the new voice and on to the synthesis record,
        // where last_tag() reads it back. The reference has to be set before create() runs. The
        // sizes must match the arrays: two embedding values, and 2 × 16 = 32 codes.
        const float emb[] = {tag, -0.5f};
        const std::int32_t codes[32] = {};
        qt_fake_set_voice_ref(QT_OK, nullptr, emb, 2, codes, 2, 16);
        auto made = state().voices.create(*fake_engine(), name, std::vector<float>(2400, 0.1f),
                                          "Some words.", "own");
        EXPECT_TRUE(made) << made.error().chain();
        return made ? made->meta.id : std::string();
    }
    // The tag of the voice the library was last asked to speak in.
    float last_tag() {
        // Gives -1 when nothing has been synthesised or the last record has no embedding; the
        // tests' tags are all positive, so that can't pass for a voice.
        const int n = qt_fake_synth_count();
        const qt_fake_synth_record* r = n > 0 ? qt_fake_synth_at(n - 1) : nullptr;
        return r && r->embedding ? r->embedding[0] : -1.0f;
    }
    Entry entry(std::string voice_id, bool conversation) {
        auto e = state().history.add("Say this again.", 1.0f, "Someone", 1.0f, "read", "",
                                     std::nullopt, std::move(voice_id), conversation);
        EXPECT_TRUE(e) << e.error().chain();
        return e ? *e : Entry{};
    }
    // The state belongs to the base fixture and so outlives this member, which is why the opener
    // above captures a share of its own.
    std::shared_ptr<audio::TestDevice> device_ = audio::TestDevice::create(0);
};

TEST_F(Replay, AnEntryIsSpokenInItsOwnVoiceOrElseTheActiveOne) {
    const std::string active = make_voice("Active", 1.0f);
    const std::string own = make_voice("Own", 2.0f);
    // Made and then removed, so the id is well formed but its voice is gone. If it were still
    // spoken, tag 3 would show up where tag 1 is expected.
    const std::string deleted = make_voice("Gone", 3.0f);
    ASSERT_TRUE(state().voices.remove(deleted));
    state().settings.lock()->active_voice = active;
    const struct {
        std::string voice_id;
        bool conversation;
        float tag;
    } cases[] = {
        {own, false, 2.0f},
        {deleted, false, 1.0f},
        {own, true, 1.0f},  // a conversation is cast again, never read in one stored voice
        {"", false, 1.0f},  // made by text-to-file
    };
    for (const auto& c : cases) {
        const Entry e = entry(c.voice_id, c.conversation);
        // Counted before the command is sent, or a synthesis that starts at once would already be
        // in the count and the wait below would run out.
        const int before = qt_fake_synth_count();
        // A take long enough to be used at once: a short one is synthesised again, and a retry
        // of one case's reading must not be taken for the next case's.
        const qt_fake_chunk chunk{24000, 0.1f};
        qt_fake_push_takes(&chunk, 1, QT_OK, nullptr, 1);
        EXPECT_EQ(ask("history_speak", fmt::format(R"({{"id":"{}"}})", e.id)), ok("null"));
        ASSERT_TRUE(eventually([&] { return qt_fake_synth_count() > before; })) << c.voice_id;
        EXPECT_EQ(last_tag(), c.tag) << c.voice_id << " " << c.conversation;
        // Each case ends in silence, so that a late synthesis of this reading can't raise the next
        // case's count.
        stop_reading(state());
        ASSERT_TRUE(eventually([&] { return !player_is_speaking(state()); }));
    }
    // An id with a path in it is refused for its form, while the well-formed id below gets as far
    // as the lookup and fails there.
    EXPECT_EQ(ask("history_speak", R"({"id":"../x"})"), err_led("bad history id"));
    EXPECT_EQ(ask("history_speak", R"({"id":"h1700000000-000"})"),
              err_led(mark("The file or folder isn't there.")));
}

TEST_F(Replay, AConversationIsRenderedWithItsCastAndAnyOtherEntryInOneVoice) {
    state().settings.lock()->active_voice = make_voice("Active", 1.0f);
    const std::string ann = make_voice("Ann", 4.0f);
    const std::string bo = make_voice("Bo", 5.0f);
    // Two speakers whose names match the voices Ann and Bo apart from the active one. The
    // conversation must therefore use tags 4 and 5 although its entry stores only Ann's id, and
    // the other entry must use Bo's tag 5 for all three lines.
    const std::string script = "Ann: One line here.\nBo: Another line.\nAnn: A third line.";
    const struct {
        std::string voice_id;
        bool conversation;
        std::set<float> tags;
    } cases[] = {
        {ann, true, {4.0f, 5.0f}},
        {bo, false, {5.0f}},
    };
    for (const auto& c : cases) {
        auto e = state().history.add(script, 1.0f, "Someone", 1.0f, "read", "", std::nullopt,
                                     c.voice_id, c.conversation);
        ASSERT_TRUE(e) << e.error().chain();
        const qt_fake_chunk chunk{2400, 0.1f};
        qt_fake_push_takes(&chunk, 1, QT_OK, nullptr, 3);
        const int before = qt_fake_synth_count();
        // The samples come back from the call itself, so the synthesis records can be read
        // straight away without polling.
        auto samples = render_history_entry(state(), *e, mark);
        ASSERT_TRUE(samples) << samples.error().chain();
        EXPECT_FALSE(samples->empty());
        std::set<float> tags;
        // Only the records from `before` onwards belong to this case. A set is enough, as it
        // matters which voices spoke and not how many times.
        for (int i = before; i < qt_fake_synth_count(); ++i)
            if (const auto* r = qt_fake_synth_at(i); r && r->embedding)
                tags.insert(r->embedding[0]);
        EXPECT_EQ(tags, c.tags) << "conversation " << c.conversation;
    }
}

TEST_F(Replay, DeletingAReadyMadeVoiceStillStopsTheReading) {
    state().settings.lock()->active_voice = make_voice("Active", 1.0f);
    const qt_fake_chunk chunk{24000, 0.1f};
    qt_fake_push_takes(&chunk, 1, QT_OK, nullptr, 4);
    ASSERT_TRUE(speak_text(state(), "A reading that goes on. And on. And on.", std::nullopt,
                           std::nullopt, mark));
    // Without this wait the last check could pass merely because the reading had not begun yet.
    ASSERT_TRUE(eventually([&] { return player_is_speaking(state()); }));
    // delete_voice stops the reading before it asks the library to remove the voice, so the
    // refusal and the silence come together.
    EXPECT_EQ(ask("delete_voice", R"({"id":"preset-ada"})"),
              err(mark("Ready-made voices can't be deleted.")));
    EXPECT_TRUE(eventually([&] { return !player_is_speaking(state()); }));
}

}  // namespace
}  // namespace quenlo
