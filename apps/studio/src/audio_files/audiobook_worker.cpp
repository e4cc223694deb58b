// The audiobook worker: one thread that takes the oldest queued or running job and renders it
// chapter by chapter, piece by piece, saving its progress after every piece.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <system_error>
#include <thread>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/state/i18n.h"
#include "apps/studio/src/audio_files/audiobook.h"
#include "apps/studio/src/audio_files/audiobook_internal.h"
#include "apps/studio/src/state/engine_state.h"
#include "apps/studio/src/speaking/voice_resolution.h"
#include "base/utf.h"
#include "platform/system/files.h"
#include "platform/system/threads.h"
#include "voice-engine/text.h"

namespace quenlo {
namespace fs = std::filesystem;

using audiobook_detail::scalar_count;

namespace {

constexpr std::size_t kGapSamples = 2880;  // 0.12 s between pieces
constexpr std::size_t kPieceBytes = 200;
constexpr std::string_view kCouldNotFinish = "Couldn't finish the audiobook";

// How a run of a job ended, short of an error.
enum class Ended { done, stopped };

void append_pcm16(std::string& out, std::span<const float> samples) {
    for (float f : samples) {
        float c = f != f ? 0.0f : std::clamp(f, -1.0f, 1.0f);
        auto v = static_cast<std::int16_t>(c * 32767.0f);
        auto u = static_cast<std::uint16_t>(v);
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
}

class JobRun {
  public:
    JobRun(const AppHandle& app, Audiobooks& books, Job& job, const WorkerHooks& hooks)
        : app_(app), books_(books), job_(job), hooks_(hooks) {}

    Result<Ended> run() {
        ASSIGN_OR_RETURN(auto dir, books_.job_dir(job_.id));
        dir_ = dir;
        emit_job(app_, job_);

        ASSIGN_OR_RETURN(auto engine, wait_for_engine(app_.state, app_.translate));
        engine_ = engine;
        auto voice = voice_for_id(app_.state, job_.voice_id, app_.translate);
        if (!voice) return fail("The voice for this audiobook was deleted.");
        voice_ = *voice;
        last_event_ = books_.system().monotonic();

        while (job_.current < job_.chapters.size()) {
            ASSIGN_OR_RETURN(auto encoder,
                             ChapterEncoder::open(job_.speed, engine_->watermarker()));
            ASSIGN_OR_RETURN(auto rendered, render_chapter(encoder));
            if (rendered == Ended::stopped) return Ended::stopped;
            // Every piece is in partial.pcm and saved: the next start encodes the chapter.
            if (quitting()) return Ended::stopped;
            const auto started = books_.system().monotonic();
            ASSIGN_OR_RETURN(auto frames, std::move(encoder).finish());
            RETURN_IF_ERROR(store_chapter(job_, dir_, job_.current, frames, app_.translate));
            if (hooks_.after_chapter) hooks_.after_chapter(job_);
            job_.render_secs += seconds_since(started);
            job_.chars_done = chars_before(job_.current + 1);
            job_.current += 1;
            job_.pieces_done = 0;
            job_.partial_samples = 0;
            // Saved before partial.pcm goes: a stop in between finds the next chapter's counters
            // at zero and never mistakes the old file for the new chapter's start.
            RETURN_IF_ERROR(books_.save_job(job_));
            std::error_code ec;
            fs::remove(dir_ / "partial.pcm", ec);
            emit_job(app_, job_);
        }
        if (quitting()) return Ended::stopped;
        if (job_.format == AudiobookFormat::single)
            RETURN_IF_ERROR(assemble_single_file(job_, dir_, app_.translate));
        job_.state = JobState::done;
        job_.finished = unix_seconds(books_.system().clock());
        RETURN_IF_ERROR(books_.save_job(job_));
        emit_job(app_, job_);
        notify_user(app_, "Audiobook ready", job_.title);
        return Ended::done;
    }

  private:
    // Renders the pieces of chapter `current` into partial.pcm and through `encoder`.
    Result<Ended> render_chapter(ChapterEncoder& encoder) {
        const std::size_t c = job_.current;
        ASSIGN_OR_RETURN(auto text,
                         read_file(dir_ / fmt::format("text-{:03}.txt", c), std::size_t{1} << 30));
        if (!valid_utf8(text)) return fail(fmt::format("text-{:03}.txt is not UTF-8", c));
        const Language hint = detect_language(text);
        const auto pieces = chunk_strings(apply_replacements(text, job_.rules), kPieceBytes);
        job_.pieces_total = pieces.size();

        const fs::path pcm = dir_ / "partial.pcm";
        const std::uint64_t keep = job_.partial_samples * 2;
        std::error_code ec;
        auto size = fs::exists(pcm, ec) ? fs::file_size(pcm, ec) : 0;
        if (ec) return fail(fmt::format("partial.pcm: {}", ec.message()));
        if (size < keep) {
            // Fewer bytes than recorded: the chapter's start cannot be trusted, so it is made
            // again from its first piece instead of being padded with silence.
            job_.pieces_done = 0;
            job_.partial_samples = 0;
            RETURN_IF_ERROR(write_file(pcm, ""));
        } else {
            if (!fs::exists(pcm, ec)) RETURN_IF_ERROR(write_file(pcm, ""));
            fs::resize_file(pcm, keep, ec);
            if (ec) return fail(fmt::format("partial.pcm: {}", ec.message()));
        }
        // The speech kept from before goes through the encoder first.
        if (job_.partial_samples > 0)
            RETURN_IF_ERROR(encoder.push_file(pcm, job_.partial_samples * 2));
        ASSIGN_OR_RETURN(auto file, File::open_append(pcm));

        // Progress in the chapter's own characters, so that the job's count reaches its total
        // with its last piece whatever the rules and the chunker made of the text.
        std::vector<std::uint64_t> piece_chars;
        std::uint64_t piece_chars_total = 0;
        for (const std::string& piece : pieces)
            piece_chars_total += piece_chars.emplace_back(scalar_count(piece));
        std::uint64_t chars_made = 0;
        for (std::size_t i = 0; i < std::min<std::size_t>(job_.pieces_done, pieces.size()); ++i)
            chars_made += piece_chars[i];

        std::vector<float> samples;
        std::string bytes;
        for (std::size_t i = job_.pieces_done; i < pieces.size(); ++i) {
            give_way();
            ASSIGN_OR_RETURN(auto stop, check_pause(app_, books_, job_));
            if (stop || quitting()) return Ended::stopped;

            const auto started = books_.system().monotonic();
            samples.clear();
            auto spoken =
                engine_->synthesize(pieces[i], hint, *voice_, *books_.engine_cancel,
                                    [&samples](std::span<const float> block) {
                                        samples.insert(samples.end(), block.begin(), block.end());
                                        return true;
                                    });
            RETURN_IF_ERROR(spoken);
            if (!*spoken) {
                RETURN_IF_ERROR(check_pause(app_, books_, job_));
                return Ended::stopped;
            }
            bytes.clear();
            if (job_.partial_samples != 0) bytes.assign(kGapSamples * 2, '\0');
            append_pcm16(bytes, samples);
            RETURN_IF_ERROR(file.write(bytes));
            if (hooks_.after_piece) hooks_.after_piece(job_);
            RETURN_IF_ERROR(encoder.push_pcm16(bytes));

            job_.partial_samples += bytes.size() / 2;
            job_.pieces_done = i + 1;
            chars_made += piece_chars[i];
            const std::uint64_t whole = job_.chapters[c].chars;
            job_.chars_done =
                chars_before(c) +
                (piece_chars_total == 0 ? whole : whole * chars_made / piece_chars_total);
            job_.render_secs += seconds_since(started);
            RETURN_IF_ERROR(books_.save_job(job_));
            const auto now = books_.system().monotonic();
            if (now - last_event_ > std::chrono::milliseconds(500)) {
                last_event_ = now;
                emit_job(app_, job_);
            }
        }
        RETURN_IF_ERROR(file.close());
        return Ended::done;
    }

    // Waits while the read-aloud player speaks or a voice clip is made.
    void give_way() {
        for (;;) {
            bool speaking = false;
            {
                auto player = app_.state.player.lock();
                if (player->has_value()) speaking = (*player)->is_speaking();
            }
            if (!(speaking || app_.state.clip_busy.load()) || books_.engine_cancel->load()) return;
            books_.system().sleep(std::chrono::milliseconds(200));
        }
    }

    float seconds_since(std::chrono::steady_clock::time_point start) const {
        return std::chrono::duration<float>(books_.system().monotonic() - start).count();
    }
    // The characters of the chapters before `chapter`.
    std::uint64_t chars_before(std::size_t chapter) const {
        std::uint64_t n = 0;
        for (std::size_t k = 0; k < chapter && k < job_.chapters.size(); ++k)
            n += job_.chapters[k].chars;
        return n;
    }

    // The program is ending: the job stays as saved, to be carried on at the next start.
    bool quitting() const { return app_.state.workers.quitting(); }

    const AppHandle& app_;
    Audiobooks& books_;
    Job& job_;
    const WorkerHooks& hooks_;
    fs::path dir_;
    std::shared_ptr<const Engine> engine_;
    std::shared_ptr<const Voice> voice_;
    std::chrono::steady_clock::time_point last_event_;
};

// A run that failed: the job is saved in the state "error" with our own words, unless it was
// stopped on purpose, cut short by quitting or is gone.
void report_failure(const AppHandle& app, Audiobooks& books, const Job& job, const Error& error) {
    // One cut short by quitting stays as it was saved, so that the next start carries on with
    // it: what failed then is a wait or a step that quitting broke off, not the book.
    if (app.state.workers.quitting()) return;
    const std::string chain = error.chain();
    std::fprintf(stderr, "audiobook %s: %s\n", job.id.c_str(), chain.c_str());
    // A job being deleted is left to the delete.
    if (books.stop_requested(job.id)) return;
    auto fresh = books.read_job(job.id);
    if (!fresh) return;
    fresh->state = JobState::error;
    // What a library or the system said stays in the line above; the book shows our own words.
    const Error shown = i18n::user_error(error, kCouldNotFinish, app.translate);
    fresh->error = i18n::join_lines(shown.messages());
    (void)books.save_job(*fresh);
    emit_job(app, *fresh);
    // The notice's title says that the book could not be finished: its text names the book and
    // what went wrong, without that sentence again.
    std::vector<std::string> body = shown.messages();
    if (!body.empty() && body.front() == app.translate(kCouldNotFinish)) body.erase(body.begin());
    body.insert(body.begin(), job.title);
    notify_user(app, kCouldNotFinish, i18n::join_lines(body));
}

void run_job(const AppHandle& app, Audiobooks& books, Job job, std::set<std::string>& carried_on,
             const WorkerHooks& hooks) {
    if (hooks.before_claim) hooks.before_claim(job);
    {
        // The job as it is now: a command may have changed it since the list was read.
        std::lock_guard changes(books.changes);
        auto fresh = books.read_job(job.id);
        if (!fresh || (fresh->state != JobState::queued && fresh->state != JobState::running))
            return;
        job = std::move(*fresh);
        books.set_current_job(job.id);
        books.engine_cancel->store(false);
        // A quit that began just before the flag was cleared still cuts the first synthesis short.
        if (app.state.workers.quitting()) books.engine_cancel->store(true);
        books.clear_requests();
        job.state = JobState::running;
        job.error.reset();
        if (auto saved = books.save_job(job); !saved) {
            report_failure(app, books, job, saved.error());
            return;
        }
    }
    if (carried_on.erase(job.id) > 0)
        notify_user(app, "Tallowby", fmt::format("Carrying on with your audiobook: {}", job.title));
    std::shared_ptr<void> awake = books.system().keep_awake ? books.system().keep_awake() : nullptr;

    JobRun run(app, books, job, hooks);
    auto ended = run.run();
    awake.reset();
    if (!ended) report_failure(app, books, job, ended.error());
}

}  // namespace

void audiobook_worker(const AppHandle& app, Receiver<std::monostate> wake,
                      const WorkerHooks& hooks) {
    if (!app.audiobooks) return;
    Audiobooks& books = *app.audiobooks;
    std::set<std::string> carried_on;
    for (auto& id : running_audiobook_jobs(books.list_jobs())) carried_on.insert(std::move(id));
    app.state.workers.on_quit([cancel = books.engine_cancel] { cancel->store(true); });
    for (;;) {
        std::optional<Job> next;
        for (auto& job : books.list_jobs())
            if (job.state == JobState::queued || job.state == JobState::running)
                next = std::move(job);
        if (!next) {
            if (!wake.recv()) return;
            continue;
        }
        {
            // No job is taken up once quitting has begun.
            auto working = app.state.workers.enter();
            if (!working) return;
            run_job(app, books, std::move(*next), carried_on, hooks);
            books.set_current_job(std::nullopt);
        }
        while (wake.try_recv()) {
        }
    }
}

void start_audiobook_thread(const AppHandle& app) {
    if (!app.audiobooks) return;
    auto [sender, receiver] = make_channel<std::monostate>();
    app.audiobooks->set_wake_sender(std::move(sender));
    try {
        std::thread([app, receiver = std::move(receiver)]() mutable {
            platform::set_thread_name("audiobooks");
            audiobook_worker(app, std::move(receiver));
        }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "audiobook thread: %s\n", e.what());
        std::abort();
    }
}

}  // namespace quenlo
