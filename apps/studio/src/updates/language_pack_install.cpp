/*
 * Installs a language's voice pack: a request passes a few checks, then a detached thread
 * downloads a ZIP, unpacks its MP3 entries into a work folder and renames that to the pack folder.
 * Events go out at the start, during the download and at the end. The pack folder appears only by
 * that rename, so its existence is what later requests take as "installed". One mutex guards both
 * the list of languages being installed and the count of running threads, and whoever tears down
 * the state those threads use waits for the count to reach zero.
 */
#include "apps/studio/src/updates/language_pack_install.h"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "apps/studio/src/state/app_state.h"
#include "base/json.h"
#include "platform/system/files.h"

namespace quenlo {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::nanoseconds kProgressEvery = std::chrono::milliseconds(250);
// 256 KiB, the most that one read takes out of an entry.
constexpr std::size_t kCopyBytes = 262'144;
// The Unix file-type bits of a ZIP entry's external attributes (upper 16 bits) and the type of a
// symbolic link, as the ZIP format stores them.
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixSymlink = 0120000;

// The languages whose install runs in this process, and the install threads still running (a
// thread goes on briefly after its language left the list).
std::mutex packs_in_progress_mu;
std::vector<std::string> packs_in_progress;
std::condition_variable install_threads_ended;
std::size_t install_threads = 0;

// Runs on the install thread too, where an escaping exception would end the process.
void emit_status(const AppHandle& app, const PackStatus& status) {
    try {
        app.events.emit("language-pack", write_pack_status_json(status));
    } catch (...) {
        // A failure to emit is ignored.
    }
}

std::string zip_text(zip_error_t* error) {
    std::string text = zip_error_strerror(error);
    return text;
}

std::string zip_text(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

// Unlike zip_close, zip_discard never writes to the archive and has no failure to report.
struct ZipCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The last component of an entry's name when the name is a safe relative path to a file; none
// for an absolute name (leading separator or drive letter), one that climbs with "..", a folder
// (ending in a separator) or an empty name. Both "/" and "\" separate components.
std::optional<std::string> entry_file_name(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.front() == '/' || name.front() == '\\') return std::nullopt;
    // "C:clip.mp3" is refused as well, though it has no separator.
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return std::nullopt;
    if (name.back() == '/' || name.back() == '\\') return std::nullopt;
    std::string_view last;
    // Takes one component per turn: "a/b\c.mp3" gives "a", "b" and then "c.mp3", which stays in
    // `last`. A ".." anywhere refuses the whole name, even where the path would end up inside the
    // folder again.
    while (!name.empty()) {
        const std::size_t cut = name.find_first_of("/\\");
        std::string_view part = name.substr(0, cut);
        if (part == "..") return std::nullopt;
        last = part;
        name = cut == std::string_view::npos ? std::string_view() : name.substr(cut + 1);
    }
    // "." as the last component, as in "a/.", names a folder.
    if (last.empty() || last == ".") return std::nullopt;
    return std::string(last);
}

// "x.mp3" and the like: a stem before the last dot, and exactly "mp3" after it.
bool is_mp3_name(std::string_view file) {
    // The last dot decides, so "a.b.mp3" passes; ".mp3" has no stem and "a.MP3" differs in case,
    // so both are refused.
    const std::size_t dot = file.rfind('.');
    return dot != std::string_view::npos && dot > 0 && file.substr(dot + 1) == "mp3";
}

bool is_symlink(zip_t* za, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // Unreadable attributes count as "not a link"; the entry's bytes are then written like any
    // other entry's, as plain file content.
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
    // The file mode sits in the upper half: a mode of 0120777 masked with 0170000 leaves 0120000,
    // a link, while 0100644 leaves 0100000, a regular file.
    return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & kUnixTypeMask) == kUnixSymlink;
}

// Unpacks one entry into `target`; more than `cap` bytes fail with `too_large`. The bytes
// written are added to `written`. A failure removes what was written of the entry.
Status copy_entry(zip_t* za, zip_uint64_t index, const fs::path& target, std::uint64_t cap,
                  const std::string& too_large, std::uint64_t& written) {
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(za, index, 0));
    if (!entry) return fail(fmt::format("open entry {}: {}", index, zip_text(za)));
    auto out = File::create(target);
    if (!out) return std::unexpected(std::move(out.error()).context("create " + target.string()));
    auto failed = [&](Error error) -> Status {
        // Replacing the value destroys the open File before its path is removed.
        out = std::unexpected(Error("closed"));
        std::error_code ec;
        fs::remove(target, ec);
        return std::unexpected(std::move(error));
    };
    std::vector<char> buf(kCopyBytes);
    std::uint64_t size = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(entry.get(), buf.data(), buf.size());
        if (n < 0)
            return failed(Error(fmt::format("read entry {}: {}", index,
                                            zip_error_strerror(zip_file_get_error(entry.get())))));
        if (n == 0) break;
        // Counted as unpacked, whatever the archive's directory says of the entry.
        size += static_cast<std::uint64_t>(n);
        // Checked before the write, so the file never grows past `cap`; exactly `cap` bytes still
        // pass. With a cap of 300,000 and full reads, the first 262,144 bytes are written, the
        // second read makes 524,288 and fails, and the file is removed.
        if (size > cap) return failed(Error(too_large));
        if (auto w = out->write({buf.data(), static_cast<std::size_t>(n)}); !w)
            return failed(std::move(w.error()).context("write " + target.string()));
        written += static_cast<std::uint64_t>(n);
    }
    // Closed explicitly so that an error reported only at closing fails the entry.
    if (auto closed = out->close(); !closed)
        return std::unexpected(std::move(closed.error()).context("write " + target.string()));
    return {};
}

}  // namespace

