// Audiobook costs: assembling a ten-hour M4B from its part files (peak memory and throughput), and
// the worker's own cost per piece with an instant speech engine (the scripted library), for a
// 120-chapter job. Our speech library's time for one 200-byte piece is engine_bench's
// BM_EngineSynthesize.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "bench/speech_main.h"
#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/audio_files/audiobook.h"
#include "bench/bench_support.h"
#include "platform/qwen/qwen_fake.h"
#include "platform/system/files.h"
#include "voice-engine/engine.h"

namespace quenlo {
namespace {
namespace fs = std::filesystem;

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

constexpr std::size_t kChapters = 120;

// 10 h at 48 kHz in frames of 1,024 samples, spread over 120 chapters; frames of 200 to 400
// bytes (about the encoder's rate).
void write_part_files(const fs::path& dir, Job& job) {
    const std::uint64_t total_frames = 10ull * 3600 * 48000 / 1024;
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint32_t> size(200, 400);
    std::string frame_bytes(400, '\x5a');
    for (std::size_t c = 0; c < kChapters; ++c) {
        const std::uint64_t n = total_frames / kChapters + (c < total_frames % kChapters ? 1 : 0);
        std::string sizes, payload;
        sizes.reserve(n * 4);
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint32_t s = size(rng);
            for (int b = 0; b < 4; ++b) sizes.push_back(static_cast<char>((s >> (8 * b)) & 0xFF));
            payload.append(frame_bytes, 0, s);
        }
        if (!write_file(dir / fmt::format("{:03}.sizes", c), sizes)) std::abort();
        if (!write_file(dir / fmt::format("{:03}.aac", c), payload)) std::abort();
        job.chapters.push_back({fmt::format("Chapter {}", c + 1), 0, 0.0f, false});
    }
}

void BM_AssembleTenHourBook(benchmark::State& state) {
    const fs::path dir = bench::work_dir() / "assemble";
    fs::create_directories(dir);
    Job job;
    job.id = "a1-000";
    job.title = "Ten Hours";
    job.format = AudiobookFormat::single;
    job.output = (dir / "book.m4b").string();
    write_part_files(dir, job);
    const Translate same = [](std::string_view s) { return std::string(s); };
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        if (!assemble_single_file(job, dir, same)) std::abort();
        state.PauseTiming();
        bytes += fs::file_size(job.output);
        // The part files go once the book is made; put them back for the next round.
        fs::remove(job.output);
        job.chapters.clear();
        write_part_files(dir, job);
        state.ResumeTiming();
    }
    state.counters["peak_rss_MB"] = peak_rss_mb();
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
    fs::remove_all(dir);
}
BENCHMARK(BM_AssembleTenHourBook)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One save of a 120-chapter job's job.json: written under a name of its own and renamed.
void BM_SaveJob(benchmark::State& state) {
    const fs::path root = bench::work_dir() / "save";
    auto books = Audiobooks::create(root);
    if (!books) std::abort();
    Job job;
    job.id = "a1-000";
    job.state = JobState::running;
    for (std::size_t c = 0; c < kChapters; ++c) job.chapters.push_back({"Chapter", 5000, 0, false});
    fs::create_directories(root / job.id);
    for (auto _ : state) {
        ++job.pieces_done;
        if (!(*books)->save_job(job)) std::abort();
    }
}
BENCHMARK(BM_SaveJob)->Unit(benchmark::kMicrosecond);

class NoEvents final : public EventSink {
  public:
    void emit(std::string_view, std::string_view) override {}
};

