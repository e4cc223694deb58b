/*
 * Keeps audiobook jobs on disk and turns their rendered speech into AAC files. Each job has its
 * own directory under the root, with `job.json`, the chapter texts and intermediate audio.
 * start_job saves a queued job and wakes the worker; pausing, resuming and deleting change that
 * record under `changes`, after asking the worker to let go of the job where needed. For a
 * chapter, encode_chapter makes the frames and store_chapter writes them; the "single" format also
 * needs assemble_single_file at the end. Requests, the current job and the wake sender are shared
 * between threads, each behind its own mutex.
 */
#include "apps/studio/src/audio_files/audiobook.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/audio_files/encoder.h"
#include "apps/studio/src/stores/file_names.h"
#include "apps/studio/src/audio_files/mp4.h"
#include "apps/studio/src/speaking/voice_resolution.h"
#include "base/json.h"
#include "base/utf.h"
#include "platform/system/files.h"
#include "platform/system/session_bus.h"
#include "platform/system/threads.h"
#include "voice-engine/stretch.h"

namespace quenlo {
namespace fs = std::filesystem;

namespace {

// The order matters: read_job_json addresses these keys by index, and a record in array form is
// read by position. write_job writes its members in the same order. A new key in the middle shifts
// the indexes after it.
constexpr std::string_view kJobKeys[] = {
    "id",          "doc_id",       "title",           "author",     "voice_id", "voice_name",
    "speed",       "rules",        "format",          "output",     "chapters", "current",
    "pieces_done", "pieces_total", "partial_samples", "state",      "error",    "created",
    "finished",    "chars_total",  "chars_done",      "render_secs"};
// read_job_chapter uses these positions, 0 to 3, so the order here and the numbers there must
// change together.
constexpr std::string_view kChapterKeys[] = {"title", "chars", "secs", "done"};
// The read limit for `job.json`, 64 MiB, used both for a single job and for the listing.
constexpr std::size_t kMaxJobBytes = 64 << 20;
constexpr std::string_view kGone = "The audiobook isn't there any more (it was moved or deleted).";
// When no file manager can show it, the user is told the folder to go to.
constexpr std::string_view kNoFileManager = "No file manager could show it. The audiobook is in {}.";

// The object, or the array form of exactly `keys.size()` values, as `record_members` reads it.
Result<std::vector<const Json*>> members_of(const Json& v, std::span<const std::string_view> keys,
                                            std::string_view what) {
    // An array carries no keys, so its length is the one sign that the values line up with `keys`;
    // a chapter array of 3 values is refused here because 4 are expected. An object passes on
    // without a count.
    if (v.is_array() && v.size() != keys.size())
        return fail(fmt::format("invalid length {}, expected {} with {} elements", v.size(), what,
                                keys.size()));
    if (!v.is_array() && !v.is_object())
        return fail(fmt::format("invalid type: {}, expected {}", v.type_name(), what));
    return record_members(v, keys);
}

// All four members are required, so a chapter that lacks one fails, and with it the whole job that
// holds it.
Result<JobChapter> read_job_chapter(const Json& v) {
    auto members = members_of(v, kChapterKeys, "struct JobChapter");
    if (!members) return std::unexpected(members.error());
    JobChapter c;
    RecordReader r(*members, kChapterKeys);
    r.required(0, c.title).required(1, c.chars).required(2, c.secs).required(3, c.done);
    if (!r.ok()) return std::unexpected(r.error());
    return c;
}

// The first bad chapter ends the reading with its error. Dropping it instead would shift the later
// indexes, and the files in the job directory are named by chapter index.
Result<std::vector<JobChapter>> read_job_chapters(const Json& v) {
    if (!v.is_array()) return fail("invalid type for `chapters`: expected a list");
    std::vector<JobChapter> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto c = read_job_chapter(e);
        if (!c) return std::unexpected(c.error());
        out.push_back(std::move(*c));
    }
    return out;
}

// Shared by the compact text sent with events and the indented text saved to disk, so both hold
// the same members. A member added here also needs its place in `kJobKeys` and in read_job_json.
void write_job(JsonWriter& w, const Job& j) {
    w.begin_object()
        .member("id", j.id)
        .member("doc_id", j.doc_id)
        .member("title", j.title)
        .member("author", j.author)
        .member("voice_id", j.voice_id)
        .member("voice_name", j.voice_name)
        .member("speed", j.speed);
    w.key("rules").begin_array();
    for (const auto& p : j.rules) write_pronunciation(w, p);
    w.end_array();
    w.member("format", j.format).member("output", j.output);
    w.key("chapters").begin_array();
    for (const auto& c : j.chapters)
        w.begin_object()
            .member("title", c.title)
            .member("chars", c.chars)
            .member("secs", c.secs)
            .member("done", c.done)
            .end_object();
    w.end_array();
    w.member("current", j.current)
        .member("pieces_done", j.pieces_done)
        .member("pieces_total", j.pieces_total)
        .member("partial_samples", j.partial_samples)
        .member("state", j.state)
        .member("error", j.error)
        .member("created", j.created)
        .member("finished", j.finished)
        .member("chars_total", j.chars_total)
        .member("chars_done", j.chars_done)
        .member("render_secs", j.render_secs)
        .end_object();
}

// Counts Unicode code points by skipping UTF-8 continuation bytes, which have the form 10xxxxxx.
// For "é", the bytes C3 A9, only C3 is counted, which gives 1.
std::uint64_t scalar_count(std::string_view s) {
    std::uint64_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The caller must have checked that `at` is at most the size, since `s[at]` is read without a
// check. The end of the text counts as a boundary, so a last chapter may run up to it.
bool on_boundary(std::string_view s, std::uint64_t at) {
    return at == s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

Error with_cause(std::string message, Error cause) {
    return std::move(cause).context(std::move(message));
}

// Pads with zeros so that names sorted as bytes stand in chapter order, which job_tracks relies
// on. Chapter 5 is "05" in a book of 12 and "005" in a book of 100.
std::string two_or_three(std::size_t number, std::size_t total) {
    return total >= 100 ? fmt::format("{:03}", number) : fmt::format("{:02}", number);
}

std::string artist_of(const Job& job) { return job.author.empty() ? job.voice_name : job.author; }

// Replaces the extension instead of adding one: "003.aac" and "003.sizes" both give "003.part".
// Files that differ only in their extension therefore have to be written one after the other.
fs::path part_path(const fs::path& path) {
    fs::path p = path;
    p.replace_extension("part");
    return p;
}

}  // namespace

// --- The record ------------------------------------------------------------------------------

std::optional<std::size_t> match_job_field(std::string_view key) {
    // The result counts from 1, not 0: "id" gives 1 and "render_secs" gives 22. An unknown key
    // gives nullopt.
    for (std::size_t i = 0; i < std::size(kJobKeys); ++i)
        if (kJobKeys[i] == key) return i + 1;
    return std::nullopt;
}

// Reads the members in key order. `rules` and `chapters` have readers of their own, so their
// absence is checked by hand, and each such step runs only while `r` is still ok, which keeps the
// first error. Only `error` may be missing; the other members are required.
Result<Job> read_job_json(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed) return std::unexpected(parsed.error());
    auto members = members_of(*parsed, kJobKeys, "struct Job");
    if (!members) return std::unexpected(members.error());
    Job j;
    RecordReader r(*members, kJobKeys);
    r.required(0, j.id).required(1, j.doc_id).required(2, j.title).required(3, j.author);
    r.required(4, j.voice_id).required(5, j.voice_name).required(6, j.speed);
    if (r.ok() && !r.member(7)) r.set_error(Error("missing field `rules`"));
    if (r.ok()) {
        auto rules = read_pronunciations(*r.member(7));
        if (!rules)
            r.set_error(rules.error());
        else
            j.rules = std::move(*rules);
    }
    r.required(8, j.format).required(9, j.output);
    if (r.ok() && !r.member(10)) r.set_error(Error("missing field `chapters`"));
    if (r.ok()) {
        auto chapters = read_job_chapters(*r.member(10));
        if (!chapters)
            r.set_error(chapters.error());
        else
            j.chapters = std::move(*chapters);
    }
    r.required(11, j.current).required(12, j.pieces_done).required(13, j.pieces_total);
    r.required(14, j.partial_samples).required(15, j.state).defaulted(16, j.error);
    r.required(17, j.created).required(18, j.finished).required(19, j.chars_total);
    r.required(20, j.chars_done).required(21, j.render_secs);
    if (!r.ok()) return std::unexpected(r.error());
    return j;
}

std::string write_job_json(const Job& job) {
    JsonWriter w(false);
    write_job(w, job);
    return w.take();
}

std::string write_job_pretty(const Job& job) {
    JsonWriter w(true);
    write_job(w, job);
    return w.take();
}

// `tracks` and `chapters` are both written, even when empty. job_tracks fills `chapters` for the
// single format only.
std::string write_tracks_json(const AudiobookTracks& t) {
    JsonWriter w(false);
    w.begin_object().key("tracks").begin_array();
    for (const auto& tr : t.tracks)
        w.begin_object()
            .member("path", tr.path)
            .member("title", tr.title)
            .member("secs", tr.secs)
            .member("bytes", tr.bytes)
            .end_object();
    w.end_array().key("chapters").begin_array();
    for (const auto& c : t.chapters)
        w.begin_object().member("title", c.title).member("start", c.start).end_object();
    w.end_array().end_object();
    return w.take();
}

// `index` counts from 0 and must lie within `chapters`. A title that is blank after trimming gives
// the translation of "Part 1" for index 0, and so on.
std::string chapter_title(std::span<const JobChapter> chapters, std::size_t index,
                          const Translate& translate) {
    std::string_view t = trim(chapters[index].title);
    if (!t.empty()) return std::string(t);
    return translate(fmt::format("Part {}", index + 1));
}

// --- The store -------------------------------------------------------------------------------

AudiobookSystem AudiobookSystem::linux_default() {
    AudiobookSystem s;
    s.keep_awake = []() -> std::shared_ptr<void> {
        return platform::inhibit_sleep("Tallowby", "Making an audiobook");
    };
    s.reveal = [](const fs::path& path, bool is_file) {
        return platform::reveal_in_file_manager(path, is_file);
    };
    // Accepts any path. job_tracks calls this hook for each file before it lists it, and skips the
    // call when the hook is empty.
    s.allow_asset = [](const fs::path&) -> Status { return {}; };
    // A steady clock, so that a change of the system time neither shortens nor stretches the wait
    // in wait_until_released.
    s.monotonic = [] { return std::chrono::steady_clock::now(); };
    s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    s.clock = system_clock();
    return s;
}

Result<std::unique_ptr<Audiobooks>> Audiobooks::create(fs::path root_dir, AudiobookSystem system) {
    // The root is made before the object, so a store that exists has had its directory created; a
    // failure returns the error and no store.
    std::error_code ec;
    fs::create_directories(root_dir, ec);
    if (ec) return fail(fmt::format("create {}: {}", root_dir.string(), ec.message()));
    return std::unique_ptr<Audiobooks>(new Audiobooks(std::move(root_dir), std::move(system)));
}

Result<std::unique_ptr<Audiobooks>> Audiobooks::create(fs::path root_dir) {
    return create(std::move(root_dir), AudiobookSystem::linux_default());
}

Result<fs::path> Audiobooks::job_dir(std::string_view id) const {
    // The id is checked before it is joined to the root, so no path is built from an id that
    // valid_id refuses. The methods that take an id go through here.
    if (!valid_id(id)) return fail("bad audiobook id");
    return root_dir_ / std::string(id);
}

Result<Job> Audiobooks::read_job(std::string_view id) const {
    auto dir = job_dir(id);
    if (!dir) return std::unexpected(dir.error());
    auto bytes = read_file(*dir / "job.json", kMaxJobBytes);
    // Any failure to read the file is told as a deleted audiobook, with the real error kept as the
    // cause. A file that can be read but not parsed returns the parser's own error.
    if (!bytes) return std::unexpected(with_cause("That audiobook was deleted.", bytes.error()));
    return read_job_json(*bytes);
}

// Writes the record to a temporary file in the job's directory and renames it over `job.json`. The
// directory must exist already: start_job gets it from create_record_dir, and nothing is created
// here.
Status Audiobooks::save_job(const Job& job) const {
    auto dir = job_dir(job.id);
    if (!dir) return std::unexpected(dir.error());
    // One counter for all jobs and threads of the process. Together with the process id it gives
    // names such as "job-4711-0.tmp" and then "job-4711-1.tmp".
    static std::atomic<std::uint64_t> serial{0};
    JsonWriter w(true);
    write_job(w, job);
    // The text is checked before any file is touched, so a job that can't be written as JSON
    // leaves the old `job.json` in place.
    auto checked = w.finish();
    if (!checked) return std::unexpected(checked.error());
    const std::string text = std::move(*checked);
    // A name of this write's own: two writers of one job never share a temporary file.
    for (int attempt = 0;; ++attempt) {
        fs::path tmp =
            *dir / fmt::format("job-{}-{}.tmp", platform::process_id(), serial.fetch_add(1));
        auto file = File::create_new(tmp);
        if (!file) {
            // The name can be taken by a file left from an earlier process that had the same id.
            // The next serial number is tried then, up to 100 times; any other failure is returned
            // at once.
            if (attempt < 100 && fs::exists(tmp)) continue;
            return std::unexpected(file.error());
        }
        // Not synced: job.json is saved after every piece, and the rename alone already keeps
        // a reader or a killed process from ever seeing half a record.
        Status s = file->write(text);
        // Closing can still report a failed write, so it comes before the rename; otherwise a
        // damaged file could replace a good record.
        if (s) s = file->close();
        std::error_code ec;
        if (s) {
            fs::rename(tmp, *dir / "job.json", ec);
            if (ec) s = fail(ec.message());
        }
        if (!s) {
            // `s` already holds the error, so reusing `ec` for the removal doesn't lose it.
            fs::remove(tmp, ec);
            return s;
        }
        return {};
    }
}

// Unlike read_job, this gives nullopt for a missing, unreadable or malformed record, so one bad
// directory doesn't spoil the whole listing.
std::optional<Job> load_job_file(const fs::path& entry) {
    auto bytes = read_file(entry / "job.json", kMaxJobBytes);
    if (!bytes) return std::nullopt;
    auto job = read_job_json(*bytes);
    if (!job) return std::nullopt;
    return std::move(*job);
}

// Walks the root without throwing: if it can't be opened the list is empty, and if a step fails
// the jobs found so far are returned.
std::vector<Job> Audiobooks::list_jobs() const {
    std::vector<Job> jobs;
    std::error_code ec;
    for (fs::directory_iterator it(root_dir_, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (auto job = load_job_file(it->path())) jobs.push_back(std::move(*job));
    }
    // Newest first. Jobs created in the same second are ordered by id, descending, so the order
    // doesn't depend on how the directory is walked.
    std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
        if (a.created != b.created) return a.created > b.created;
        return a.id > b.id;
    });
    return jobs;
}