std::string write_pack_status_json(const PackStatus& status) {
    JsonWriter w(false);
    w.begin_object()
        .member("lang", status.lang)
        .member("state", status.state)
        .member("done", status.done)
        .member("total", status.total)
        .end_object();
    return w.take();
}

Status unpack_mp3_entries(const fs::path& archive, const fs::path& work,
                          const UnpackLimits& limits) {
    // Opened without blocking and refused unless it is a regular file, which a pipe or a device
    // named like the pack is not.
    auto file = File::open_read(archive);
    if (!file) return fail(fmt::format("open {}: {}", archive.string(), file.error().chain()));
    auto info = file->info();
    if (!info) return fail(fmt::format("open {}: {}", archive.string(), info.error().chain()));
    if (!info->regular)
        return fail(fmt::format(
            "open {}: {}", archive.string(),
            info->directory ? errno_error(EISDIR).message() : std::string("not a regular file")));
    int code = 0;
    std::unique_ptr<zip_t, ZipCloser> za(zip_fdopen(file->descriptor(), ZIP_RDONLY, &code));
    // If libzip could not open the archive, the descriptor still belongs to `file`, which must
    // therefore release it only on success.
    if (za) file->release();  // the archive owns the descriptor from here on
    if (!za) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        // The text is copied into a string because libzip's message belongs to `error` and goes
        // away with zip_error_fini.
        std::string text = zip_text(&error);
        zip_error_fini(&error);
        return fail(fmt::format("open {}: {}", archive.string(), text));
    }
    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    std::uint64_t written = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za.get(), index, 0, &st) != 0)
            return fail(fmt::format("read entry {}: {}", i, zip_text(za.get())));
        // Comes before the name checks, so an encrypted entry fails the pack even if it would have
        // been skipped. A field of `st` means something only when its bit in `valid` is set.
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            return fail(fmt::format("entry {} is encrypted", i));
        if (!(st.valid & ZIP_STAT_NAME) || st.name == nullptr) continue;
        // This `file` is the entry's bare name and hides the archive's File above.
        auto file = entry_file_name(st.name);
        if (!file || is_symlink(za.get(), index) || !is_mp3_name(*file)) continue;
        // Refuses an entry by its declared size before a file is created for it; copy_entry still
        // counts the real bytes.
        if ((st.valid & ZIP_STAT_SIZE) && st.size > limits.entry_bytes)
            return fail(
                fmt::format("entry {} unpacks to more than {} bytes", i, limits.entry_bytes));
        // Cannot wrap below zero: copy_entry gets a cap of at most `left` and adds only bytes
        // within it to `written`.
        const std::uint64_t left = limits.total_bytes - written;
        // The smaller limit becomes the cap and picks the message. With the default limits and 500
        // MiB written, 12 MiB are left, less than the 64 MiB for an entry, so the error names the
        // pack's total.
        const bool entry_first = limits.entry_bytes <= left;
        const std::string too_large =
            entry_first
                ? fmt::format("entry {} unpacks to more than {} bytes", i, limits.entry_bytes)
                : fmt::format("the pack unpacks to more than {} bytes", limits.total_bytes);
        RETURN_IF_ERROR(copy_entry(za.get(), index, work / *file,
                                   entry_first ? limits.entry_bytes : left, too_large, written));
    }
    return {};
}