// A job of range(0) chapters, each cut into `pieces` pieces, made by the worker with an engine
// that answers at once with range(1) samples of sound: 120 chapters of 0.1 s pieces for the
// worker's own cost, 20 chapters of 12 s pieces (a 20-page book's half hour) for a whole job.
void BM_WorkerPiece(benchmark::State& state) {
    const std::size_t pieces = 8;
    const auto chapters = static_cast<std::size_t>(state.range(0));
    const fs::path root = bench::work_dir() / "worker";
    fs::create_directories(root / "presets");
    auto voices = VoiceStore::open(root / "data", root / "presets");
    if (!voices) std::abort();
    auto [reports, receiver] = make_channel<std::optional<ReadReport>>();
    AppState app_state(AppStateInit{
        .data_dir = root / "data",
        .install_dir = root,
        .models_dir = root / "models",
        .languages_dir = root / "data" / "languages",
        .voices = std::move(*voices),
        .settings = Settings::load(root / "data"),
        .read_reports = std::move(reports),
        .agent = {},
        .updated_from = std::nullopt,
    });
    qt_fake_reset();
    static const float emb[] = {0.25f, -0.5f};
    static const std::int32_t codes[32] = {};
    qt_fake_set_voice_ref(QT_OK, nullptr, emb, 2, codes, 2, 16);
    auto engine = Engine::load("/m/qwen-talker-0.6b-base-Q8_0.gguf", "/m/tok.gguf",
                               fs::path(QUENLO_MODELS_DIR) / "audioseal-16bit-generator.onnx");
    if (!engine) std::abort();
    app_state.engine_state.replace(EngineReady{*engine});
    const std::vector<float> rec(2400, 0.1f);
    auto voice = app_state.voices.create(**engine, "Reader", rec, "Words.", "own");
    if (!voice) std::abort();
    std::string text;
    for (std::size_t p = 0; p < pieces; ++p)
        text +=
            "This sentence is one piece of the chapter and it is long enough on its own to "
            "fill most of the two hundred bytes that a piece may hold, so it stands alone. ";
    Book book{"Bench", "", {}};
    for (std::size_t c = 0; c < chapters; ++c) book.chapters.push_back({"C", text});
    if (!write_file(root / "src.txt", "x")) std::abort();
    auto doc = app_state.library.add(root / "src.txt", book);
    if (!doc) std::abort();
    auto books = Audiobooks::create(root / "data" / "audiobooks");
    if (!books) std::abort();
    NoEvents events;
    AppHandle app{.state = app_state,
                  .events = events,
                  .translate = [](std::string_view s) { return std::string(s); },
                  .notify = [](std::string, std::string) {},
                  .audiobooks = books->get()};

    std::uint64_t made = 0;
    double piece_secs = 0;
    std::chrono::steady_clock::time_point last;
    WorkerHooks hooks;
    // Between two pieces of one chapter: the worker's own round of one piece, less the engine.
    std::uint64_t last_chapter = ~0ull;
    hooks.after_piece = [&](const Job& j) {
        const auto now = std::chrono::steady_clock::now();
        if (j.current == last_chapter && j.pieces_done > 0)
            piece_secs += std::chrono::duration<double>(now - last).count(), ++made;
        last_chapter = j.current;
        last = now;
    };
    const qt_fake_chunk chunk[] = {{static_cast<std::int32_t>(state.range(1)), 0.2f}};
    // The instant engine's own time for one piece, for comparison.
    double engine_secs = 0;
    {
        auto loaded = app_state.voices.load_voice(**engine, voice->meta.id);
        if (!loaded) std::abort();
        std::atomic<bool> cancel{false};
        qt_fake_push_takes(chunk, 1, 0, nullptr, 200);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 100; ++i)
            (void)(*engine)->synthesize(text.substr(0, 180), Language::En, *loaded, cancel,
                                        [](std::span<const float>) { return true; });
        engine_secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 100;
        qt_fake_reset();
        qt_fake_set_voice_ref(QT_OK, nullptr, emb, 2, codes, 2, 16);
    }
    for (auto _ : state) {
        qt_fake_push_takes(chunk, 1, 0, nullptr, static_cast<int>(chapters * pieces * 4));
        auto job = start_job(app, doc->id, voice->meta.id, AudiobookFormat::chapters, root / "out");
        if (!job) std::abort();
        auto [sender, wake] = make_channel<std::monostate>();
        (*books)->set_wake_sender(std::move(sender));
        std::thread worker([&, wake = std::move(wake)]() mutable {
            audiobook_worker(app, std::move(wake), hooks);
        });
        for (;;) {
            auto j = (*books)->read_job(job->id);
            if (j && j->state != JobState::queued && j->state != JobState::running &&
                !(*books)->current_job())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        (*books)->clear_wake_sender();
        worker.join();
    }
    state.counters["worker_ms_per_piece"] = made ? 1000.0 * piece_secs / made : 0.0;
    state.counters["pieces"] = static_cast<double>(made);
    state.counters["engine_ms_per_piece"] = 1000.0 * engine_secs;
}
BENCHMARK(BM_WorkerPiece)
    ->Args({120, 2400})
    ->Args({20, 288000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace quenlo

QUENLO_SPEECH_BENCHMARK_MAIN();