// Without a sender this does nothing, and a failed send is ignored. The job itself isn't in the
// message: callers save it as "queued" first, so that it can be found on disk.
void Audiobooks::wake_worker() {
    std::lock_guard lock(wake_mu_);
    if (wake_) (void)wake_->send(std::monostate{});
}

void Audiobooks::set_wake_sender(Sender<std::monostate> sender) {
    std::lock_guard lock(wake_mu_);
    wake_ = std::move(sender);
}

void Audiobooks::clear_wake_sender() {
    std::lock_guard lock(wake_mu_);
    wake_.reset();
}

// Returns a copy, which may be out of date as soon as the lock is released. wait_until_released
// therefore asks again on each round.
std::optional<std::string> Audiobooks::current_job() {
    std::lock_guard lock(current_mu_);
    return current_;
}

void Audiobooks::set_current_job(std::optional<std::string> id) {
    std::lock_guard lock(current_mu_);
    current_ = std::move(id);
}

// There is one slot for a pause and one for a stop. A later request of the same kind replaces the
// earlier one, and because the id is stored, a request doesn't touch a job with another id.
void Audiobooks::request_pause(const std::string& id) {
    std::lock_guard lock(request_mu_);
    pause_for_ = id;
}
void Audiobooks::request_stop(const std::string& id) {
    std::lock_guard lock(request_mu_);
    stop_for_ = id;
}
bool Audiobooks::pause_requested(std::string_view id) {
    std::lock_guard lock(request_mu_);
    return pause_for_ && *pause_for_ == id;
}
bool Audiobooks::stop_requested(std::string_view id) {
    std::lock_guard lock(request_mu_);
    return stop_for_ && *stop_for_ == id;
}
// Clears both slots whatever ids they hold, so a request made just before this call is lost too.
void Audiobooks::clear_requests() {
    std::lock_guard lock(request_mu_);
    pause_for_.reset();
    stop_for_.reset();
}

