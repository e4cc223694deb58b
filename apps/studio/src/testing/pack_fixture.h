// An application over a fresh data folder whose presets folder the test chooses, with its events
// recorded: for the voice-pack and preview tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/state/notices.h"
#include "apps/studio/src/testing/recording_sink.h"
#include "base/json.h"
#include "platform/system/files.h"

namespace quenlo {

// A presets folder holding the first ready-made voice of the build's presets with its English
// preview only; `with_lang` also copies that voice's preview in one more language.
inline void write_english_presets(const std::filesystem::path& dir,
                                  std::optional<std::string> with_lang = std::nullopt) {
    namespace fs = std::filesystem;
    const fs::path build = QUENLO_PRESETS_DIR;
    auto list = read_file(build / "voices.json");
    ASSERT_TRUE(list) << list.error().chain();
    auto parsed = parse_json(*list);
    ASSERT_TRUE(parsed && parsed->is_array() && !parsed->empty());
    Json first = Json::array({(*parsed)[0]});
    fs::create_directories(dir / "voices");
    ASSERT_TRUE(write_file(dir / "voices.json", write_json(first, true)));
    const std::string id = (*parsed)[0]["id"].get<std::string>();
    for (std::string name : {id + ".mp3", id + ".wav", id + ".json"})
        fs::copy_file(build / "voices" / name, dir / "voices" / name,
                      fs::copy_options::overwrite_existing);
    if (with_lang) {
        const std::string name = id + "." + *with_lang + ".mp3";
        fs::copy_file(build / "voices" / name, dir / "voices" / name,
                      fs::copy_options::overwrite_existing);
    }
}

class PackApp {
  public:
    // `presets` is filled by the caller before the store opens, through `write_presets`.
    template <class WritePresets>
    PackApp(const std::string& name, WritePresets write_presets)
        : root_(std::filesystem::path(testing::TempDir()) /
                ("packs_" + name + "_" + std::to_string(getpid()))) {
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "presets");
        write_presets(root_ / "presets");
        auto voices = VoiceStore::open(root_ / "data", root_ / "presets");
        EXPECT_TRUE(voices) << voices.error().chain();
        auto [reports, receiver] = make_channel<std::optional<ReadReport>>();
        reports_ = std::move(receiver);
        state_ = std::make_unique<AppState>(AppStateInit{
            .data_dir = root_ / "data",
            .install_dir = root_,
            .models_dir = root_ / "models",
            .languages_dir = root_ / "data" / "languages",
            .voices = std::move(*voices),
            .settings = Settings::load(root_ / "data"),
            .read_reports = std::move(reports),
            .agent = {},
            .updated_from = std::nullopt,
        });
        handle_.emplace(AppHandle{
            .state = *state_,
            .events = events_,
            .translate = [](std::string_view s) { return "‹" + std::string(s) + "›"; },
            .notify = {},
        });
    }
    ~PackApp() {
        // Installs run on detached threads that hold a worker token until their last event is
        // sent: wait for them before the state and the event sink go.
        EXPECT_TRUE(state_->workers.quit(std::chrono::minutes(2))) << "a worker still runs";
        handle_.reset();
        state_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    const AppHandle& handle() const { return *handle_; }
    AppState& state() { return *state_; }
    RecordingSink& events() const { return events_; }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path languages() const { return root_ / "data" / "languages"; }

  private:
    std::filesystem::path root_;
    mutable RecordingSink events_;
    Receiver<std::optional<ReadReport>> reports_;
    std::unique_ptr<AppState> state_;
    std::optional<AppHandle> handle_;
};

}  // namespace quenlo