Status download_and_unpack_pack(const fs::path& languages, const ModelFile& file,
                                const DownloadProgress& progress, const DownloadEnv& env) {
    const ModelFile files[] = {file};
    // A failed download returns here, before the archive's removal below.
    RETURN_IF_ERROR(download_models(languages, files, progress, env));

    const fs::path archive = languages / file.name;
    std::string_view stem = file.name;
    if (stem.ends_with(".zip")) stem.remove_suffix(4);
    const fs::path pack = languages / std::string(stem);
    // "x.zip" gives the pack folder "x" and the work folder "x.unpacking", side by side so that
    // the rename stays within one folder.
    const fs::path work = languages / (std::string(stem) + ".unpacking");

    auto unpack = [&]() -> Status {
        std::error_code ec;
        // An earlier failed unpack leaves its work folder behind; without this its files would end
        // up in the new pack.
        fs::remove_all(work, ec);
        if (ec) return std::unexpected(error_code_error(ec).context("remove " + work.string()));
        fs::create_directories(work, ec);
        if (ec) return std::unexpected(error_code_error(ec).context("create " + work.string()));
        RETURN_IF_ERROR(unpack_mp3_entries(archive, work));
        fs::rename(work, pack, ec);
        if (ec) return std::unexpected(error_code_error(ec).context("rename " + work.string()));
        return {};
    };
    // The steps are in a lambda so that their early returns still lead to the archive's removal.
    // After a failed unpack the next attempt therefore downloads again.
    auto unpacked = unpack();
    std::error_code ec;
    fs::remove(archive, ec);  // a failure to delete is ignored
    if (!unpacked) return std::unexpected(model_save_error(std::move(unpacked.error())));
    return {};
}

DownloadProgress pack_progress(const AppHandle& app, std::string lang, MonotonicClock clock,
                               std::chrono::steady_clock::time_point since) {
    // Copies of the callable share one time of the last event.
    auto last = std::make_shared<std::chrono::steady_clock::time_point>(since);
    return [app, lang = std::move(lang), clock = std::move(clock), last](std::uint64_t done,
                                                                         std::uint64_t total) {
        const auto now = clock();
        // Exactly 250 ms is not enough: with `since` at 0, calls at 100, 250, 260, 400 and 511 ms
        // emit at 260 and 511. A skipped last call does no harm, as "ready" carries the full size.
        if (now - *last <= kProgressEvery) return;
        *last = now;
        emit_status(app, {lang, "downloading", done, total});
    };
}

void language_pack_thread(const AppHandle& app, const fs::path& languages, const LanguagePack& pack,
                          const std::string& lang, const PackInstallEnv& env) {
    const std::uint64_t size = pack.file.size;
    emit_status(app, {lang, "downloading", 0, size});
    auto progress = pack_progress(app, lang, env.clock, env.clock());
    auto result = download_and_unpack_pack(languages, pack.file, progress, env.download);
    {
        std::lock_guard lock(packs_in_progress_mu);
        // Done before the final event, so that a new request made in answer to "failed" is not
        // turned away as a duplicate.
        std::erase(packs_in_progress, lang);
    }
    if (result) {
        emit_status(app, {lang, "ready", size, size});
        return;
    }
    std::fputs(fmt::format("language pack {}: {}\n", lang, result.error().chain()).c_str(), stderr);
    emit_status(app, {lang, "failed", 0, size});
}

void install_language_pack(const AppHandle& app, const std::string& lang) {
    PackInstallEnv env;
    // Lets the workers' stop request reach a download under way.
    env.download.cancel = app.state.workers.stop_token();
    install_language_pack(app, lang, env);
}

void install_language_pack(const AppHandle& app, const std::string& lang,
                           const PackInstallEnv& env) {
    const LanguagePack* pack = find_language_pack(env.packs, lang);
    if (pack == nullptr) return;
    const fs::path languages = app.state.languages_dir;
    std::error_code ec;
    // An error in this check reads as "no folder", and the install goes on.
    if (fs::is_directory(languages / pack_folder_name(*pack), ec)) return;
    if (app.state.voices.has_builtin_previews(lang)) return;
    // An ending program begins no install; the next start does it.
    auto working = app.state.workers.enter();
    if (!working) return;
    {
        std::lock_guard lock(packs_in_progress_mu);
        // Search and insertion share one lock, so of two simultaneous requests for a language only
        // one gets past.
        if (std::ranges::find(packs_in_progress, lang) != packs_in_progress.end()) return;
        packs_in_progress.push_back(lang);
    }
    try {
        {
            std::lock_guard lock(packs_in_progress_mu);
            // Counted before the thread exists; counted inside it, a waiter could see zero while
            // the thread was still starting.
            ++install_threads;
        }
        // The thread outlives this call, so it holds copies, including the row that `pack` merely
        // points to. The workers' token lives as long as the closure.
        std::thread([app, languages, row = *pack, lang, env,
                     working = std::make_shared<Workers::Token>(std::move(*working))] {
            language_pack_thread(app, languages, row, lang, env);
            std::lock_guard lock(packs_in_progress_mu);
            --install_threads;
            install_threads_ended.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "cannot start a thread: %s\n", e.what());
        // Going on would leave the language listed and the count raised with no thread to undo
        // either, and a waiter would block forever.
        std::abort();
    }
}

void wait_for_language_pack_installs() {
    std::unique_lock lock(packs_in_progress_mu);
    // Returns at once when nothing runs. Calling this from an install thread would never return,
    // since that thread's own count drops only after its work.
    install_threads_ended.wait(lock, [] { return install_threads == 0; });
}

}  // namespace quenlo
