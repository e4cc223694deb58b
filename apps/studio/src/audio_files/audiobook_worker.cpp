// The audiobook worker: one thread that takes the oldest queued or running job and renders it
// chapter by chapter, piece by piece, saving its progress after every piece.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>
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

// A chapter being made: its pieces, how far they are spoken, the file its speech goes to and the
// encoder that follows that file.
struct Chapter {
    std::size_t index = 0;
    // Spoken after the chapter `current` into next.pcm while that one is still encoding; the job's
    // record stands for `current` alone, so nothing of this one is kept for a restart until it
    // becomes `current` itself.
    bool ahead = false;
    Language hint = Language::None;
    std::vector<std::string> pieces;
    std::vector<std::uint64_t> piece_chars;
    std::vector<std::uint64_t> piece_end;  // where each spoken piece ends in the file, in bytes
    std::uint64_t piece_chars_total = 0;
    std::uint64_t pieces_done = 0;
    std::uint64_t samples = 0;  // 16-bit samples in the file that belong to finished pieces
    File file;
    std::optional<ChapterEncoder> encoder;

    bool spoken() const { return pieces_done >= pieces.size(); }
};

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
        counted_ = last_event_;

        // The pieces are spoken in the book's order, each chapter's speech into its file, which
        // its encoder follows: the speaking runs ahead of the encoding, and once a chapter is
        // spoken the next one is spoken while the first is still encoding, so that two chapters'
        // encoders work at once.
        while (job_.current < job_.chapters.size()) {
            if (!current_) {
                ASSIGN_OR_RETURN(auto chapter, open_chapter(job_.current, false));
                current_.emplace(std::move(chapter));
            }
            Chapter* next = &*current_;
            if (current_->spoken()) {
                current_->encoder->close();
                if (!ahead_ && current_->index + 1 < job_.chapters.size()) {
                    ASSIGN_OR_RETURN(auto chapter, open_chapter(current_->index + 1, true));
                    ahead_.emplace(std::move(chapter));
                }
                next = ahead_ && !ahead_->spoken() ? &*ahead_ : nullptr;
                if (!next || current_->encoder->wait_done(std::chrono::milliseconds(0))) {
                    // Every piece is in partial.pcm and saved: the next start encodes it.
                    if (quitting()) return Ended::stopped;
                    ASSIGN_OR_RETURN(auto waited, wait_for_encoding());
                    if (waited == Ended::stopped) return Ended::stopped;
                    RETURN_IF_ERROR(finish_chapter());
                    continue;
                }
            }
            ASSIGN_OR_RETURN(auto spoken, speak_piece(*next));
            if (spoken == Ended::stopped) return Ended::stopped;
        }
        // A chapter spoken ahead of a stop that came before it took the current one's name.
        std::error_code ec;
        fs::remove(dir_ / kNextPcm, ec);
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
    // Chapter `c` ready to be spoken. The current chapter goes on from what partial.pcm keeps of
    // it, which its encoder reads first; a chapter ahead starts afresh in next.pcm.
    Result<Chapter> open_chapter(std::size_t c, bool ahead) {
        Chapter ch;
        ch.index = c;
        ch.ahead = ahead;
        ASSIGN_OR_RETURN(auto text,
                         read_file(dir_ / fmt::format("text-{:03}.txt", c), std::size_t{1} << 30));
        if (!valid_utf8(text)) return fail(fmt::format("text-{:03}.txt is not UTF-8", c));
        ch.hint = detect_language(text);
        ch.pieces = chunk_strings(apply_replacements(text, job_.rules), kPieceBytes);
        // Progress in the chapter's own characters, so that the job's count reaches its total
        // with its last piece whatever the rules and the chunker made of the text.
        for (const std::string& piece : ch.pieces)
            ch.piece_chars_total += ch.piece_chars.emplace_back(scalar_count(piece));
        if (ahead) {
            const fs::path next = dir_ / kNextPcm;
            ASSIGN_OR_RETURN(auto file, File::create(next));
            ch.file = std::move(file);
            ASSIGN_OR_RETURN(auto encoder,
                             ChapterEncoder::open(job_.speed, engine_->watermarker(), next));
            ch.encoder.emplace(std::move(encoder));
            return ch;
        }

        job_.pieces_total = ch.pieces.size();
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
        ASSIGN_OR_RETURN(auto file, File::open_append(pcm));
        ch.file = std::move(file);
        ASSIGN_OR_RETURN(auto encoder,
                         ChapterEncoder::open(job_.speed, engine_->watermarker(), pcm));
        ch.encoder.emplace(std::move(encoder));
        // The speech kept from before goes through the encoder first.
        ch.pieces_done = job_.pieces_done;
        ch.samples = job_.partial_samples;
        ch.piece_end.assign(std::min<std::size_t>(ch.pieces_done, ch.pieces.size()),
                            ch.samples * 2);
        RETURN_IF_ERROR(ch.encoder->written(ch.samples * 2));
        return ch;
    }

    // Speaks the chapter's next piece into its file and tells its encoder.
    Result<Ended> speak_piece(Chapter& ch) {
        const std::size_t i = ch.pieces_done;
        give_way();
        ASSIGN_OR_RETURN(auto stop, check_pause(app_, books_, job_));
        if (stop || quitting()) return Ended::stopped;

        samples_.clear();
        auto spoken =
            engine_->synthesize(ch.pieces[i], ch.hint, *voice_, *books_.engine_cancel,
                                [this](std::span<const float> block) {
                                    samples_.insert(samples_.end(), block.begin(), block.end());
                                    return true;
                                });
        RETURN_IF_ERROR(spoken);
        if (!*spoken) {
            RETURN_IF_ERROR(check_pause(app_, books_, job_));
            return Ended::stopped;
        }
        bytes_.clear();
        if (ch.samples != 0) bytes_.assign(kGapSamples * 2, '\0');
        append_pcm16(bytes_, samples_);
        RETURN_IF_ERROR(ch.file.write(bytes_));
        if (hooks_.after_piece) hooks_.after_piece(ch.ahead ? view_of(ch) : job_);
        ch.samples += bytes_.size() / 2;
        ch.pieces_done = i + 1;
        ch.piece_end.push_back(ch.samples * 2);
        RETURN_IF_ERROR(ch.encoder->written(ch.samples * 2));
        if (!ch.ahead) {
            job_.partial_samples = ch.samples;
            job_.pieces_done = ch.pieces_done;
        }
        RETURN_IF_ERROR(record_progress());
        return Ended::done;
    }

    // The job's count and seconds brought up to date and saved, and told at most twice a second.
    Status record_progress() {
        count_chars();
        const auto now = books_.system().monotonic();
        job_.render_secs += std::chrono::duration<float>(now - counted_).count();
        counted_ = now;
        RETURN_IF_ERROR(books_.save_job(job_));
        if (now - last_event_ > std::chrono::milliseconds(500)) {
            last_event_ = now;
            emit_job(app_, job_);
        }
        return {};
    }

    // Until the current chapter's encoding is over, seeing to pauses, stops and quitting and
    // telling the progress meanwhile.
    Result<Ended> wait_for_encoding() {
        do {
            ASSIGN_OR_RETURN(auto stop, check_pause(app_, books_, job_));
            if (stop || quitting()) return Ended::stopped;
            RETURN_IF_ERROR(record_progress());
        } while (!current_->encoder->wait_done(std::chrono::milliseconds(100)));
        return Ended::done;
    }

    // Stores the encoded current chapter and moves the job on; the chapter ahead becomes the
    // current one, its file partial.pcm.
    Status finish_chapter() {
        RETURN_IF_ERROR(current_->file.close());
        ASSIGN_OR_RETURN(auto frames, std::move(*current_->encoder).finish());
        current_.reset();
        RETURN_IF_ERROR(store_chapter(job_, dir_, job_.current, frames, app_.translate));
        count_chars(job_.current + 1);
        if (hooks_.after_chapter) hooks_.after_chapter(job_);
        job_.current += 1;
        job_.pieces_done = 0;
        job_.partial_samples = 0;
        const auto now = books_.system().monotonic();
        job_.render_secs += std::chrono::duration<float>(now - counted_).count();
        counted_ = now;
        // Saved before partial.pcm goes: a stop in between finds the next chapter's counters
        // at zero and never mistakes the old file for the new chapter's start.
        RETURN_IF_ERROR(books_.save_job(job_));
        std::error_code ec;
        fs::remove(dir_ / "partial.pcm", ec);
        if (ahead_) {
            // The same file goes on under the current chapter's name; its counters are saved only
            // once it has that name, and a stop before then makes the chapter afresh.
            fs::rename(dir_ / kNextPcm, dir_ / "partial.pcm", ec);
            if (ec) return fail(fmt::format("partial.pcm: {}", ec.message()));
            ahead_->ahead = false;
            job_.pieces_total = ahead_->pieces.size();
            job_.pieces_done = ahead_->pieces_done;
            job_.partial_samples = ahead_->samples;
            current_ = std::move(ahead_);
            ahead_.reset();
            count_chars();
            RETURN_IF_ERROR(books_.save_job(job_));
        }
        emit_job(app_, job_);
        return {};
    }

    // The job's count: the chapters before `current`, and of each chapter being made its pieces
    // encoded and the one after them, so that the count, and the time left reckoned from it, keep
    // within a piece of the encoding however far the speaking has run ahead.
    void count_chars() { count_chars(job_.current); }
    void count_chars(std::size_t made_before) {
        std::uint64_t n = chars_before(made_before);
        for (const auto* ch : {&current_, &ahead_}) {
            if (!*ch) continue;
            const Chapter& c = **ch;
            const std::uint64_t encoded = c.encoder->encoded_bytes();
            std::size_t made = 0;
            while (made < c.piece_end.size() && c.piece_end[made] <= encoded) ++made;
            made = std::min<std::size_t>(made + 1, c.piece_end.size());
            std::uint64_t chars = 0;
            for (std::size_t i = 0; i < made; ++i) chars += c.piece_chars[i];
            const std::uint64_t whole = job_.chapters[c.index].chars;
            if (c.piece_chars_total != 0) n += whole * chars / c.piece_chars_total;
        }
        job_.chars_done = std::max(job_.chars_done, n);
    }

    // The job as a chapter ahead's piece leaves it once that chapter is the current one.
    Job view_of(const Chapter& ch) const {
        Job view = job_;
        view.current = ch.index;
        view.pieces_done = ch.pieces_done;
        view.pieces_total = ch.pieces.size();
        view.partial_samples = ch.samples;
        return view;
    }

    // Waits while the read-aloud player speaks or a voice clip is made; that time is not worked.
    void give_way() {
        for (;;) {
            bool speaking = false;
            {
                auto player = app_.state.player.lock();
                if (player->has_value()) speaking = (*player)->is_speaking();
            }
            if (!(speaking || app_.state.clip_busy.load()) || books_.engine_cancel->load()) return;
            const auto before = books_.system().monotonic();
            books_.system().sleep(std::chrono::milliseconds(200));
            counted_ += books_.system().monotonic() - before;
        }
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

    static constexpr std::string_view kNextPcm = "next.pcm";

    const AppHandle& app_;
    Audiobooks& books_;
    Job& job_;
    const WorkerHooks& hooks_;
    fs::path dir_;
    std::shared_ptr<const Engine> engine_;
    std::shared_ptr<const Voice> voice_;
    std::chrono::steady_clock::time_point last_event_;
    // The seconds worked are counted up to here.
    std::chrono::steady_clock::time_point counted_;
    std::optional<Chapter> current_;
    std::optional<Chapter> ahead_;
    std::vector<float> samples_;
    std::string bytes_;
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
