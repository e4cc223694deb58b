// Audiobooks: the job record and its job.json, the store of job folders, the lifecycle the
// commands drive (start, pause, resume, delete, reveal, tracks), the worker thread that renders
// jobs piece by piece into resumable chapter files, and the chapter encoding into M4A files or one
// M4B with chapter marks.
//
// `Audiobooks` is shared by the command threads and the worker; its locks guard one field each
// and are held only for a copy, a store or one send.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/studio/src/state/command_services.h"
#include "apps/studio/src/state/notices.h"
#include "apps/studio/src/stores/settings.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/ids.h"
#include "platform/system/known_folders.h"
#include "voice-engine/pronunciation.h"
#include "voice-engine/watermark.h"

namespace quenlo {

struct AppState;

// --- The record ------------------------------------------------------------------------------

// Where a job is in its making. job.json and the "audiobook" event hold each state as its word:
// "queued", "running", "paused", "done", "error". `other` stands for a word in a job.json that
// names none of them: the job keeps that word, writes it back unchanged, and no state's rule
// applies to it (the worker leaves it, a resume queues it, its output stays claimed).
enum class JobState { queued, running, paused, done, error, other };

// The word of `state`; empty for `other`, whose word is the job's own.
std::string_view job_state_word(JobState state);
// The state `word` names, matched exactly; `other` for any other word.
JobState job_state_named(std::string_view word);

struct JobChapter {
    std::string title;
    std::uint64_t chars = 0;  // Unicode scalar values of the chapter's text file
    float secs = 0.0f;        // 0 on disk; filled for answers by job_with_secs
    bool done = false;        // false on disk; filled for answers by job_with_secs
    bool operator==(const JobChapter&) const = default;
};

struct Job {
    std::string id;
    std::string doc_id;
    std::string title;
    std::string author;
    std::string voice_id;
    std::string voice_name;
    float speed = 1.0f;
    std::vector<Pronunciation> rules;
    // A word the table does not know counts as "chapters".
    StoredAudiobookFormat format = AudiobookFormat::single;
    std::string output;
    std::vector<JobChapter> chapters;
    std::uint64_t current = 0;
    std::uint64_t pieces_done = 0;
    std::uint64_t pieces_total = 0;
    std::uint64_t partial_samples = 0;  // 16-bit samples at 24 kHz in partial.pcm
    JobState state = JobState::queued;
    std::string other_state;  // the word read from job.json; only while `state` is other
    std::optional<std::string> error;
    std::uint64_t created = 0;
    std::uint64_t finished = 0;
    std::uint64_t chars_total = 0;
    std::uint64_t chars_done = 0;
    float render_secs = 0.0f;
    bool operator==(const Job&) const = default;
};

struct Track {
    std::string path;
    std::string title;
    float secs = 0.0f;
    std::uint64_t bytes = 0;  // the file's size when the tracks were listed
};
struct ChapterMark {
    std::string title;
    float start = 0.0f;  // seconds from the start of the file
};
struct AudiobookTracks {
    std::vector<Track> tracks;
    std::vector<ChapterMark> chapters;  // empty for "chapters" jobs
};

// The field number (1 to 22) of a job.json key, matched exactly.
std::optional<std::size_t> match_job_field(std::string_view key);
// Strict: the object or its 22-element array form, duplicates refused, unknown keys skipped,
// integers only as plain digits, `error` alone may be missing or null.
Result<Job> read_job_json(std::string_view text);
std::string write_job_json(const Job& job);    // compact
std::string write_job_pretty(const Job& job);  // job.json's layout
std::string write_tracks_json(const AudiobookTracks& tracks);
// The trimmed title, else the translated "Part {}" with index + 1. `index` < chapters.size().
std::string chapter_title(std::span<const JobChapter> chapters, std::size_t index,
                          const Translate& translate);

// --- The system around the worker, swapped for fakes in tests --------------------------------

struct AudiobookSystem {
    // Asks the system not to sleep; the hold ends when the returned value is dropped.
    std::function<std::shared_ptr<void>()> keep_awake;
    // Shows the file selected in the file manager, or opens the folder.
    std::function<Status(const std::filesystem::path& path, bool is_file)> reveal;
    // The asset scope of the web view: the front end may then load the file.
    std::function<Status(const std::filesystem::path& file)> allow_asset;
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    std::function<void(std::chrono::milliseconds)> sleep;
    Clock clock;  // job ids and Unix times