std::vector<std::string> running_audiobook_jobs(std::vector<Job> jobs) {
    std::vector<std::string> ids;
    for (auto& j : jobs)
        if (j.state == "running") ids.push_back(std::move(j.id));
    return ids;
}

std::vector<Job> audiobook_list_items(const Audiobooks& books, std::vector<Job> jobs) {
    for (auto& j : jobs) j = job_with_secs(books, std::move(j));
    return jobs;
}

// --- The lifecycle ---------------------------------------------------------------------------

void emit_job(const AppHandle& app, const Job& job) {
    app.events.emit("audiobook", write_job_json(job));
}

bool audiobook_busy(const AppHandle& app) {
    return app.audiobooks != nullptr && app.audiobooks->current_job().has_value();
}

// Polls every 50 ms until `id` is no longer the current job, for at most 20 seconds, which is
// about 400 rounds. It returns in the same way in both cases. The clock and the sleep come from
// `system`, so they can be replaced.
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

// Takes the first of music, documents and profile that exists and has a valid UTF-8 name. If none
// does, the result is a relative path, which depends on the working directory.
fs::path default_audiobook_folder(const platform::KnownFoldersEnv& env) {
    for (auto folder : {platform::KnownFolder::music, platform::KnownFolder::documents,
                        platform::KnownFolder::profile}) {
        // A folder whose name is not UTF-8 could not be stored in a job: the next one is taken.
        if (auto dir = platform::known_folder(folder, env); dir && valid_utf8(dir->string()))
            return *dir / "Tallowby";
    }
    return "Tallowby";
}

