// An audiobook made as the program makes one, for bench/audiobook_compare.sh: the speech engine
// loaded on the build's models and warmed up as the program's engine start does, an EPUB added to
// the library of a fresh data folder, a job started on it with one of the program's ready-made
// voices, and the real audiobook worker running it to its end.
//   quenlo_audiobook make DATA EPUB OUT_FOLDER [VOICE] [FORMAT]
//       makes the book (FORMAT "single", the default, or "chapters"; VOICE preset-ava unless
//       given) and prints on standard output, one "key value" a line: the job's wall and
//       processor time in ms, the resident size in MiB before the job and the peak during it
//       (the peak is reset when the job starts), the output's path and the seconds of speech;
//       with QUENLO_RUN_PHASES set, when each chapter's speaking began and when it was stored
//   quenlo_audiobook chapters EPUB DIR
//       writes the chapters' texts as the job speaks them, DIR/text-000.txt on, and their titles,
//       one a line, to DIR/titles.txt
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "apps/studio/src/audio_files/audiobook.h"
#include "apps/studio/src/state/app_state.h"
#include "docread/lib.h"
#include "platform/system/files.h"
#include "platform/system/memory.h"
#include "voice-engine/engine.h"

namespace quenlo {
namespace {
namespace fs = std::filesystem;

const fs::path kModels = QUENLO_MODELS_DIR;
const fs::path kPresets = QUENLO_PRESETS_DIR;

int failed(const Error& e) {
    std::fprintf(stderr, "%s\n", e.chain().c_str());
    return 1;
}

class NoEvents final : public EventSink {
  public:
    void emit(std::string_view, std::string_view) override {}
};

// A line "Name:   N kB" of /proc/self/status, in MiB.
double status_mib(const std::string& name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(name + ":")) return std::atof(line.c_str() + name.size() + 1) / 1024.0;
    return 0;
}

double cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The program's application state on a fresh data folder, with the engine ready.
struct Program {
    Program(const fs::path& data, std::shared_ptr<const Engine> engine) : state(make_init(data)) {
        if (engine) state.engine_state.replace(EngineReady{std::move(engine)});
    }
    static AppStateInit make_init(const fs::path& data) {
        auto voices = VoiceStore::open(data, kPresets);
        if (!voices) {
            std::fprintf(stderr, "voices: %s\n", voices.error().chain().c_str());
            std::exit(1);
        }
        auto [reports, receiver] = make_channel<std::optional<ReadReport>>();
        return AppStateInit{
            .data_dir = data,
            .install_dir = kPresets.parent_path(),
            .models_dir = kModels,
            .languages_dir = data / "languages",
            .voices = std::move(*voices),
            .settings = Settings::load(data),
            .read_reports = std::move(reports),
            .agent = {},
            .updated_from = std::nullopt,
        };
    }
    AppState state;
};

Result<std::shared_ptr<const Engine>> load_engine() {
    return Engine::load(kModels / "qwen-talker-0.6b-base-Q8_0.gguf",
                        kModels / "qwen-tokenizer-12hz-F32.gguf",
                        kModels / "audioseal-16bit-generator.onnx");
}

int make(const fs::path& data, const fs::path& epub, const fs::path& out,
         const std::string& voice_id, const std::string& format) {
    platform::tune_heap_for_audio();
    fs::create_directories(data);
    set_engine_log_level(3);
    auto engine = load_engine();
    if (!engine) return failed(engine.error());
    Program program(data, *engine);
    AppState& state = program.state;
    auto books = Audiobooks::create(data / "audiobooks");
    if (!books) return failed(books.error());
    NoEvents events;
    const AppHandle app{.state = state,
                        .events = events,
                        .translate = [](std::string_view s) { return std::string(s); },
                        .notify = [](std::string, std::string) {},
                        .audiobooks = books->get()};

    // As the engine start does: one synthesis whose audio is dropped, before any other.
    auto voice = state.voices.load_voice(**engine, voice_id);
    if (!voice) return failed(voice.error());
    const std::atomic<bool> stop{false};
    (void)(*engine)->synthesize_auto("Hello.", *voice, stop,
                                     [](std::span<const float>) { return true; });
    auto book = open_book(epub);
    if (!book) return failed(book.error());
    auto doc = state.library.add(epub, *book);
    if (!doc) return failed(doc.error());

    const double rss_before = status_mib("VmRSS");
    {
        // The peak from here on is the job's.
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5\n";
    }
    const double cpu0 = cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    auto job = start_job(app, doc->id, voice_id, audiobook_format_named(format), out);
    if (!job) return failed(job.error());
    auto [sender, wake] = make_channel<std::monostate>();
    (*books)->set_wake_sender(std::move(sender));
    // With QUENLO_RUN_PHASES set: when each chapter's first piece is spoken and when it is stored.
    WorkerHooks hooks;
    if (std::getenv("QUENLO_RUN_PHASES")) {
        const auto since = [t0] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        };
        hooks.after_piece = [since, last = std::uint64_t(-1)](const Job& j) mutable {
            if (j.current != last)
                std::fprintf(stderr, "chapter %llu spoken from %.2f s\n",
                             static_cast<unsigned long long>(j.current), since());
            last = j.current;
        };
        hooks.after_chapter = [since](const Job& j) {
            std::fprintf(stderr, "chapter %llu stored at %.2f s\n",
                         static_cast<unsigned long long>(j.current), since());
        };
    }
    std::thread worker([&app, &hooks, wake = std::move(wake)]() mutable {
        audiobook_worker(app, std::move(wake), hooks);
    });
    Result<Job> now = *job;
    for (;;) {
        now = (*books)->read_job(job->id);
        if (now && now->state != JobState::queued && now->state != JobState::running &&
            !(*books)->current_job())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_ms() - cpu0;
    (*books)->clear_wake_sender();
    worker.join();
    if (!now) return failed(now.error());
    if (now->state != JobState::done) {
        std::fprintf(stderr, "the job ended %s: %s\n",
                     std::string(job_state_word(now->state)).c_str(),
                     now->error.value_or("").c_str());
        return 1;
    }
    double secs = 0;
    for (std::size_t c = 0; c < now->chapters.size(); ++c)
        secs += chapter_secs((*books)->root_dir() / now->id, c);
    std::printf("job_ms %.1f\njob_cpu_ms %.1f\nrss_before_MiB %.1f\npeak_rss_MiB %.1f\n", wall, cpu,
                rss_before, status_mib("VmHWM"));
    std::printf("chapters %zu\nspeech_secs %.2f\noutput %s\n", now->chapters.size(), secs,
                now->output.c_str());
    return 0;
}

// The job's own chapter texts, from a job started and never run.
int chapters(const fs::path& epub, const fs::path& dir) {
    const fs::path data = dir / "data";
    fs::create_directories(data);
    Program program(data, nullptr);
    auto books = Audiobooks::create(data / "audiobooks");
    if (!books) return failed(books.error());
    NoEvents events;
    const Translate same = [](std::string_view s) { return std::string(s); };
    const AppHandle app{.state = program.state,
                        .events = events,
                        .translate = same,
                        .notify = [](std::string, std::string) {},
                        .audiobooks = books->get()};
    auto book = open_book(epub);
    if (!book) return failed(book.error());
    auto doc = program.state.library.add(epub, *book);
    if (!doc) return failed(doc.error());
    auto job = start_job(app, doc->id, "preset-ava", AudiobookFormat::single, dir / "out");
    if (!job) return failed(job.error());
    std::string titles;
    for (std::size_t c = 0; c < job->chapters.size(); ++c) {
        const std::string name = "text-" +
                                 std::string(c < 10    ? "00"
                                             : c < 100 ? "0"
                                                       : "") +
                                 std::to_string(c) + ".txt";
        fs::copy_file((*books)->root_dir() / job->id / name, dir / name,
                      fs::copy_options::overwrite_existing);
        titles += chapter_title(job->chapters, c, same) + "\n";
    }
    if (auto w = write_file(dir / "titles.txt", titles); !w) return failed(w.error());
    fs::remove_all(data);
    return 0;
}

}  // namespace
}  // namespace quenlo

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc >= 5 && argc <= 7)
        return quenlo::make(argv[2], argv[3], argv[4], argc > 5 ? argv[5] : "preset-ava",
                            argc > 6 ? argv[6] : "single");
    if (mode == "chapters" && argc == 4) return quenlo::chapters(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: quenlo_audiobook make DATA EPUB OUT_FOLDER [VOICE] [FORMAT] | chapters "
                 "EPUB DIR\n");
    return 2;
}
