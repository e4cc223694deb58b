// The store of job folders: job.json saved through renames and listed newest first, and the
// hand-offs between the command threads and the worker (the current job, the requests, the wake).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "apps/studio/src/audio_files/audiobook.h"
#include "apps/studio/src/audio_files/audiobook_internal.h"
#include "base/json.h"
#include "platform/system/files.h"
#include "platform/system/session_bus.h"
#include "platform/system/threads.h"

namespace quenlo {
namespace fs = std::filesystem;

using audiobook_detail::kMaxJobBytes;
using audiobook_detail::with_cause;
using audiobook_detail::write_job;

namespace audiobook_detail {

Error with_cause(std::string message, Error cause) {
    return std::move(cause).context(std::move(message));
}

}  // namespace audiobook_detail

AudiobookSystem AudiobookSystem::linux_default() {
    AudiobookSystem s;
    s.keep_awake = []() -> std::shared_ptr<void> {
        return platform::inhibit_sleep("Tallowby", "Making an audiobook");
    };
    s.reveal = [](const fs::path& path, bool is_file) {
        return platform::reveal_in_file_manager(path, is_file);
    };
    // Accepts any path and does nothing with it.
    s.allow_asset = [](const fs::path&) -> Status { return {}; };
    // Steady time, because the worker only subtracts these readings, for render seconds and the
    // spacing of events. The finish stamp comes from clock instead.
    s.monotonic = [] { return std::chrono::steady_clock::now(); };
    s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    s.clock = system_clock();
    return s;
}

Result<std::unique_ptr<Audiobooks>> Audiobooks::create(fs::path root_dir, AudiobookSystem system) {
    std::error_code ec;
    // A folder that already exists leaves ec clear, so opening an existing store succeeds.
    fs::create_directories(root_dir, ec);
    if (ec) return fail(fmt::format("create {}: {}", root_dir.string(), ec.message()));
    return std::unique_ptr<Audiobooks>(new Audiobooks(std::move(root_dir), std::move(system)));
}

Result<std::unique_ptr<Audiobooks>> Audiobooks::create(fs::path root_dir) {
    return create(std::move(root_dir), AudiobookSystem::linux_default());
}

// The id is checked before it becomes part of a path. The folder itself may not exist.
Result<fs::path> Audiobooks::job_dir(std::string_view id) const {
    if (!valid_id(id)) return fail("bad audiobook id");
    return root_dir_ / std::string(id);
}

// Any failed read is reported as a deleted book with the real cause kept underneath, while a file
// that was read but does not parse returns the parser's own error.
Result<Job> Audiobooks::read_job(std::string_view id) const {
    ASSIGN_OR_RETURN(auto dir, job_dir(id));
    auto bytes = read_file(dir / "job.json", kMaxJobBytes);
    if (!bytes) return std::unexpected(with_cause("That audiobook was deleted.", bytes.error()));
    return read_job_json(*bytes);
}

// Takes no lock, so the last rename wins. A caller that reads, changes and saves must hold off
// other writers itself, as run_job does with books.changes. The job's folder is not created here,
// so saving a deleted job fails instead of bringing it back.
Status Audiobooks::save_job(const Job& job) const {
    ASSIGN_OR_RETURN(auto dir, job_dir(job.id));
    static std::atomic<std::uint64_t> serial{0};
    JsonWriter w(true);
    write_job(w, job);
    // The text is complete before any file is touched, so a failure here leaves the old job.json
    // alone.
    ASSIGN_OR_RETURN(auto checked, w.finish());
    const std::string text = std::move(checked);
    // A name of this write's own: two writers of one job never share a temporary file.
    for (int attempt = 0;; ++attempt) {
        fs::path tmp =
            dir / fmt::format("job-{}-{}.tmp", platform::process_id(), serial.fetch_add(1));
        auto file = File::create_new(tmp);
        if (!file) {
            // Only a taken name is worth another try, for example one left by an earlier process
            // with the same id: after job-812-0.tmp comes job-812-1.tmp. Other failures return at
            // once.
            if (attempt < 100 && fs::exists(tmp)) continue;
            return std::unexpected(file.error());
        }
        // Not synced: job.json is saved after every piece, and the rename alone already keeps
        // a reader or a killed process from ever seeing half a record.
        Status s = file->write(text);
        // A failed close counts as a failed write, so the rename is skipped and the old record
        // stays.
        if (s) s = file->close();
        std::error_code ec;
        if (s) {
            fs::rename(tmp, dir / "job.json", ec);
            if (ec) s = std::unexpected(error_code_error(ec));
        }
        if (!s) {
            // This reuses ec, but s already holds the first error, and that is what the caller
            // gets.
            fs::remove(tmp, ec);
            return s;
        }
        return {};
    }
}

// A folder without a readable, valid job.json gives nullopt, so one bad entry does not spoil the
// whole list.
std::optional<Job> load_job_file(const fs::path& entry) {
    auto bytes = read_file(entry / "job.json", kMaxJobBytes);
    if (!bytes) return std::nullopt;
    auto job = read_job_json(*bytes);
    if (!job) return std::nullopt;
    return std::move(*job);
}

std::vector<Job> Audiobooks::list_jobs() const {
    std::vector<Job> jobs;
    std::error_code ec;
    // An unreadable root gives an empty list, and an error midway ends the walk with the jobs
    // found so far.
    for (fs::directory_iterator it(root_dir_, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (auto job = load_job_file(it->path())) jobs.push_back(std::move(*job));
    }
    // The worker depends on this order: it keeps the last match, so with created times 30, 20 and
    // 10 it takes 10, the oldest. Equal times fall back to the id, not to directory order.
    std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
        if (a.created != b.created) return a.created > b.created;
        return a.id > b.id;
    });
    return jobs;
}