std::string audiobook_folder(AppState& state, const platform::KnownFoldersEnv& env) {
    std::string chosen = state.settings.lock()->audiobook_dir;
    // A folder chosen in the settings is used as it stands; the known folders are looked up only
    // when the setting is empty.
    if (!chosen.empty()) return chosen;
    return default_audiobook_folder(env).string();
}

std::string audiobook_folder(AppState& state) {
    return audiobook_folder(state, platform::KnownFoldersEnv::from_process());
}

namespace {

// The components of a path, without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> out;
    for (const fs::path& part : path)
        if (!part.empty()) out.push_back(part);
    return out;
}

}  // namespace

// Shows a path relative to the profile folder: with the profile "/home/u", "/home/u/Music/Books"
// becomes "Music › Books". A path outside the profile, or the profile itself, is returned
// unchanged.
std::string folder_label(std::string_view path, const std::optional<fs::path>& profile) {
    if (!profile) return std::string(path);
    const auto base = components(*profile);
    const auto parts = components(fs::path(path));
    if (base.empty() || parts.size() <= base.size()) return std::string(path);
    // Whole components are compared, not characters, so "/home/u2/Music" isn't taken to lie within
    // "/home/u".
    for (std::size_t i = 0; i < base.size(); ++i)
        if (parts[i] != base[i]) return std::string(path);
    std::string label;
    for (std::size_t i = base.size(); i < parts.size(); ++i) {
        if (!label.empty()) label += " \u203A ";
        label += parts[i].string();
    }
    return label;
}

std::string folder_label(std::string_view path) {
    return folder_label(path, platform::known_folder(platform::KnownFolder::profile));
}

// Cuts the document into chapter texts, picks a free output name, and writes the job's directory
// with `job.json` last. The document, the voice and the folder's name are checked first, so those
// failures leave nothing on disk. The voice, speed and pronunciation rules are copied into the
// job, so later changes to the settings don't alter it.
Result<Job> start_job(const AppHandle& app, std::string_view doc_id, std::string_view voice_id,
                      std::string_view format, const fs::path& folder) {
    if (!app.audiobooks) return fail("audiobooks are not set up");
    Audiobooks& books = *app.audiobooks;
    AppState& state = app.state;

    auto doc = state.library.get(doc_id);
    if (!doc) return std::unexpected(doc.error());
    auto text = state.library.text(doc_id);
    if (!text) return std::unexpected(text.error());

    struct Part {
        std::string title;
        std::string text;
    };
    std::vector<Part> parts;
    for (std::size_t k = 0; k < doc->chapters.size(); ++k) {
        // Chapter starts are byte offsets, and a chapter runs up to the next one's start or the
        // end of the text. With starts 0 and 500 in a text of 900 bytes, the parts are 0 to 500
        // and 500 to 900.
        const std::uint64_t start = doc->chapters[k].start;
        const std::uint64_t end =
            k + 1 < doc->chapters.size() ? doc->chapters[k + 1].start : text->size();
        Part p{doc->chapters[k].title, {}};
        if (start <= end && end <= text->size() && on_boundary(*text, start) &&
            on_boundary(*text, end))
            p.text = std::string(trim(std::string_view(*text).substr(start, end - start)));
        // A chapter with an impossible range, or one that cuts through a character, is kept with
        // an empty text. Skipping it would shift the numbers of the chapters after it.
        parts.push_back(std::move(p));
    }

    auto voice = state.voices.meta(voice_id);
    if (!voice) return std::unexpected(with_cause("That voice was deleted.", voice.error()));
    SpeechPrefs prefs = speech_prefs(state);
    // A speed outside the stretch's range, or none at all, would make job.json unreadable.
    float speed = std::isfinite(prefs.speed) ? std::clamp(prefs.speed, 0.5f, 2.0f) : 1.0f;
    // Any other format is treated as one file per chapter and stored as "chapters".
    const bool single = format == "single";
    // job.json holds the output's path as text, and a name that is not UTF-8 would make the job
    // unreadable once saved.
    if (!valid_utf8(folder.string()))
        return fail(fmt::format("The folder {} can't hold audiobooks: its name is not valid UTF-8.",
                                replace_invalid_utf8(folder.string())));

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return std::unexpected(with_cause(
            fmt::format("Couldn't create the folder {}", folder.string()), Error(ec.message())));

    // Choosing the name and saving the job that takes it happen under one lock, so two jobs
    // started together never share an output.
    std::lock_guard naming(books.naming);
    const std::string name = title_file_name(doc->title, 80);
    std::set<std::string> claimed;
    // An unfinished job may not have written its output yet, so the disk alone can't show that the
    // name is taken. A done job claims nothing: once its file is moved away, the name is free
    // again.
    for (const auto& j : books.list_jobs())
        if (j.state != "done") claimed.insert(j.output);
    // One byte less: the output is written under its name with the extension ".part".
    const std::size_t name_max = file_name_max(folder) - 1;
    fs::path output;
    // Tries "Title", "Title (2)", "Title (3)" and so on. The tail is counted when the name is
    // fitted and added afterwards, so a long title loses its own end and not the number or the
    // extension.
    for (std::size_t n = 1;; ++n) {
        const std::string suffix = n == 1 ? "" : fmt::format(" ({})", n);
        const std::string tail = single ? suffix + ".m4b" : suffix;
        output = folder / (fit_file_name(name, tail, name_max) + tail);
        std::error_code e;
        // symlink_status looks at the link itself, so a link whose target is gone still counts as
        // a taken name.
        if (!fs::exists(fs::symlink_status(output, e)) && !claimed.contains(output.string())) break;
    }

    auto record = create_record_dir(books.root_dir(), "a", books.system().clock);
    if (!record) return std::unexpected(record.error());

    Job job;
    job.id = record->id;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        // The files are numbered from 0 with three digits, "text-000.txt" first, and the same
        // index leads to the chapter's entry in `job.chapters`.
        if (auto w = write_file(record->dir / fmt::format("text-{:03}.txt", k), parts[k].text); !w)
            return std::unexpected(w.error());
        JobChapter c;
        c.title = parts[k].title;
        // Counted in code points, not bytes, so accented or non-Latin text doesn't make a chapter
        // look longer than it is.
        c.chars = scalar_count(parts[k].text);
        job.chars_total += c.chars;
        job.chapters.push_back(std::move(c));
    }
    job.doc_id = std::string(doc_id);
    job.voice_id = std::string(voice_id);
    job.title = doc->title;
    job.author = doc->author;
    job.voice_name = voice->name;
    job.speed = speed;
    job.rules = std::move(prefs.pronunciations);
    job.format = single ? "single" : "chapters";
    job.output = output.string();
    job.state = "queued";
    job.created = unix_seconds(record->time);
    // Saved after all the texts: list_jobs skips a directory without `job.json`, so a job can't be
    // found there before its texts are complete. The event and the wake-up follow, when the record
    // can be read.
    if (auto s = books.save_job(job); !s) return std::unexpected(s.error());
    emit_job(app, job);
    books.wake_worker();
    return job;
}