    // The logind sleep inhibitor, the file manager over D-Bus (else xdg-open), no asset scope,
    // the real clocks.
    static AudiobookSystem linux_default();
};

// --- The store -------------------------------------------------------------------------------

class Audiobooks {
  public:
    // Creates the folder with its parents; the system error on failure.
    static Result<std::unique_ptr<Audiobooks>> create(std::filesystem::path root_dir,
                                                      AudiobookSystem system);
    static Result<std::unique_ptr<Audiobooks>> create(std::filesystem::path root_dir);

    const std::filesystem::path& root_dir() const { return root_dir_; }
    AudiobookSystem& system() { return system_; }

    // "bad audiobook id" unless the id is ASCII letters, digits and hyphens.
    Result<std::filesystem::path> job_dir(std::string_view id) const;
    // "That audiobook was deleted." over the system error, or the reader's error.
    Result<Job> read_job(std::string_view id) const;
    // Through a temporary file of its own, created exclusively, renamed over job.json. Never
    // creates the job's folder.
    Status save_job(const Job& job) const;
    // Every readable job, newest first (created, then id, both descending).
    std::vector<Job> list_jobs() const;
    void wake_worker();
    void set_wake_sender(Sender<std::monostate> sender);
    // Drops the sender: a worker waiting for work then ends.
    void clear_wake_sender();

    // The job the worker renders.
    std::optional<std::string> current_job();
    void set_current_job(std::optional<std::string> id);

    // Requests name the job they are for, so a request never reaches the next job.
    void request_pause(const std::string& id);
    void request_stop(const std::string& id);
    bool pause_requested(std::string_view id);
    bool stop_requested(std::string_view id);
    void clear_requests();

    // Handed to the engine while the worker synthesises.
    const std::shared_ptr<std::atomic<bool>> engine_cancel =
        std::make_shared<std::atomic<bool>>(false);

    // Held while an output name is chosen and the job that takes it is saved.
    std::mutex naming;
    // Held while the worker takes a job and while a command changes a job the worker does not
    // render, so neither saves over the other's change.
    std::mutex changes;

  private:
    Audiobooks(std::filesystem::path root_dir, AudiobookSystem system)
        : root_dir_(std::move(root_dir)), system_(std::move(system)) {}

