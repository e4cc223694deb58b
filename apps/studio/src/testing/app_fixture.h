// An application state over a fresh data folder, for the command tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "apps/studio/src/state/app_state.h"

namespace quenlo {

// Marks every text that went through translation: ‹text›.
inline std::string mark(std::string_view text) { return "‹" + std::string(text) + "›"; }

class TestApp {
  public:
    // `presets`: the text of presets/voices.json, none for no ready-made voices.
    explicit TestApp(const std::string& name, std::string_view presets = {})
        : root_(std::filesystem::path(testing::TempDir()) /
                ("app_" + name + "_" + std::to_string(getpid()))) {
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "presets");
        if (!presets.empty()) std::ofstream(root_ / "presets" / "voices.json") << presets;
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
    }
    ~TestApp() {
        state_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    AppState& state() { return *state_; }
    // The far end of the reading-report channel, which the history writer reads in the program.
    Receiver<std::optional<ReadReport>>& reports() { return reports_; }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path data() const { return root_ / "data"; }

  private:
    std::filesystem::path root_;
    Receiver<std::optional<ReadReport>> reports_;
    std::unique_ptr<AppState> state_;
};

}  // namespace quenlo