namespace {
// Stops the worker when it renders `id`: the request first, then the engine's cancel flag.
// Stops the worker when it renders `id`: the request first, then the engine's cancel flag. Called
// with `changes` locked, which it leaves locked, though not while it waits: the worker may take a
// job only once `changes` is free, and it may take none of `id` whose change is under way.
void release_from_worker(Audiobooks& books, std::unique_lock<std::mutex>& changes,
                         std::string_view id, bool stop) {
    // Nothing to stop when the worker is idle or busy with another job; setting the cancel flag
    // then would interrupt the wrong one.
    auto current = books.current_job();
    if (!current || *current != id) return;
    if (stop)
        books.request_stop(*current);
    else
        books.request_pause(*current);
    books.engine_cancel->store(true);
    changes.unlock();
    wait_until_released(books, id);
    changes.lock();
}
}  // namespace

// Takes the job away from the worker before it reads the record, because the worker may still be
// saving progress until it lets go. Reading first would write old progress back over the new.
Result<Job> pause_job(const AppHandle& app, std::string_view id) {
    if (!app.audiobooks) return fail("audiobooks are not set up");
    Audiobooks& books = *app.audiobooks;
    std::unique_lock changes(books.changes);
    release_from_worker(books, changes, id, false);
    auto job = books.read_job(id);
    if (!job) return job;
    // check_pause may have saved "paused" already, in which case nothing is written here. Any
    // other state, such as "done", is left alone, but the job is still emitted so that listeners
    // get its actual state.
    if (job->state == "running" || job->state == "queued") {
        job->state = "paused";
        if (auto s = books.save_job(*job); !s) return std::unexpected(s.error());
    }
    emit_job(app, *job);
    return job;
}

Result<Job> resume_job(const AppHandle& app, std::string_view id) {
    if (!app.audiobooks) return fail("audiobooks are not set up");
    Audiobooks& books = *app.audiobooks;
    std::unique_lock changes(books.changes);
    auto job = books.read_job(id);
    if (!job) return job;
    // A done job isn't queued again, though it is still emitted. For the others the old error is
    // cleared, and the record is saved before the worker is woken.
    if (job->state != "done") {
        job->state = "queued";
        job->error.reset();
        if (auto s = books.save_job(*job); !s) return std::unexpected(s.error());
        books.wake_worker();
    }
    emit_job(app, *job);
    return job;
}

// Removes the job's directory with its record and intermediate files. The finished audiobook at
// `output` lies elsewhere and isn't touched. The worker is asked to stop, not to pause, so
// check_pause doesn't save the record once more.
Status delete_job(const AppHandle& app, std::string_view id) {
    if (!app.audiobooks) return fail("audiobooks are not set up");
    Audiobooks& books = *app.audiobooks;
    std::unique_lock changes(books.changes);
    release_from_worker(books, changes, id, true);
    auto dir = books.job_dir(id);
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    // remove_all reports no error for a path that doesn't exist, so without this check deleting an
    // unknown job would look like a success.
    if (!fs::exists(*dir, ec))
        return std::unexpected(with_cause("Couldn't delete it", Error("no such folder")));
    fs::remove_all(*dir, ec);
    if (ec) return std::unexpected(with_cause("Couldn't delete it", Error(ec.message())));
    return {};
}

Status reveal_audiobook(const AppHandle& app, std::string_view id) {
    if (!app.audiobooks) return fail("audiobooks are not set up");
    Audiobooks& books = *app.audiobooks;
    auto job = books.read_job(id);
    if (!job) return std::unexpected(job.error());
    const fs::path out(job->output);
    auto info = file_info(out);
    if (!info || job->output.empty()) return fail(std::string(kGone));
    // The output is a file for the single format and a folder for chapter files; what is on disk
    // decides, not the job's `format`.
    auto shown = books.system().reveal(out, !info->directory);
    if (!shown) {
        // The message names a folder the user can open: the output itself if it is one, otherwise
        // the folder around the file.
        const fs::path folder = info->directory ? out : out.parent_path();
        return std::unexpected(std::move(shown.error())
                                   .context(fmt::format(fmt::runtime(kNoFileManager), folder.string())));
    }
    return {};
}

