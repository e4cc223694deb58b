#include "apps/studio/src/bin/quenlo-say/audio_jobs.h"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "apps/studio/src/bin/quenlo-say/console_texts.h"
#include "base/utf.h"
#include "platform/system/files.h"
#include "platform/system/freespace.h"
#include "platform/system/standard_streams.h"

namespace quenlo::say {
namespace {

// The folder a made file is saved in: that of the file a symbolic link names, as the copy does.
std::filesystem::path save_folder(const std::filesystem::path& file) {
    std::error_code ec;
    auto target = file;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec))) {
        auto resolved = std::filesystem::canonical(file, ec);
        if (!ec) target = resolved;
    }
    auto folder = target.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// Why the folder of `file` cannot take it, checked before a render that may take hours: it is
// not there, it is on a read-only disk, or its disk is full for us (less room than a few seconds
// of speech take in any format, so no made file could be saved there). A read-only disk, which
// has no room either, is told as read-only. None when the folder looks fit.
std::optional<Error> unfit_folder(const std::filesystem::path& file) {
    constexpr std::uint64_t kRoomForAFile = 1 << 20;
    const auto folder = save_folder(file);
    std::error_code ec;
    const auto status = std::filesystem::status(folder, ec);
    if (ec) return error_code_error(ec);
    if (!std::filesystem::is_directory(status)) return errno_error(ENOTDIR);
    if (platform::read_only_volume(folder).value_or(false)) return errno_error(EROFS);
    const auto free = platform::free_space(folder);
    if (free && *free < kRoomForAFile) return errno_error(ENOSPC);
    return std::nullopt;
}

