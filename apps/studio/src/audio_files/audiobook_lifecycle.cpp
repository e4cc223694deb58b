// The lifecycle the commands drive: start, pause, resume, delete, reveal and the finished tracks,
// and the worker's side of a pause.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>

#include "apps/studio/src/audio_files/audiobook.h"
#include "apps/studio/src/audio_files/audiobook_internal.h"
#include "apps/studio/src/speaking/voice_resolution.h"
#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/stores/file_names.h"
#include "base/utf.h"
#include "platform/system/files.h"

namespace quenlo {
namespace fs = std::filesystem;

using audiobook_detail::scalar_count;
using audiobook_detail::with_cause;

namespace {

// The answer of both reveal_audiobook and job_tracks when the job's record is still there but its
// output can't be found.
constexpr std::string_view kGone = "The audiobook isn't there any more (it was moved or deleted).";
// When no file manager can show it, the user is told the folder to go to.
constexpr std::string_view kNoFileManager =
    "No file manager could show it. The audiobook is in {}.";

// True where a cut at byte `at` splits no UTF-8 sequence: at the end of the text, or at a byte
// that isn't a continuation byte (10xxxxxx). For "é", stored as C3 A9, 0 and 2 pass and 1 fails,
// as A9 & C0 is 80. `at` must not exceed s.size(), so callers check the range first.
bool on_boundary(std::string_view s, std::uint64_t at) {
    return at == s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

}  // namespace

namespace audiobook_detail {

std::uint64_t scalar_count(std::string_view s) {
    std::uint64_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace audiobook_detail

// Sends the whole record, not a change to it, so a listener can replace what it holds.
void emit_job(const AppHandle& app, const Job& job) {
    app.events.emit("audiobook", write_job_json(job));
}

// A job that only waits in the queue doesn't count: the answer is true only while the worker has a
// current job.
bool audiobook_busy(const AppHandle& app) {
    return app.audiobooks != nullptr && app.audiobooks->current_job().has_value();
}

// Polls every 50 ms until the worker's current job is another one or none. After 20 seconds it
// returns even if the worker still holds `id`, and the caller isn't told which of the two
// happened.
void wait_until_released(Audiobooks& books, std::string_view id) {
    auto& sys = books.system();
    const auto start = sys.monotonic();
    for (;;) {
        auto current = books.current_job();
        if (!current || *current != id) return;
        if (sys.monotonic() - start >= std::chrono::seconds(20)) return;
        sys.sleep(std::chrono::milliseconds(50));
    }
}

// An unknown word is no error: it gives one file per chapter.
AudiobookFormat audiobook_format_named(std::string_view word) {
    return kAudiobookFormatWords.find(word).value_or(AudiobookFormat::chapters);
}

// Everything that can be refused without touching the disk comes first: the document, its text,
// the voice and the folder's name. Then the folder is made, the output's name is chosen, the
// chapter texts are written and job.json is saved. The event and the worker's wake-up come last,
// so both concern a job that is already on disk.
Result<Job> start_job(const AppHandle& app, std::string_view doc_id, std::string_view voice_id,
                      AudiobookFormat format, const fs::path& folder) {
    if (!app.audiobooks) return fail("audiobooks are not set up");
    Audiobooks& books = *app.audiobooks;
    AppState& state = app.state;

    ASSIGN_OR_RETURN(auto doc, state.library.get(doc_id));
    ASSIGN_OR_RETURN(auto text, state.library.text(doc_id));

    struct Part {
        std::string title;
        std::string text;
    };
    std::vector<Part> parts;
    for (std::size_t k = 0; k < doc.chapters.size(); ++k) {
        // A chapter runs to the start of the next one, and the last to the end of the text. Starts
        // of 0 and 120 in a text of 300 bytes give the ranges 0 to 120 and 120 to 300.
        const std::uint64_t start = doc.chapters[k].start;
        const std::uint64_t end =
            k + 1 < doc.chapters.size() ? doc.chapters[k + 1].start : text.size();
        Part p{doc.chapters[k].title, {}};
        // A chapter whose offsets are out of order, past the end or inside a UTF-8 sequence keeps
        // its title and gets an empty text. It isn't dropped, so part k stays chapter k of the
        // document. The size check must stay ahead of on_boundary, which indexes the text.
        if (start <= end && end <= text.size() && on_boundary(text, start) &&
            on_boundary(text, end))
            p.text = std::string(trim(std::string_view(text).substr(start, end - start)));
        parts.push_back(std::move(p));
    }

    auto voice = state.voices.meta(voice_id);
    if (!voice) return std::unexpected(with_cause("That voice was deleted.", voice.error()));
    SpeechPrefs prefs = speech_prefs(state);
    // A speed outside the stretch's range, or none at all, would make job.json unreadable.
    float speed = std::isfinite(prefs.speed) ? std::clamp(prefs.speed, 0.5f, 2.0f) : 1.0f;
    const bool single = format == AudiobookFormat::single;
    // job.json holds the output's path as text, and a name that is not UTF-8 would make the job
    // unreadable once saved.
    if (!valid_utf8(folder.string()))
        return fail(fmt::format("The folder {} can't hold audiobooks: its name is not valid UTF-8.",
                                replace_invalid_utf8(folder.string())));

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return std::unexpected(with_cause(
            fmt::format("Couldn't create the folder {}", folder.string()), error_code_error(ec)));

    // Choosing the name and saving the job that takes it happen under one lock, so two jobs
    // started together never share an output.
    std::lock_guard naming(books.naming);
    const std::string name = title_file_name(doc.title, 80);
    std::set<std::string> claimed;
    // An unfinished job may have nothing at its output path yet, so its claim is known only from
    // its record. A finished one needs no claim: if its output still exists, the check on disk
    // below finds it.
    for (const auto& j : books.list_jobs())
        if (j.state != JobState::done) claimed.insert(j.output);
    // One byte less, so that names stay those earlier versions chose, which wrote the output
    // under its name with the extension ".part" first.
    const std::size_t name_max = file_name_max(folder) - 1;
    fs::path output;
    // The first free name wins. For a name "Emma", a single file tries "Emma.m4b", then "Emma
    // (2).m4b"; a chapter folder tries "Emma", then "Emma (2)". The number goes before the
    // extension.
    for (std::size_t n = 1;; ++n) {
        const std::string suffix = n == 1 ? "" : fmt::format(" ({})", n);
        const std::string tail = single ? suffix + ".m4b" : suffix;
        output = folder / (fit_file_name(name, tail, name_max) + tail);
        std::error_code e;
        // symlink_status doesn't follow links, so a link whose target is gone still counts as a
        // taken name.
        if (!fs::exists(fs::symlink_status(output, e)) && !claimed.contains(output.string())) break;
    }

    ASSIGN_OR_RETURN(auto record, create_record_dir(books.root_dir(), "a", books.system().clock));

    Job job;
    job.id = record.id;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        // Texts are numbered from zero in chapter order, so chapter index 7 is text-007.txt. An
        // empty chapter gets its file too, which keeps the numbers in step with job.chapters.
        RETURN_IF_ERROR(write_file(record.dir / fmt::format("text-{:03}.txt", k), parts[k].text));
        JobChapter c;
        c.title = parts[k].title;
        // Counted in scalar values, not bytes: "é" adds 1 to the total though it takes two bytes.
        c.chars = scalar_count(parts[k].text);
        job.chars_total += c.chars;
        job.chapters.push_back(std::move(c));
    }
    job.doc_id = std::string(doc_id);
    job.voice_id = std::string(voice_id);
    job.title = doc.title;
    job.author = doc.author;
    job.voice_name = voice->name;
    job.speed = speed;
    job.rules = std::move(prefs.pronunciations);
    job.format = format;
    job.output = output.string();
    job.state = JobState::queued;
    job.created = unix_seconds(record.time);
    // Saved after the chapter texts, so a saved job has all its texts beside it, and still under
    // `naming`, so the next start_job sees this output as claimed.
    RETURN_IF_ERROR(books.save_job(job));
    emit_job(app, job);
    books.wake_worker();
    return job;
}

namespace {
// Stops the worker when it renders `id`: the request first, then the engine's cancel flag. Called
// with `changes` locked, which it leaves locked, though not while it waits: the worker may take a
// job only once `changes` is free, and it may take none of `id` whose change is under way.
void release_from_worker(Audiobooks& books, std::unique_lock<std::mutex>& changes,
                         std::string_view id, bool stop) {
    // When the worker has another job or none, there is nothing to wait for and `changes` is never
    // let go.
    auto current = books.current_job();
    if (!current || *current != id) return;
    if (stop)
        books.request_stop(*current);
    else
        books.request_pause(*current);
    // Set after the request, so that a worker interrupted by the flag can already learn from
    // check_pause whether it is to pause or stop.
    books.engine_cancel->store(true);
    changes.unlock();
    wait_until_released(books, id);
    changes.lock();
}
}  // namespace

// The worker may have saved the pause itself, through check_pause, by the time the record is read;
// then it is only announced again. A finished or failed job keeps its state.
Result<Job> pause_job(const AppHandle& app, std::string_view id) {
    if (!app.audiobooks) return fail("audiobooks are not set up");
    Audiobooks& books = *app.audiobooks;
    std::unique_lock changes(books.changes);
    release_from_worker(books, changes, id, false);
    // Read only after the worker has been waited for: a copy taken earlier would overwrite the
    // progress the worker saved in the meantime.
    ASSIGN_OR_RETURN(auto job, books.read_job(id));
    if (job.state == JobState::running || job.state == JobState::queued) {
        job.state = JobState::paused;
        RETURN_IF_ERROR(books.save_job(job));
    }
    emit_job(app, job);
    return job;
}

// A failed job is queued again just like a paused one, with its error cleared. A finished job
// isn't changed, but the event is still sent.
Result<Job> resume_job(const AppHandle& app, std::string_view id) {
    if (!app.audiobooks) return fail("audiobooks are not set up");
    Audiobooks& books = *app.audiobooks;
    std::unique_lock changes(books.changes);
    ASSIGN_OR_RETURN(auto job, books.read_job(id));
    if (job.state != JobState::done) {
        job.state = JobState::queued;
        job.error.reset();
        RETURN_IF_ERROR(books.save_job(job));
        books.wake_worker();
    }
    emit_job(app, job);
    return job;
}

// Asks the worker to stop, not to pause, because check_pause saves nothing on a stop and so
// doesn't write into the record being deleted. Only the job's record folder is removed; the path
// in job.output isn't touched.
Status delete_job(const AppHandle& app, std::string_view id) {
    if (!app.audiobooks) return fail("audiobooks are not set up");
    Audiobooks& books = *app.audiobooks;
    std::unique_lock changes(books.changes);
    release_from_worker(books, changes, id, true);
    ASSIGN_OR_RETURN(auto dir, books.job_dir(id));
    std::error_code ec;
    // remove_all doesn't treat a missing folder as an error, so that case needs its own check.
    if (!fs::exists(dir, ec))
        return std::unexpected(with_cause("Couldn't delete it", Error("no such folder")));
    fs::remove_all(dir, ec);
    if (ec) return std::unexpected(with_cause("Couldn't delete it", error_code_error(ec)));
    return {};
}

Status reveal_audiobook(const AppHandle& app, std::string_view id) {
    if (!app.audiobooks) return fail("audiobooks are not set up");
    Audiobooks& books = *app.audiobooks;
    ASSIGN_OR_RETURN(auto job, books.read_job(id));
    const fs::path out(job.output);
    auto info = file_info(out);
    if (!info || job.output.empty()) return fail(std::string(kGone));
    auto shown = books.system().reveal(out, !info->directory);
    if (!shown) {
        // A chapter book's output is itself the folder to name; for a single file it is the folder
        // around it.
        const fs::path folder = info->directory ? out : out.parent_path();
        return std::unexpected(
            std::move(shown.error())
                .context(fmt::format(fmt::runtime(kNoFileManager), folder.string())));
    }
    return {};
}

// A single-file book answers with one track and the start of each chapter in it. A chapter book
// answers with one track per file and leaves `chapters` empty.
Result<AudiobookTracks> job_tracks(const AppHandle& app, std::string_view id) {
    if (!app.audiobooks) return fail("audiobooks are not set up");
    Audiobooks& books = *app.audiobooks;
    ASSIGN_OR_RETURN(auto job, books.read_job(id));
    if (job.state != JobState::done) return fail("That audiobook isn't ready yet.");
    ASSIGN_OR_RETURN(auto dir, books.job_dir(id));
    const fs::path out(job.output);
    auto& allow = books.system().allow_asset;
    AudiobookTracks result;
    std::error_code ec;
    if (job.format == AudiobookFormat::single) {
        if (!fs::is_regular_file(out, ec)) return fail(std::string(kGone));
        if (allow) RETURN_IF_ERROR(allow(out));
        float sum = 0.0f;
        for (std::size_t k = 0; k < job.chapters.size(); ++k) {
            // The start is taken before the chapter's own length is added. Chapters of 60, 90 and
            // 30 seconds start at 0, 60 and 150, and the track lasts 180.
            result.chapters.push_back({chapter_title(job.chapters, k, app.translate), sum});
            sum += chapter_secs(dir, k);
        }
        result.tracks.push_back({job.output, job.title, sum, fs::file_size(out, ec)});
        // On failure file_size returns the largest value its type holds, which must not reach the
        // interface as a size.
        if (ec) result.tracks.back().bytes = 0;
        return result;
    }
    std::vector<fs::path> files;
    fs::directory_iterator it(out, ec);
    if (ec) return fail(std::string(kGone));
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string ext = it->path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (ext == ".m4a") files.push_back(it->path());
    }
    // A directory is listed in no fixed order, and below the k-th file gets the title and length
    // of chapter k. File names must therefore sort bytewise in chapter order.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    for (std::size_t k = 0; k < files.size() && k < job.chapters.size(); ++k) {
        if (allow) RETURN_IF_ERROR(allow(files[k]));
        auto bytes = fs::file_size(files[k], ec);
        result.tracks.push_back({files[k].string(), chapter_title(job.chapters, k, app.translate),
                                 chapter_secs(dir, k), ec ? 0 : bytes});
    }
    // A folder that exists but holds no .m4a file is answered like a missing one.
    if (result.tracks.empty()) return fail(std::string(kGone));
    return result;
}

// Works on its own copy and saves nothing. Chapters before `current` are the done ones: with
// current at 2, chapters 0 and 1 are marked and get their lengths, and the others keep the `secs`
// they had. Without a job folder the job comes back as it was.
Job job_with_secs(const Audiobooks& books, Job job) {
    auto dir = books.job_dir(job.id);
    if (!dir) return job;
    for (std::size_t k = 0; k < job.chapters.size(); ++k) {
        job.chapters[k].done = k < job.current;
        if (job.chapters[k].done) job.chapters[k].secs = chapter_secs(*dir, k);
    }
    return job;
}

// True tells the worker to leave the job. A stop is looked at first and wins over a pause, since
// the record may be about to be deleted. A pause is saved before it is announced, and a failed
// save is returned as the error.
Result<bool> check_pause(const AppHandle& app, Audiobooks& books, Job& job) {
    if (books.stop_requested(job.id)) return true;
    if (!books.pause_requested(job.id)) return false;
    job.state = JobState::paused;
    RETURN_IF_ERROR(books.save_job(job));
    emit_job(app, job);
    return true;
}

}  // namespace quenlo