// The single format gives one track plus chapter marks within it; the other gives one track per
// ".m4a" file and no marks. Only a done job has tracks. The durations come from the ".secs" files
// in the job's directory, not from the audio.
Result<AudiobookTracks> job_tracks(const AppHandle& app, std::string_view id) {
    if (!app.audiobooks) return fail("audiobooks are not set up");
    Audiobooks& books = *app.audiobooks;
    auto job = books.read_job(id);
    if (!job) return std::unexpected(job.error());
    if (job->state != "done") return fail("That audiobook isn't ready yet.");
    auto dir = books.job_dir(id);
    if (!dir) return std::unexpected(dir.error());
    const fs::path out(job->output);
    auto& allow = books.system().allow_asset;
    AudiobookTracks result;
    std::error_code ec;
    if (job->format == "single") {
        if (!fs::is_regular_file(out, ec)) return fail(std::string(kGone));
        if (allow)
            if (auto s = allow(out); !s) return std::unexpected(s.error());
        float sum = 0.0f;
        for (std::size_t k = 0; k < job->chapters.size(); ++k) {
            // A chapter starts at the sum of the durations before it. Chapters of 60, 90 and 30
            // seconds start at 0, 60 and 150, and the track lasts 180.
            result.chapters.push_back({chapter_title(job->chapters, k, app.translate), sum});
            sum += chapter_secs(*dir, k);
        }
        result.tracks.push_back({job->output, job->title, sum, fs::file_size(out, ec)});
        // On failure file_size returns the largest value of its type, which would show as an
        // absurd size, so 0 is stored instead.
        if (ec) result.tracks.back().bytes = 0;
        return result;
    }
    std::vector<fs::path> files;
    fs::directory_iterator it(out, ec);
    if (ec) return fail(std::string(kGone));
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // The extension is compared in lower case, so "01 - Intro.M4A" is found as well.
        std::string ext = it->path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (ext == ".m4a") files.push_back(it->path());
    }
    // A directory is listed in no set order. The zero-padded numbers at the front of the names
    // make byte order the chapter order.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    // Files and chapters are paired by position, the first file with chapter 0. If there are more
    // of one than of the other, the surplus gets no track.
    for (std::size_t k = 0; k < files.size() && k < job->chapters.size(); ++k) {
        if (allow)
            if (auto s = allow(files[k]); !s) return std::unexpected(s.error());
        auto bytes = fs::file_size(files[k], ec);
        result.tracks.push_back({files[k].string(), chapter_title(job->chapters, k, app.translate),
                                 chapter_secs(*dir, k), ec ? 0 : bytes});
    }
    if (result.tracks.empty()) return fail(std::string(kGone));
    return result;
}

// Works out `done` from `current` and ignores the stored flag: with `current` 2, chapters 0 and 1
// are done. Only those get their seconds from disk. A job with a bad id is returned unchanged.
Job job_with_secs(const Audiobooks& books, Job job) {
    auto dir = books.job_dir(job.id);
    if (!dir) return job;
    for (std::size_t k = 0; k < job.chapters.size(); ++k) {
        job.chapters[k].done = k < job.current;
        if (job.chapters[k].done) job.chapters[k].secs = chapter_secs(*dir, k);
    }
    return job;
}

// True means that rendering of this job must end now. A stop wins over a pause and saves nothing,
// as delete_job is about to remove the record. A pause is saved before it is emitted, and if the
// save fails the error is returned and no event goes out.
Result<bool> check_pause(const AppHandle& app, Audiobooks& books, Job& job) {
    if (books.stop_requested(job.id)) return true;
    if (!books.pause_requested(job.id)) return false;
    job.state = "paused";
    if (auto s = books.save_job(job); !s) return std::unexpected(s.error());
    emit_job(app, job);
    return true;
}

// --- Chapter files ---------------------------------------------------------------------------

std::vector<float> pcm16_to_f32(std::string_view bytes) {
    // Two bytes make one sample, so an odd byte at the end is dropped: 5 bytes give 2 samples.
    std::vector<float> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto lo = static_cast<std::uint8_t>(bytes[2 * i]);
        auto hi = static_cast<std::uint8_t>(bytes[2 * i + 1]);
        // The bytes are joined low byte first and then read as a signed value, so FF FF becomes -1
        // and not 65535.
        auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
        // The largest sample, 32767, becomes exactly 1.0; the smallest, -32768, lands just below
        // -1.0.
        out[i] = static_cast<float>(v) / 32767.0f;
    }
    return out;
}

// Reads four-byte numbers, low byte first: 00 04 00 00 gives 1024. One to three bytes left at the
// end are ignored. The sizes are appended to `out`, which lets assemble_single_file collect all
// chapters in one list.
void parse_frame_sizes(std::string_view bytes, std::vector<std::uint32_t>& out) {
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::uint32_t v = 0;
        for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<std::uint8_t>(bytes[i + b]);
        out.push_back(v);
    }
}

std::string secs_text(float secs) {
    // The shortest text that reads back as the float, written out without an exponent.
    std::string s = format_f32(secs);
    if (s.find_first_of("eE") != std::string::npos) {
        // Adds decimals until the text reads back as the same float: 0.00001 needs 5 digits. If no
        // length up to 59 does, the form with the exponent stays.
        for (int digits = 0; digits < 60; ++digits) {
            std::string t = fmt::format("{:.{}f}", secs, digits);
            if (std::strtof(t.c_str(), nullptr) == secs) {
                s = t;
                break;
            }
        }
    }
    // Drops a bare ".0", so 40.0 is written as "40".
    if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
    return s;
}

// Gives 0 for a file that is missing, blank or malformed, so one lost duration doesn't make the
// whole audiobook fail; it only shortens the sums in job_tracks.
float chapter_secs(const fs::path& job_dir, std::size_t index) {
    auto text = read_file(job_dir / fmt::format("{:03}.secs", index), 4096);
    if (!text) return 0.0f;
    std::string t(trim(*text));
    if (t.empty()) return 0.0f;
    char* end = nullptr;
    float v = std::strtof(t.c_str(), &end);
    // The whole text must be a number: "12.5x" gives 0, not 12.5. Infinity and NaN are refused
    // too, since they would spoil every sum they enter.
    if (end != t.c_str() + t.size() || !std::isfinite(v)) return 0.0f;
    return v;
}

// Writes beside the target and then renames, so `path` holds either its old content or all of the
// new. Two targets that differ only in their extension share one temporary file and must not be
// written at the same time.
Status write_via_part(const fs::path& path, std::string_view bytes) {
    const fs::path tmp = part_path(path);
    if (auto w = write_file(tmp, bytes); !w) return w;
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) return fail(ec.message());
    return {};
}

// The stages a chapter's samples pass through, in this order: time stretch, watermark, AAC
// encoder. Each stage may hold samples back until it is finished. The encoded frames gather in
// memory until ChapterEncoder::finish hands them over.
struct ChapterEncoder::Parts {
    Parts(float speed, std::shared_ptr<Watermarker> watermarker, AudioEncoder audio)
        : stretcher(speed), mark(std::move(watermarker)), encoder(std::move(audio)) {}

    // Stretched samples through the watermark into the encoder.
    Status through(std::span<const float> samples) {
        auto marked = mark.push(samples);
        if (!marked) return std::unexpected(marked.error());
        return encode(*marked);
    }
    Status encode(std::span<const float> samples) {
        auto out = encoder.push(samples);
        if (!out) return std::unexpected(out.error());
        for (auto& f : *out) frames.push_back(std::move(f));
        return {};
    }

