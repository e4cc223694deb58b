// An application state over a fresh data folder with the scripted engine ready and user voices
// made in the real store, for the tests of the speaking pipeline.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/testing/app_fixture.h"
#include "apps/studio/src/testing/fake_engine.h"
#include "platform/qwen/qwen_fake.h"

namespace quenlo {

class SpeakingTest : public testing::Test {
  protected:
    explicit SpeakingTest(const std::string& name) : app_(name) {}
    void SetUp() override {
        qt_fake_reset();
        script_voice_ref();
        const Language langs[] = {Language::En};
        set_languages(langs, Language::En);
        state().engine_state.replace(EngineReady{fake_engine()});
    }
    AppState& state() { return app_.state(); }

    // A user voice in the real store, made with the scripted engine; `tag` is the first value of
    // its speaker embedding, so the library's records tell voices apart.
    VoiceMeta make_voice(std::string_view name, float tag = 0.25f) {
        const float emb[] = {tag, -0.5f};
        const std::int32_t codes[32] = {};
        qt_fake_set_voice_ref(QT_OK, nullptr, emb, 2, codes, 2, 16);
        const std::vector<float> samples(2400, 0.1f);
        auto made = state().voices.create(*fake_engine(), name, samples, "Some words.", "own");
        EXPECT_TRUE(made) << made.error().chain();
        return made ? made->meta : VoiceMeta{};
    }
    // A voice reference that is in no store.
    static std::shared_ptr<const Voice> loose_voice(float tag) {
        auto v = std::make_shared<Voice>();
        v->talker = fake_engine()->name();
        v->ref_text = "A reference transcript.";
        v->spk_emb = {tag, tag};
        v->num_codebooks = 16;
        v->ref_t = 1;
        v->codes.assign(16, 1);
        return v;
    }
    void set_active(std::string id) { state().settings.lock()->active_voice = std::move(id); }

    // Scripts `takes` library calls of `samples` samples each, in chunks of at most 2,400.
    static void script_takes(int takes, int samples) {
        std::vector<qt_fake_chunk> take;
        for (int left = samples; left > 0; left -= 2400)
            take.push_back({std::min(left, 2400), 0.1f});
        qt_fake_push_takes(take.data(), static_cast<std::int32_t>(take.size()), QT_OK, nullptr,
                           takes);
    }
    // The texts the library was asked to speak, in order.
    static std::vector<std::string> spoken_texts() {
        std::vector<std::string> out;
        for (int i = 0; i < qt_fake_synth_count(); ++i) {
            const qt_fake_synth_record* r = qt_fake_synth_at(i);
            out.push_back(r && r->text ? r->text : "");
        }
        return out;
    }
    // The first value of the speaker embedding of each library call.
    static std::vector<float> call_voices() {
        std::vector<float> out;
        for (int i = 0; i < qt_fake_synth_count(); ++i) {
            const qt_fake_synth_record* r = qt_fake_synth_at(i);
            out.push_back(r && r->embedding ? r->embedding[0] : -1.0f);
        }
        return out;
    }

    TestApp app_;
};

}  // namespace quenlo
