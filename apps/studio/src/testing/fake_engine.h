// An engine over the scripted speech library, loaded once per test program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/qwen/qwen_fake.h"
#include "voice-engine/engine.h"

namespace quenlo {

inline std::shared_ptr<const Engine> fake_engine() {
    static const std::shared_ptr<const Engine> engine = [] {
        auto e = Engine::load(
            "/m/qwen-talker-0.6b-base-Q8_0.gguf", "/m/tok.gguf",
            std::filesystem::path(QUENLO_MODELS_DIR) / "audioseal-16bit-generator.onnx");
        EXPECT_TRUE(e) << e.error().chain();
        return e ? *e : nullptr;
    }();
    return engine;
}

// Scripts the voice reference every extraction answers.
inline void script_voice_ref() {
    static const float emb[] = {0.25f, -0.5f};
    static const std::int32_t codes[32] = {};
    qt_fake_set_voice_ref(QT_OK, nullptr, emb, 2, codes, 2, 16);
}

}  // namespace quenlo