    TimeStretcher stretcher;
    WatermarkStream mark;
    AudioEncoder encoder;
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<float> stretched;  // reused between pushes
};

ChapterEncoder::ChapterEncoder(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// Defaulted here, after the definition of Parts, because destroying or replacing a unique_ptr
// needs the complete type.
ChapterEncoder::ChapterEncoder(ChapterEncoder&&) noexcept = default;
ChapterEncoder& ChapterEncoder::operator=(ChapterEncoder&&) noexcept = default;
ChapterEncoder::~ChapterEncoder() = default;

Result<ChapterEncoder> ChapterEncoder::open(float speed, std::shared_ptr<Watermarker> watermarker) {
    auto audio = AudioEncoder::open(EncoderFormat::Aac);
    if (!audio) return std::unexpected(audio.error());
    return ChapterEncoder(
        std::make_unique<Parts>(speed, std::move(watermarker), std::move(*audio)));
}

Status ChapterEncoder::push_pcm16(std::string_view bytes) {
    const std::vector<float> samples = pcm16_to_f32(bytes);
    // The buffer keeps its memory between calls but must be emptied, or samples already encoded
    // would go through again.
    parts_->stretched.clear();
    parts_->stretcher.push(samples, parts_->stretched);
    return parts_->through(parts_->stretched);
}

// Feeds at most `limit` bytes of the file, in blocks of 480,000 bytes, so a long chapter isn't
// held in memory as raw samples. A file shorter than `limit` is no error.
Status ChapterEncoder::push_file(const fs::path& pcm, std::uint64_t limit) {
    auto file = File::open_read(pcm);
    if (!file) return std::unexpected(file.error());
    constexpr std::size_t kBlock = 480'000;
    std::string block(kBlock, '\0');
    for (bool ended = false; !ended && limit > 0;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, limit));
        std::size_t filled = 0;
        // One read may return fewer bytes than asked for. Filling the block first keeps a sample's
        // two bytes from being split between two pushes, which would garble everything after them.
        while (filled < want) {
            auto n = file->read(std::span<char>(block.data() + filled, want - filled));
            if (!n) return std::unexpected(n.error());
            if (*n == 0) {
                ended = true;
                break;
            }
            filled += *n;
        }
        limit -= filled;
        // An odd count can come only at the end of the file or of the limit, since the block size
        // is even; the lone byte is dropped. With a limit of 480,001 the second round reads 1
        // byte, is left with 0 and ends.
        filled -= filled % 2;
        if (filled == 0) break;
        if (auto s = push_pcm16(std::string_view(block.data(), filled)); !s) return s;
    }
    return {};
}

// Flushes the stages from first to last: the stretcher's rest goes through the watermark and the
// encoder, the watermark's rest through the encoder, and then the encoder is finished. In another
// order the end of the chapter would be lost. The frames are moved out, so the encoder can't be
// used afterwards.
Result<std::vector<std::vector<std::uint8_t>>> ChapterEncoder::finish() && {
    parts_->stretched.clear();
    parts_->stretcher.finish(parts_->stretched);
    if (auto s = parts_->through(parts_->stretched); !s) return std::unexpected(s.error());
    auto rest = parts_->mark.finish();
    if (!rest) return std::unexpected(rest.error());
    if (auto s = parts_->encode(*rest); !s) return std::unexpected(s.error());
    auto last = std::move(parts_->encoder).finish();
    if (!last) return std::unexpected(last.error());
    for (auto& f : *last) parts_->frames.push_back(std::move(f));
    return std::move(parts_->frames);
}

// Encodes all of "partial.pcm" in one go; the largest 64-bit value as the limit means the whole
// file.
Result<std::vector<std::vector<std::uint8_t>>> encode_chapter(
    const fs::path& job_dir, float speed, const std::shared_ptr<Watermarker>& watermarker) {
    auto encoder = ChapterEncoder::open(speed, watermarker);
    if (!encoder) return std::unexpected(encoder.error());
    if (auto s = encoder->push_file(job_dir / "partial.pcm",
                                    std::numeric_limits<std::uint64_t>::max());
        !s)
        return std::unexpected(s.error());
    return std::move(*encoder).finish();
}

namespace {
Mp4Tags chapter_tags(const Job& job, const std::string& title, std::size_t index) {
    Mp4Tags t;
    t.title = title;
    t.album = job.title;
    t.artist = artist_of(job);
    t.genre = "Audiobook";
    // Track numbers count from 1: index 2 of 12 chapters gives 3 of 12. Both numbers are cut to 16
    // bits.
    t.track = std::pair<std::uint16_t, std::uint16_t>(
        static_cast<std::uint16_t>(index + 1), static_cast<std::uint16_t>(job.chapters.size()));
    return t;
}
}  // namespace