    const std::filesystem::path root_dir_;
    AudiobookSystem system_;
    std::mutex current_mu_;
    std::optional<std::string> current_;
    std::mutex wake_mu_;
    std::optional<Sender<std::monostate>> wake_;
    std::mutex request_mu_;
    std::optional<std::string> pause_for_;
    std::optional<std::string> stop_for_;
};

// The jobs listed in `folder`'s entries; a folder whose job.json cannot be read is left out.
std::optional<Job> load_job_file(const std::filesystem::path& entry);
// The ids of the running jobs, in order.
std::vector<std::string> running_audiobook_jobs(std::vector<Job> jobs);
std::vector<Job> audiobook_list_items(const Audiobooks& books, std::vector<Job> jobs);

// --- The lifecycle ---------------------------------------------------------------------------

// The format `word` names; chapters for any other word.
AudiobookFormat audiobook_format_named(std::string_view word);
Result<Job> start_job(const AppHandle& app, std::string_view doc_id, std::string_view voice_id,
                      AudiobookFormat format, const std::filesystem::path& folder);
Result<Job> pause_job(const AppHandle& app, std::string_view id);
Result<Job> resume_job(const AppHandle& app, std::string_view id);
Status delete_job(const AppHandle& app, std::string_view id);
Status reveal_audiobook(const AppHandle& app, std::string_view id);
Result<AudiobookTracks> job_tracks(const AppHandle& app, std::string_view id);
Job job_with_secs(const Audiobooks& books, Job job);
// Stop (true) on a stop request for the job; on a pause request the job is saved "paused" and
// emitted first.
Result<bool> check_pause(const AppHandle& app, Audiobooks& books, Job& job);
// Until the worker no longer renders `id`, at most 20 s by the system's monotonic clock.
void wait_until_released(Audiobooks& books, std::string_view id);
// False while no `Audiobooks` is registered.
bool audiobook_busy(const AppHandle& app);
void emit_job(const AppHandle& app, const Job& job);
// "Tallowby" in the Music folder, else in Documents, else in the profile folder; never in the
// runtime folder, which is emptied at logout.
std::filesystem::path default_audiobook_folder(const platform::KnownFoldersEnv& env);
// The setting `audiobook_dir` when not empty (unchanged), else the default folder.
std::string audiobook_folder(AppState& state, const platform::KnownFoldersEnv& env);
std::string audiobook_folder(AppState& state);
// The folder as the interface shows it: below the profile folder, the remaining components joined
// with " › "; the profile itself, a folder outside it, or no profile: the path text unchanged.
std::string folder_label(std::string_view path,
                         const std::optional<std::filesystem::path>& profile);
std::string folder_label(std::string_view path);

// --- Chapter files ---------------------------------------------------------------------------

// A chapter's speech on its way to AAC frames: time stretch, watermark and encoder in a row. The
// worker pushes every piece as it is made, so a chapter's encoding is spread over its pieces and
// the pace of the pieces is the pace of the whole work; the frames do not depend on how the speech
// is cut into pushes.
class ChapterEncoder {
  public:
    static Result<ChapterEncoder> open(float speed, std::shared_ptr<Watermarker> watermarker);
    ChapterEncoder(ChapterEncoder&&) noexcept;
    ChapterEncoder& operator=(ChapterEncoder&&) noexcept;
    ~ChapterEncoder();

    // Samples as partial.pcm holds them: mono 24 kHz, 16-bit little-endian.
    Status push_pcm16(std::string_view bytes);
    // At most the first `limit` bytes of a file of such samples.
    Status push_file(const std::filesystem::path& pcm, std::uint64_t limit);
    // The chapter's frames; the encoder is spent afterwards.
    Result<std::vector<std::vector<std::uint8_t>>> finish() &&;

  private:
    struct Parts;
    explicit ChapterEncoder(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

// partial.pcm of the job folder whole through a new `ChapterEncoder`.
Result<std::vector<std::vector<std::uint8_t>>> encode_chapter(
    const std::filesystem::path& job_dir, float speed,
    const std::shared_ptr<Watermarker>& watermarker);
Status store_chapter(const Job& job, const std::filesystem::path& job_dir, std::size_t index,
                     const std::vector<std::vector<std::uint8_t>>& frames,
                     const Translate& translate);
Status assemble_single_file(const Job& job, const std::filesystem::path& job_dir,
                            const Translate& translate);
Status write_via_part(const std::filesystem::path& path, std::string_view bytes);
std::vector<float> pcm16_to_f32(std::string_view bytes);
void parse_frame_sizes(std::string_view bytes, std::vector<std::uint32_t>& out);
float chapter_secs(const std::filesystem::path& job_dir, std::size_t index);
// The length text of a .secs file: shortest float text, no exponent, no point when whole.
std::string secs_text(float secs);

// --- The worker ------------------------------------------------------------------------------

// Test hooks: called right after a piece was appended to partial.pcm, and right after a chapter
// was stored (before the job is advanced).
struct WorkerHooks {
    // The job found waiting, before the worker takes it.
    std::function<void(const Job&)> before_claim = {};
    std::function<void(const Job&)> after_piece = {};
    std::function<void(const Job&)> after_chapter = {};
};

// Runs until the wake channel closes.
void audiobook_worker(const AppHandle& app, Receiver<std::monostate> wake,
                      const WorkerHooks& hooks = {});
// Stores the wake sender and starts the thread "audiobooks"; ends the process when no thread can
// be made.
void start_audiobook_thread(const AppHandle& app);

}  // namespace quenlo