std::string state_of(const Json& job) {
    if (!job.is_object()) return {};
    const auto it = job.find("state");
    return it != job.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

WaitClock WaitClock::real() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

std::string path_segment(std::string_view id) {
    std::string out;
    for (const char ch : id) {
        const auto c = static_cast<unsigned char>(ch);
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
        if (kept)
            out += ch;
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

namespace {

// A job the service gave up on: its "error" (empty when it has none) and its "error_kind".
struct FailedJob {
    std::string error;
    std::string kind;
};

// The string member `key` of `job`, empty when it has none.
std::string text_member(const Json& job, const char* key) {
    const auto it = job.find(key);
    return it != job.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// As wait_for_audio_job; `failed_job` gets what the service said of a job it gave up on, which
// tells such a job from a failed request.
Answer wait_job(std::string_view id, std::uint64_t limit_seconds, const WaitClock& clock,
                std::optional<FailedJob>& failed_job) {
    const auto start = clock.now();
    const std::string path = "/v1/audio/files/" + path_segment(id);
    for (;;) {
        auto job = agent_request("GET", path, nullptr);
        if (!job) {
            append_log(job.error().message());
            return job;
        }
        const std::string state = state_of(*job);
        if (state == "done" || state == "cancelled") return job;
        if (state == "failed") {
            failed_job = FailedJob{text_member(*job, "error"), text_member(*job, "error_kind")};
            // An empty "error" would leave the agent with no text at all.
            if (!failed_job->error.empty()) return fail(failed_job->error);
            return fail(console_text("Making the audio failed."));
        }
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count();
        if (elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= limit_seconds) return job;
        clock.sleep(kPollInterval);
    }
}

Answer start_job(const Json& body, std::uint64_t limit_seconds, const WaitClock& clock,
                 std::optional<FailedJob>& failed_job) {
    auto started = agent_request("POST", "/v1/audio/files", body);
    if (!started) {
        append_log(started.error().message());
        return started;
    }
    const auto id = started->is_object() ? started->find("id") : started->end();
    if (!started->is_object() || id == started->end() || !id->is_string())
        return fail(console_text("Tallowby didn't start the job."));
    return wait_job(id->get<std::string>(), limit_seconds, clock, failed_job);
}

}  // namespace

Answer start_audio_job(const Json& body, std::uint64_t limit_seconds, const WaitClock& clock) {
    std::optional<FailedJob> failed_job;
    return start_job(body, limit_seconds, clock, failed_job);
}

Answer wait_for_audio_job(std::string_view id, std::uint64_t limit_seconds,
                          const WaitClock& clock) {
    std::optional<FailedJob> failed_job;
    return wait_job(id, limit_seconds, clock, failed_job);
}

std::string job_answer_text(Json job) {
    const std::string state = state_of(job);
    if (state == "waiting" || state == "working")
        job["next"] = "Still making it. Call check_audio with this id in a little while.";
    return write_json(job, true);
}

Result<std::string> make_audio_file(const std::vector<std::string>& args) {
    if (args.empty()) return fail(console_text("--out needs a file name."));
    const std::string& file = args[0];
    std::size_t next = 1;
    std::string voice;
    if (args.size() >= 3 && args[1] == "--voice") {
        voice = args[2];
        next = 3;
    }
    std::string text;
    for (std::size_t i = next; i < args.size(); ++i) {
        if (i > next) text += ' ';
        text += args[i];
    }
    if (text.empty() || text == "--stdin") {
        text.clear();
        // At most one byte more than the longest text sent: a longer one is refused, never cut.
        char buffer[65536];
        while (text.size() <= kTextLimit) {
            const auto n = platform::read_standard_input(
                std::span(buffer, std::min(sizeof buffer, kTextLimit + 1 - text.size())));
            if (!n) return fail(console_text("Couldn't read standard input."));
            if (*n == 0) break;
            text.append(buffer, *n);
        }
        if (text.size() > kTextLimit) return fail(too_long_text());
        if (!valid_utf8(text)) return fail(console_text("The text isn't valid UTF-8."));
    }
    if (text.size() > kTextLimit) return fail(too_long_text());
    const std::string file_name = std::filesystem::path(file).filename().string();
    const auto dot = file_name.rfind('.');
    std::string format = "m4a";
    std::string name = file_name;
    if (dot != std::string::npos && dot + 1 < file_name.size()) {
        format = file_name.substr(dot + 1);
        for (auto& c : format)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        name = file_name.substr(0, dot);
        if (!valid_utf8(format)) format = "m4a";
    }
    if (name.empty() || !valid_utf8(name)) name = "audio";

    Json line = Json::object();
    line["text"] = text;
    Json body = Json::object();
    body["lines"] = Json::array({line});
    body["voice"] = voice;
    body["format"] = format;
    body["name"] = name;
    body["source"] = "command line";
    // A folder that cannot take the file is told before the render, which may take hours.
    if (const auto why = unfit_folder(file)) return fail(couldnt_save(file, *why));
    std::optional<FailedJob> failed_job;
    auto job = start_job(body, 21'600, WaitClock::real(), failed_job);
    if (!job && failed_job) {
        // What the service says of its render names its own place (a copy in the audiobook
        // folder, on a disk that may be another than the user's) and the cause, in the window's
        // language; the user's file leads.
        if (failed_job->error.empty())
            return fail(fmt::format(fmt::runtime(console_text("Couldn't make {}.")), file));
        return fail(fmt::format(fmt::runtime(console_text("Couldn't make {}: {}")), file,
                                failed_job->error));
    }
    RETURN_IF_ERROR(job);

    const Json* first = nullptr;
    if (job->is_object()) {
        const auto files = job->find("files");
        if (files != job->end() && files->is_array() && !files->empty()) first = &files->front();
    }
    const Json* path = nullptr;
    if (first && first->is_object()) {
        const auto p = first->find("path");
        if (p != first->end() && p->is_string()) path = &*p;
    }
    if (!path) return fail(console_text("Tallowby made no file."));

    if (auto copied = copy_file_replacing(path->get<std::string>(), file); !copied)
        return fail(couldnt_save(file, copied.error()));
    double seconds = 0;
    const auto s = first->find("seconds");
    if (s != first->end() && s->is_number()) seconds = s->get<double>();
    return fmt::format("{} ({:.1f} s)", file, seconds);
}

}  // namespace quenlo::say
