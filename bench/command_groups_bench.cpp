// list_history, history_keep_preview and history_usage through the dispatcher on 1,000 and 10,000
// history entries. The entries are written straight to disk (meta.json and a 4 KB audio file per
// folder), as a long-used history lies there; every call reads the disk afresh, as the commands do.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/commands/dispatch.h"

namespace {

using namespace quenlo;
namespace fs = std::filesystem;

// Takes the place of the application's event sink and drops whatever the commands emit, so no cost
// of delivering events enters the timings.
class NoEvents final : public EventSink {
  public:
    void emit(std::string_view, std::string_view) override {}
};

// An application over a data folder holding `items` history entries.
struct Fixture {
    // Puts the whole history on disk first and only then opens the stores and the AppState over
    // the same data folder, so the state never meets a half-written history.
    explicit Fixture(int items) {
        root =
            fs::temp_directory_path() / fmt::format("quenlo_groups_bench_{}_{}", ::getpid(), items);
        // The folder name holds the process id and the entry count, which keeps parallel runs and
        // the two sizes apart; a folder left under the same name is cleared so that no old entries
        // are counted.
        fs::remove_all(root);
        fs::create_directories(root / "presets");
        const fs::path history = root / "data" / "history";
        fs::create_directories(history);
        const std::string audio(4096, 'a');
        for (int i = 0; i < items; ++i) {
            Entry e;
            // A thousand entries share each second and the suffix tells them apart: i = 1234 gives
            // h1700000001-234, created at 1700000001. The zero padding keeps ids of one second in
            // text order.
            e.id = fmt::format("h{}-{:03}", 1'700'000'000 + i / 1000, i % 1000);
            e.created = 1'700'000'000 + static_cast<std::uint64_t>(i / 1000);
            e.text = fmt::format("An item of the history, number {}, with a few words.", i);
            e.duration_secs = 2.5f;
            e.voice_name = "Ada";
            e.source = "file";
            e.file_name = "An item of the history number.m4a";
            const fs::path dir = history / e.id;
            fs::create_directory(dir);
            // The stream is a temporary, so the file is flushed and closed at the end of the
            // statement; 10,000 entries never hold more than one file open.
            std::ofstream(dir / e.file_name, std::ios::binary) << audio;
            std::ofstream(dir / "meta.json", std::ios::binary) << entry_pretty_json(e);
        }
        auto [reports, receiver] = make_channel<std::optional<ReadReport>>();
        reports_rx = std::make_unique<Receiver<std::optional<ReadReport>>>(std::move(receiver));
        state = std::make_unique<AppState>(AppStateInit{
            .data_dir = root / "data",
            .install_dir = root,
            .models_dir = root / "models",
            .languages_dir = root / "data" / "languages",
            .voices = VoiceStore::open(root / "data", root / "presets").value(),
            .settings = Settings::load(root / "data"),
            .read_reports = std::move(reports),
            .agent = {},
            .updated_from = std::nullopt,
        });
        state->history.set_limits({});  // nothing pruned while the fixture stands
        env = std::make_unique<CommandEnv>(CommandEnv{
            .app = AppHandle{*state, events, [](std::string_view t) { return std::string(t); },
                             [](std::string, std::string) {}},
            .open_dialog = {},
            .recorder = {},
            .tasks = pool,
        });
    }
    // Tears down by hand because the folder may go only after its users: env, built over *state,
    // goes first, then the state, then the files.
    ~Fixture() {
        env.reset();
        state.reset();
        fs::remove_all(root);
    }

    // One call through the dispatcher, waiting for the answer also when a task gives it; the
    // answer's size.
    std::size_t call(std::string_view name, std::string args) {
        // The promise lives in this frame and the responder refers to it, so the call must not
        // return before the answer arrives; get() blocks until then, whichever thread answers. A
        // second answer would make set_value throw.
        std::promise<std::size_t> answered;
        auto size = answered.get_future();
        shell::CommandCall c{
            "main", std::string(name), false, std::move(args),
            shell::Responder([&answered](shell::Answer a) { answered.set_value(a.data.size()); })};
        dispatch_command(*env, c);
        return size.get();
    }

    // Declaration order matters: members are destroyed in reverse, so events, pool and the
    // receiver outlive the state and env built on them.
    fs::path root;
    NoEvents events;
    TaskPool pool;
    std::unique_ptr<Receiver<std::optional<ReadReport>>> reports_rx;
    std::unique_ptr<AppState> state;
    std::unique_ptr<CommandEnv> env;
};

// The library may call a benchmark function several times while it settles the iteration count, so
// each size is built once and shared by all three benchmarks. The folders are removed when the
// static map is destroyed at exit.
Fixture& fixture(int items) {
    static std::map<int, std::unique_ptr<Fixture>> fixtures;
    auto& slot = fixtures[items];
    if (!slot) slot = std::make_unique<Fixture>(items);
    return *slot;
}

// Gets the fixture before the timed loop, so writing the entries is not measured. The counter
// reports the size of the last answer.
void run(benchmark::State& s, std::string_view name, const std::string& args) {
    Fixture& f = fixture(static_cast<int>(s.range(0)));
    std::size_t answer = 0;
    for (auto _ : s) benchmark::DoNotOptimize(answer = f.call(name, args));
    s.counters["answer_bytes"] = static_cast<double>(answer);
}

void BM_ListHistory(benchmark::State& s) { run(s, "list_history", "{}"); }
// Both sizes exceed the limit of 100 items, while the audio of 10,000 entries comes to about 41
// MB, well under max_mb.
void BM_HistoryKeepPreview(benchmark::State& s) {
    run(s, "history_keep_preview",
        R"({"keep":{"keep_all":false,"max_items":100,"max_mb":300,"max_days":30}})");
}
void BM_HistoryUsage(benchmark::State& s) { run(s, "history_usage", "{}"); }

BENCHMARK(BM_ListHistory)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryKeepPreview)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryUsage)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
