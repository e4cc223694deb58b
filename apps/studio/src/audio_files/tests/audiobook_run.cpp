// Runs the real audiobook worker with the scripted speech library over a data folder until no job
// is left to make, printing each notification as "NOTICE title|body". Started by the audiobook
// tests, which may ask it to end itself with SIGKILL at a set moment:
//   audiobook_run DATA none | after-piece N | after-chapter N | mid-piece N
// counting from 1 the pieces appended or chapters stored in this run.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/audio_files/audiobook.h"
#include "platform/qwen/qwen_fake.h"
#include "voice-engine/engine.h"

namespace quenlo {
namespace {

class NoEvents final : public EventSink {
  public:
    void emit(std::string_view, std::string_view) override {}
};

[[noreturn]] void die() {
    std::raise(SIGKILL);
    std::abort();
}

int run(const std::filesystem::path& data, const std::string& mode, int n) {
    // Every take of the scripted library is the same, so a piece sounds the same whichever run
    // of the program makes it.
    static const qt_fake_chunk chunks[] = {{2400, 0.2f}, {1200, 0.05f}};
    qt_fake_push_takes(chunks, 2, 0, nullptr, 100000);
    auto engine =
        Engine::load("/m/qwen-talker-0.6b-base-Q8_0.gguf", "/m/tok.gguf",
                     std::filesystem::path(QUENLO_MODELS_DIR) / "audioseal-16bit-generator.onnx");
    if (!engine) {
        std::fprintf(stderr, "engine: %s\n", engine.error().chain().c_str());
        return 2;
    }
    auto voices = VoiceStore::open(data, data.parent_path() / "presets");
    if (!voices) return 2;
    auto [reports, receiver] = make_channel<std::optional<ReadReport>>();
    AppState state(AppStateInit{
        .data_dir = data,
        .install_dir = data.parent_path(),
        .models_dir = data.parent_path() / "models",
        .languages_dir = data / "languages",
        .voices = std::move(*voices),
        .settings = Settings::load(data),
        .read_reports = std::move(reports),
        .agent = {},
        .updated_from = std::nullopt,
    });
    state.engine_state.replace(EngineReady{*engine});
    auto books = Audiobooks::create(data / "audiobooks");
    if (!books) return 2;
    NoEvents events;
    AppHandle app{
        .state = state,
        .events = events,
        .translate = [](std::string_view s) { return std::string(s); },
        .notify =
            [](std::string title, std::string body) {
                std::printf("NOTICE %s|%s\n", title.c_str(), body.c_str());
                std::fflush(stdout);
            },
        .audiobooks = books->get(),
    };
    int pieces = 0, chapters = 0;
    WorkerHooks hooks;
    hooks.after_piece = [&](const Job&) {
        ++pieces;
        if (mode == "after-piece" && pieces == n) die();
        if (mode == "mid-piece" && pieces == n)
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                die();
            }).detach();
    };
    hooks.after_chapter = [&](const Job&) {
        if (mode == "after-chapter" && ++chapters == n) die();
    };
    auto [sender, wake] = make_channel<std::monostate>();
    (*books)->set_wake_sender(std::move(sender));
    std::thread worker(
        [&, wake = std::move(wake)]() mutable { audiobook_worker(app, std::move(wake), hooks); });
    for (;;) {
        bool left = false;
        for (const auto& j : (*books)->list_jobs())
            if (j.state == JobState::queued || j.state == JobState::running) left = true;
        if (!left && !(*books)->current_job()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (*books)->clear_wake_sender();
    worker.join();
    return 0;
}

}  // namespace
}  // namespace quenlo

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    return quenlo::run(argv[1], argv[2], argc > 3 ? std::atoi(argv[3]) : 0);
}