// The wake carries no id, since the worker lists the jobs again. Save the job first, or the worker
// may find nothing and go back to waiting.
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

// Returns a copy, which may be out of date once the lock is released.
std::optional<std::string> Audiobooks::current_job() {
    std::lock_guard lock(current_mu_);
    return current_;
}

void Audiobooks::set_current_job(std::optional<std::string> id) {
    std::lock_guard lock(current_mu_);
    current_ = std::move(id);
}

// One slot: a second request replaces the first, whichever job it named.
void Audiobooks::request_pause(const std::string& id) {
    std::lock_guard lock(request_mu_);
    pause_for_ = id;
}
void Audiobooks::request_stop(const std::string& id) {
    std::lock_guard lock(request_mu_);
    stop_for_ = id;
}
// Asking does not use up the request, which stands until clear_requests or a newer one.
bool Audiobooks::pause_requested(std::string_view id) {
    std::lock_guard lock(request_mu_);
    return pause_for_ && *pause_for_ == id;
}
bool Audiobooks::stop_requested(std::string_view id) {
    std::lock_guard lock(request_mu_);
    return stop_for_ && *stop_for_ == id;
}
// Called while run_job claims a job, so that a request left from an earlier run cannot halt the
// new one.
void Audiobooks::clear_requests() {
    std::lock_guard lock(request_mu_);
    pause_for_.reset();
    stop_for_.reset();
}

// The worker calls this before its first claim, when a running state can only be left over from an
// earlier run.
std::vector<std::string> running_audiobook_jobs(std::vector<Job> jobs) {
    std::vector<std::string> ids;
    for (auto& j : jobs)
        if (j.state == JobState::running) ids.push_back(std::move(j.id));
    return ids;
}

std::vector<Job> audiobook_list_items(const Audiobooks& books, std::vector<Job> jobs) {
    for (auto& j : jobs) j = job_with_secs(books, std::move(j));
    return jobs;
}

}  // namespace quenlo
