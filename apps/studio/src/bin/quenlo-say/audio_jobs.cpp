#include "apps/studio/src/bin/quenlo-say/audio_jobs.h"

#include <fmt/format.h>

#include <filesystem>
#include <span>
#include <thread>

#include "base/utf.h"
#include "platform/system/files.h"
#include "platform/system/standard_streams.h"

namespace quenlo::say {
namespace {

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

Answer start_audio_job(const Json& body, std::uint64_t limit_seconds, const WaitClock& clock) {
    auto started = agent_request("POST", "/v1/audio/files", body);
    if (!started) {
        append_log(started.error().message());
        return started;
    }
    const auto id = started->is_object() ? started->find("id") : started->end();
    if (!started->is_object() || id == started->end() || !id->is_string())
        return fail("Tallowby didn't start the job.");
    return wait_for_audio_job(id->get<std::string>(), limit_seconds, clock);
}

Answer wait_for_audio_job(std::string_view id, std::uint64_t limit_seconds,
                          const WaitClock& clock) {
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
            const auto error = job->find("error");
            // An empty "error" would leave the agent with no text at all.
            if (error != job->end() && error->is_string() && !error->get<std::string>().empty())
                return fail(error->get<std::string>());
            return fail("Making the audio failed.");
        }
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count();
        if (elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= limit_seconds) return job;
        clock.sleep(kPollInterval);
    }
}

std::string job_answer_text(Json job) {
    const std::string state = state_of(job);
    if (state == "waiting" || state == "working")
        job["next"] = "Still making it. Call check_audio with this id in a little while.";
    return write_json(job, true);
}

Result<std::string> make_audio_file(const std::vector<std::string>& args) {
    if (args.empty()) return fail("--out needs a file name.");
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
        char buffer[65536];
        for (;;) {
            const auto n = platform::read_standard_input(buffer);
            if (!n) return fail("couldn't read standard input");
            if (*n == 0) break;
            text.append(buffer, *n);
        }
        if (!valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    }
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
    auto job = start_audio_job(body, 21'600);
    if (!job) return std::unexpected(std::move(job.error()));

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
    if (!path) return fail("Tallowby made no file.");

    if (auto copied = copy_file_over(path->get<std::string>(), file); !copied)
        return fail(fmt::format("Couldn't save {}: {}", file, copied.error().message()));
    double seconds = 0;
    const auto s = first->find("seconds");
    if (s != first->end() && s->is_number()) seconds = s->get<double>();
    return fmt::format("{} ({:.1f} s)", file, seconds);
}

}  // namespace quenlo::say