// For the single format the raw frames and their sizes stay in the job's directory until
// assemble_single_file joins them; otherwise the chapter becomes a finished ".m4a" in the output
// folder. Either way the duration goes to the job's directory, where chapter_secs reads it.
Status store_chapter(const Job& job, const fs::path& job_dir, std::size_t index,
                     const std::vector<std::vector<std::uint8_t>>& frames,
                     const Translate& translate) {
    const std::string title = chapter_title(job.chapters, index, translate);
    // Each frame counts as 1024 samples at 48,000 per second, so 1875 frames last 40 seconds. This
    // is the length after the stretch, which is what a listener hears.
    const float secs = static_cast<float>(frames.size() * 1024) / 48000.0f;
    std::vector<std::uint32_t> sizes;
    std::string payload;
    std::size_t total = 0;
    for (const auto& f : frames) total += f.size();
    payload.reserve(total);
    sizes.reserve(frames.size());
    for (const auto& f : frames) {
        sizes.push_back(static_cast<std::uint32_t>(f.size()));
        payload.append(reinterpret_cast<const char*>(f.data()), f.size());
    }
    if (job.format == "single") {
        std::string le;
        le.reserve(sizes.size() * 4);
        // Four bytes per size, low byte first, the form parse_frame_sizes reads back. The raw
        // frames hold no lengths that the joining step could use, so this list has to match the
        // ".aac" file frame by frame.
        for (auto s : sizes)
            for (int b = 0; b < 4; ++b) le.push_back(static_cast<char>((s >> (8 * b)) & 0xFF));
        if (auto w = write_via_part(job_dir / fmt::format("{:03}.sizes", index), le); !w) return w;
        if (auto w = write_via_part(job_dir / fmt::format("{:03}.aac", index), payload); !w)
            return w;
    } else {
        const fs::path folder(job.output);
        std::error_code ec;
        // start_job makes only the folder around the output; the audiobook's own folder is made
        // here, and it is no error if it exists from an earlier chapter.
        fs::create_directories(folder, ec);
        if (ec) return fail(fmt::format("create {}: {}", folder.string(), ec.message()));
        const std::string number = two_or_three(index + 1, job.chapters.size());
        // The title is fitted together with ".part", which is one byte longer than ".m4a", so the
        // temporary name fits as well. The number and " - " are taken off the limit first: with
        // 255 bytes and "07", 250 remain for the title and the extension.
        const std::string name =
            fmt::format("{} - {}.m4a", number,
                        fit_file_name(title_file_name(title, 70), ".part",
                                      file_name_max(folder) - (number.size() + 3)));
        std::string file;
        file.reserve(payload.size() + 8192);
        std::size_t at = 0;
        // Hands out the payload piece by piece; `at` keeps the place between calls, and 0 bytes
        // mean the end.
        ByteReader reader = [&](std::span<char> buf) -> Result<std::size_t> {
            std::size_t n = std::min(buf.size(), payload.size() - at);
            std::copy_n(payload.data() + at, n, buf.data());
            at += n;
            return n;
        };
        if (auto w = write_mp4(file, sizes, reader, chapter_tags(job, title, index)); !w) return w;
        if (auto w = write_via_part(folder / name, file); !w) return w;
    }
    // Written last, so a chapter whose audio couldn't be stored gets no new duration.
    return write_file(job_dir / fmt::format("{:03}.secs", index), secs_text(secs));
}

// Joins the stored chapters into one file with chapter marks. The sizes of all frames are read
// first, while the audio is streamed from one chapter file after the other, so the book isn't held
// in memory. All chapters must have been stored by then; a missing ".sizes" or ".aac" file ends it
// with an error.
Status assemble_single_file(const Job& job, const fs::path& job_dir, const Translate& translate) {
    std::vector<std::uint32_t> sizes;
    std::vector<Mp4Chapter> marks;
    for (std::size_t c = 0; c < job.chapters.size(); ++c) {
        // A mark is the number of samples before the chapter, so it is taken before this chapter's
        // sizes are added. If the first chapter has 100 frames, the second mark is 102,400.
        marks.push_back({chapter_title(job.chapters, c, translate), sizes.size() * 1024});
        auto bytes = read_file(job_dir / fmt::format("{:03}.sizes", c), std::size_t{1} << 32);
        if (!bytes) return std::unexpected(bytes.error());
        parse_frame_sizes(*bytes, sizes);
    }
    // The part files one after the other, as one stream.
    std::size_t next = 0;
    File current;
    // The bytes from `in_at` up to `in_len` are read but not yet handed out. When the two are
    // equal the buffer is used up and the next read may overwrite it.
    std::string in_buf(8192, '\0');
    std::size_t in_at = 0, in_len = 0;
    ByteReader reader = [&](std::span<char> out) -> Result<std::size_t> {
        std::size_t given = 0;
        while (given < out.size()) {
            if (in_at == in_len) {
                if (!current.is_open()) {
                    // After the last chapter the reader returns what it has gathered so far, which
                    // is 0 once everything has been handed out.
                    if (next >= job.chapters.size()) break;
                    auto f = File::open_read(job_dir / fmt::format("{:03}.aac", next++));
                    if (!f) return std::unexpected(f.error());
                    current = std::move(*f);
                }
                auto n = current.read(in_buf);
                if (!n) return std::unexpected(n.error());
                if (*n == 0) {
                    // An empty File marks this chapter as finished, so the next round opens the
                    // following one. A chapter without any bytes is passed over in the same way,
                    // and one file at most is open at a time.
                    current = File();
                    continue;
                }
                in_at = 0;
                in_len = *n;
            }
            std::size_t n = std::min(out.size() - given, in_len - in_at);
            std::copy_n(in_buf.data() + in_at, n, out.data() + given);
            in_at += n;
            given += n;
        }
        return given;
    };
    Mp4Tags tags;
    tags.title = job.title;
    tags.album = job.title;
    tags.artist = artist_of(job);
    tags.genre = "Audiobook";
    tags.audiobook = true;

    const fs::path out(job.output);
    const fs::path tmp = part_path(out);
    auto file = File::create(tmp);
    if (!file) return std::unexpected(file.error());
    std::string out_buf;
    out_buf.reserve(8192);
    ByteSink sink = [&](std::string_view bytes) -> Status {
        // Gathers small writes into blocks of up to 8192 bytes. With 8000 bytes held and 300 more
        // coming, the 8000 are written and the 300 kept. A piece larger than the buffer goes
        // straight to the file, after the held bytes, so the order stays right.
        if (out_buf.size() + bytes.size() > 8192) {
            if (auto w = file->write(out_buf); !w) return w;
            out_buf.clear();
            if (bytes.size() > 8192) return file->write(bytes);
        }
        out_buf.append(bytes);
        return {};
    };
    if (auto w = write_mp4_stream(sink, sizes, reader, tags, marks); !w) return w;
    // The sink still holds the last bytes, up to 8192 of them; without this write the file would
    // lack its end.
    if (auto w = file->write(out_buf); !w) return w;
    // Closed before the rename, so that a write error reported only on closing keeps the damaged
    // file from getting the final name.
    if (auto c = file->close(); !c) return c;
    std::error_code ec;
    fs::rename(tmp, out, ec);
    if (ec) return fail(ec.message());
    // The chapter files go only once the finished file has its name; until then they are what
    // another attempt would need. Failed removals are ignored, as the audiobook is complete. The
    // ".secs" files stay, because job_tracks works out the chapter starts from them.
    for (std::size_t c = 0; c < job.chapters.size(); ++c) {
        fs::remove(job_dir / fmt::format("{:03}.aac", c), ec);
        fs::remove(job_dir / fmt::format("{:03}.sizes", c), ec);
    }
    return {};
}

}  // namespace quenlo
