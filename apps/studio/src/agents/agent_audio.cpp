/*
 * Turns a request for spoken lines into audio files on disk and a job record that can be polled
 * while the work goes on. The request is parsed and checked, one voice id is fixed for each line,
 * and a closure holding its own copy of the render's data is queued. When the queue runs that
 * closure, the lines are synthesized and saved one after another, and the outcome is reported
 * under the job's id. Jobs is the state both sides share: the render adds files and totals to it,
 * while status and cancel calls look up the same id. A job has to be registered before its render
 * is queued.
 */
#include "apps/studio/src/agents/agent_audio.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/state/i18n.h"
#include "apps/studio/src/audio_files/audiobook.h"
#include "apps/studio/src/audio_files/export.h"
#include "apps/studio/src/state/engine_state.h"
#include "apps/studio/src/speaking/synthesis.h"
#include "apps/studio/src/speaking/voice_resolution.h"
#include "base/fields.h"
#include "base/utf.h"
#include "platform/system/files.h"

namespace quenlo {

namespace {

// Applies to scripts only; a request without `script` is held to a single line.
constexpr std::size_t kMaxScriptLines = 1000;
constexpr std::size_t kMaxChars = 200'000;
// Samples per second of the speech. The WAV export and rounded_seconds both rely on it, and
// kPauseSamples has to change with it: 9,600 / 24,000 = 0.4 s.
constexpr std::size_t kRate = 24'000;
constexpr std::size_t kPauseSamples = 9'600;  // 0.4 s between lines
constexpr std::string_view kCouldNotMake = "Couldn't make the audio";
// Agent audio is private speech: its folders and files are the user's alone, whatever the umask
// would allow.
constexpr unsigned kPrivateFolder = 0700;
constexpr unsigned kPrivateFile = 0600;
constexpr std::string_view kSharedFolder =
    "Other users can change the folder {}, so agent audio is not saved there. Choose an "
    "audiobook folder that only you can change.";

// What a failed render shows: our own words only, translated, with the plain sentence of a cause
// the user can act on and the failure's kind. What a library or the system said goes to the log
// with the whole chain.
Error render_failure(const AppHandle& app, const Error& error) {
    std::fprintf(stderr, "agent audio: %s\n", error.chain().c_str());
    return i18n::user_error(error, kCouldNotMake, app.translate);
}

// A file or folder that could not be made: the path in our words and the cause in the user's;
// the system's words in the log.
Error path_failure(const AppHandle& app, std::string_view what, const std::filesystem::path& path,
                   const Error& reason) {
    // `reason` is const, so the path is added to a copy of it.
    return render_failure(app, Error(reason).context(fmt::format("{} {}", what, path.string())));
}

// Starts at zero in each run of the program, so the seconds in front of it keep ids of different
// runs apart. The first two jobs of a run, both started in second 1700000000, become 1700000000-1
// and 1700000000-2.
std::atomic<std::uint32_t> g_job_counter{0};
std::mutex g_clock_mu;
std::function<std::uint64_t()> g_clock;  // under g_clock_mu; empty: the system clock

std::uint64_t job_clock() {
    {
        // The lock is held while the replaced clock runs, so that function must not call
        // set_agent_job_clock itself: the mutex is not recursive.
        std::lock_guard lock(g_clock_mu);
        if (g_clock) return g_clock();
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    // A system clock set before 1970 gives a negative count, which the cast to unsigned would turn
    // into an enormous number.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// A voice or name left out stays an empty string, which the later steps read as not given.
constexpr Field<AskLine> kLineFields[] = {
    required_field<&AskLine::text>("text"),
    defaulted_field<&AskLine::voice>("voice"),
    defaulted_field<&AskLine::name>("name"),
};

Result<AskLine> read_ask_line_json(const Json& v) {
    if (!v.is_object()) return fail("a line is not an object");
    return read_record(v, kLineFields);
}

Status read_ask_lines(const Json& v, std::string_view, Ask& ask) {
    return read_list(v, "`lines` is not a list", read_ask_line_json, ask.lines);
}

constexpr Field<Ask> kAskFields[] = {
    {"lines", Need::required, read_ask_lines, nullptr},
    defaulted_field<&Ask::voice>("voice"),
    defaulted_field<&Ask::format>("format"),
    defaulted_field<&Ask::name>("name"),
    defaulted_field<&Ask::script>("script"),
    defaulted_field<&Ask::source>("source"),
};

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

// std::round takes halves away from zero, so 2.5 becomes 3, where rounding to even would give 2.
double round_half_away(double x) { return std::round(x); }

// Rounds to whole milliseconds before splitting, so that a carry reaches every part: 59.9996 s is
// 60,000 ms and prints 00:01:00,000, not 59 seconds and 1000 ms. A negative time counts as zero,
// since converting a negative double to unsigned is undefined.
std::string srt_time(double t) {
    auto m = static_cast<std::uint64_t>(round_half_away(std::max(t, 0.0) * 1000.0));
    return fmt::format("{:02}:{:02}:{:02},{:03}", m / 3'600'000, (m / 60'000) % 60, (m / 1000) % 60,
                       m % 1000);
}

// Puts a caption on one line, because a blank line inside the text would end its SRT block early.
// A run of white space is only remembered in `gap` and written as one space before the next
// visible character, so leading and trailing runs vanish: " a\n\nb " becomes "a b".
std::string caption_text(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    bool gap = false;
    while (i < text.size()) {
        std::size_t start = i;
        char32_t c = next_char(text, i);
        if (is_whitespace(c)) {
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        // next_char has moved `i` past the character, so this copies its original bytes without
        // encoding them again.
        out.append(text.substr(start, i - start));
    }
    return out;
}

std::string manifest_json(double seconds, const std::string& combined, const std::string& captions,
                          const std::vector<Made>& files) {
    JsonWriter w(true);
    w.begin_object();
    w.member("seconds", seconds);
    w.member("combined", combined);
    w.member("captions", captions);
    w.key("lines").begin_array();
    for (const Made& m : files) {
        w.begin_object();
        w.member("path", m.path);
        w.member("seconds", m.seconds);
        w.member("start", m.start);
        w.member("voice", m.voice);
        w.member("text", m.text);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

// Compares display names, not voice ids, so two voices with the same name count as one. No files
// give an empty label.
std::string voice_label(const std::vector<Made>& files) {
    if (files.empty()) return "";
    for (const Made& m : files)
        if (m.voice != files.front().voice) return "Several voices";
    return files.front().voice;
}

// `stem` + "." + `ext` in `dir`, or, when that name is taken, `stem`-2, -3 and so on: a job never
// writes over the file of another job made in the same second under the same name, nor over
// anything planted under that name.
Result<std::filesystem::path> write_new_file(const Folder& dir, const std::string& stem,
                                             const std::string& ext, std::string_view bytes) {
    for (unsigned n = 1; n < 10'000; ++n) {
        const std::string name =
            n == 1 ? fmt::format("{}.{}", stem, ext) : fmt::format("{}-{}.{}", stem, n, ext);
        // The outcome is threefold: an error ends the search, false means the name is taken and
        // the next number is tried, true means the file was made. "intro.wav" is followed by
        // "intro-2.wav", up to number 9,999.
        auto made = dir.write_new(name, bytes, kPrivateFile);
        if (!made)
            return std::unexpected(Error(made.error()).context((dir.path() / name).string()));
        if (*made) return dir.path() / name;
    }
    return fail(fmt::format("{}: every name is taken", (dir.path() / stem).string()));
}

// Searches for a free name as write_new_file does, but returns the new Folder itself, so that the
// caller writes through it instead of opening the path again.
Result<Folder> create_new_dir(const Folder& parent, const std::string& name) {
    for (unsigned n = 1; n < 10'000; ++n) {
        const std::string next = n == 1 ? name : fmt::format("{}-{}", name, n);
        auto made = parent.new_folder(next, kPrivateFolder);
        if (!made)
            return std::unexpected(Error(made.error()).context((parent.path() / next).string()));
        if (*made) return std::move(**made);
    }
    return fail(fmt::format("{}: every name is taken", (parent.path() / name).string()));
}

// The agent folder inside the audiobook folder, made or reused only where it is this user's own
// folder and where no other user can swap it: agent audio is private speech.
Result<Folder> open_agent_folder(const AppHandle& app, const std::filesystem::path& agent_dir) {
    const auto couldnt = [&](const Error& e) {
        return std::unexpected(path_failure(app, "Couldn't create the folder", agent_dir, e));
    };
    const auto refused = [&](const std::filesystem::path& shared) {
        return fail(app.translate(fmt::format(fmt::runtime(kSharedFolder), shared.string())));
    };
    // A bare name such as "Agent audio" has an empty parent path, which stands for the current
    // folder.
    std::filesystem::path chosen = agent_dir.parent_path();
    if (chosen.empty()) chosen = ".";
    std::error_code ec;
    std::filesystem::create_directories(chosen, ec);
    if (ec) return couldnt(errno_error(ec.value()));
    // Opened one name at a time, so that no name swapped for a link leads the speech elsewhere.
    auto parent = Folder::open_chosen(chosen);
    if (!parent) return couldnt(parent.error());
    // The parent matters as much as the folder itself: whoever can change the parent can rename
    // the agent folder and put another in its place.
    if (parent->others_can_change()) return refused(chosen);
    auto folder = parent->own_folder(agent_dir.filename().string(), kPrivateFolder);
    if (!folder) return couldnt(folder.error());
    if (folder->others_can_change()) return refused(agent_dir);
    // A folder made before with more bits is the user's alone from now on.
    if (auto ok = folder->set_mode(kPrivateFolder); !ok) return couldnt(ok.error());
    return std::move(*folder);
}

// Adds the whole job to the history as one entry, encoded as m4a whatever format was asked for.
// The line files are already saved by now, so a failure here is only logged and does not fail the
// job.
void add_agent_audio_history(const AppHandle& app, const AgentRender& render,
                             const std::vector<float>& combined, const std::vector<Made>& files,
                             double total, const std::string& slug) {
    AppState& state = app.state;
    const std::string label = voice_label(files);
    auto bytes = encode_agent_audio(combined, "m4a", slug, label);
    if (!bytes) {
        std::fprintf(stderr, "agent audio, history: %s\n", bytes.error().chain().c_str());
        return;
    }
    // Only lines that were made are in `files`, so the entry of a stopped job holds just the text
    // that can be heard in it.
    std::string text;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i) text += '\n';
        text += files[i].text;
    }
    const float speed = state.settings.lock()->speed;
    auto entry = state.history.add_audio(
        std::move(*bytes), "m4a", std::move(text), static_cast<float>(total), label, speed, "agent",
        render.ask.source.empty() ? "AI agent" : render.ask.source);
    if (!entry) std::fprintf(stderr, "agent audio, history: %s\n", entry.error().chain().c_str());
}

}  // namespace

// An empty function brings the system clock back.
void set_agent_job_clock(std::function<std::uint64_t()> clock) {
    std::lock_guard lock(g_clock_mu);
    g_clock = std::move(clock);
}

// Checks the shape of the JSON only; format, limits and voices are left to start_agent_audio_job.
Result<Ask> read_ask_json(std::string_view bytes) {
    ASSIGN_OR_RETURN(auto doc, parse_json(bytes));
    if (!doc.is_object()) return fail("the body is not an object");
    return read_record(doc, kAskFields);
}

// Every refusal returns before register_job, so a refused request leaves no job behind.
Result<AgentJob> start_agent_audio_job(const AppHandle& app, const Ask& ask) {
    AppState& state = app.state;
    // The request is checked in this order, and the first fault is the answer. The format:
    std::string ext;
    // No format means m4a, and "aac" is another word for it. Only three extensions can leave this
    // chain, and make_agent_audio relies on that when it picks an encoder.
    if (ask.format.empty() || ask.format == "m4a" || ask.format == "aac")
        ext = "m4a";
    else if (ask.format == "wav")
        ext = "wav";
    else if (ask.format == "mp3")
        ext = "mp3";
    else
        return fail(fmt::format("Unknown format {}. Use m4a, wav or mp3.", ask.format));
    // text on every line,
    if (ask.lines.empty()) return fail("There's no text to say on one of the lines.");
    // Trimmed first, so a line of nothing but white space is refused like an empty one.
    for (const AskLine& line : ask.lines)
        if (trim(line.text).empty()) return fail("There's no text to say on one of the lines.");
    // the number of lines,
    if (ask.script && ask.lines.size() > kMaxScriptLines)
        return fail(fmt::format("Too many lines (the most is {}).", kMaxScriptLines));
    // With empty requests already refused, a request without `script` has exactly one line from
    // here on.
    if (!ask.script && ask.lines.size() > 1) return fail("Several lines need \"script\": true.");
    // the length,
    std::size_t chars = 0;
    // The limit is on the sum of all lines: 500 lines of 500 characters make 250,000 and are
    // refused though each is short, while exactly 200,000 pass.
    for (const AskLine& line : ask.lines) chars += char_count(line.text);
    if (chars > kMaxChars)
        return fail(fmt::format("Too long (the most is {} characters).", kMaxChars));
    // and each line's voice: its own, else the request's, the agents' or the active one.
    std::vector<std::string> voice_ids;
    // Each pass adds exactly one id or returns, so voice_ids[i] belongs to lines[i]; the render
    // depends on that pairing.
    for (const AskLine& line : ask.lines) {
        std::string name = trimmed(line.voice);
        if (name.empty()) name = trimmed(ask.voice);
        // A voice that was named but is not found refuses the request. It does not fall through to
        // the defaults, which would speak in a voice nobody asked for.
        if (!name.empty()) {
            auto id = voice_id_by_name(state, name);
            if (!id)
                return fail(fmt::format(
                    "There's no voice called \"{}\". list_voices shows them all.", name));
            voice_ids.push_back(std::move(*id));
            continue;
        }
        // `agent` is a copy, so it can be moved from, and the settings lock is let go before the
        // body runs.
        if (auto agent = state.settings.lock()->agent_voice) {
            voice_ids.push_back(std::move(*agent));
            continue;
        }
        ASSIGN_OR_RETURN(auto active, active_voice_id(state, app.translate));
        voice_ids.push_back(std::move(active));
    }
    // The job's id, its record and its registration.
    const std::uint64_t secs = job_clock();
    AgentJob job;
    job.id = fmt::format("{}-{}", secs, g_job_counter.fetch_add(1) + 1);
    job.total = ask.lines.size();
    // Shared by the job's registration and the render, so the flag lives as long as either of them
    // needs it.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Registered before it is queued, because the render looks its job up by id and may start at
    // once.
    state.jobs.register_job(job, cancel);
    // The render, queued behind the jobs registered before it.
    AgentRender render{job.id, ask, std::move(voice_ids), ext, std::move(cancel), secs};
    state.jobs.enqueue([app, render = std::move(render)] {
        // An ending program begins no render: agent jobs live in memory only.
        auto working = app.state.workers.enter();
        // `working` stays in scope until the render is over, so it must not be shortened to a bare
        // call of enter().
        if (working) agent_audio_thread(app, render);
    });
    return job;
}

std::optional<AgentJob> agent_job_status(const Jobs& jobs, const std::string& id) {
    return jobs.status(id);
}

std::optional<AgentJob> cancel_agent_job(Jobs& jobs, const std::string& id) {
    return jobs.cancel(id);
}

// Converts to double before dividing, since whole-number division would lose the fraction. 12,345
// samples are 0.514375 s, which becomes 51.4375, then 51, then 0.51.
double rounded_seconds(std::size_t samples) {
    return round_half_away(static_cast<double>(samples) / double(kRate) * 100.0) / 100.0;
}

// Works on whole characters, so the cut at 50 cannot split a UTF-8 sequence. "Chapter 1: The Sea!"
// becomes "Chapter-1-The-Sea": the colon adds a "-", the space after it finds one there already,
// and the "-" left by "!" is dropped from the end. Upper and lower case stay as they are.
std::string file_slug(std::string_view text, std::string_view fallback) {
    std::string_view t = trim(text);
    std::u32string out;
    std::size_t i = 0;
    while (i < t.size()) {
        char32_t c = next_char(t, i);
        // std::isalnum is defined only for unsigned char values and EOF, so the test for c < 128
        // has to come first.
        if (is_alphabetic(c) || is_numeric(c) || (c < 128 && std::isalnum(int(c)))) {
            out += c;
        } else if (!out.empty() && out.back() != U'-') {
            out += U'-';
        }
    }
    while (!out.empty() && out.back() == U'-') out.pop_back();
    // The cut may fall right after a "-", which is why the end is stripped a second time.
    if (out.size() > 50) out.resize(50);
    while (!out.empty() && out.back() == U'-') out.pop_back();
    // `fallback` is returned as given, without being turned into a slug.
    if (out.empty()) return std::string(fallback);
    return to_utf8(out);
}

// Blocks count from 1, as SRT expects. The pause between two lines belongs to neither, so no
// caption shows during it.
std::string write_captions_srt(const std::vector<Made>& files) {
    std::string out;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Made& m = files[i];
        out += fmt::format("{}\n{} --> {}\n{}\n\n", i + 1, srt_time(m.start),
                           srt_time(m.start + m.seconds), caption_text(m.text));
    }
    return out;
}

// Both branches call finish, so an error also ends the job. The audiobook folder is looked up when
// the render starts, not when the request came in, whereas the voice ids were fixed at the
// request.
void agent_audio_thread(const AppHandle& app, const AgentRender& render) {
    Jobs& jobs = app.state.jobs;
    jobs.set_working(render.id);
    const std::filesystem::path agent_dir =
        std::filesystem::path(audiobook_folder(app.state)) / "Agent audio";
    auto made = make_agent_audio(app, render, agent_dir);
    if (made)
        jobs.finish(render.id, *made);
    else
        jobs.finish(render.id,
                    JobFailure{i18n::join_lines(made.error().messages()), made.error().kind()});
}

// Files are saved and reported line by line, and nothing here removes them again: when a later
// line fails, the earlier files stay on disk and in the record. An error returns before the
// totals, so a failed job gets no combined file and no history entry.
Result<bool> make_agent_audio(const AppHandle& app, const AgentRender& render,
                              const std::filesystem::path& agent_dir) {
    AppState& state = app.state;
    const Ask& ask = render.ask;
    // The engine, once it is ready.
    RETURN_IF_ERROR(wait_for_engine(state, app.translate));
    // The voices' names, for the files' tags and the record.
    std::map<std::string, std::string> names;
    // A voice that is not in this list gets an empty display name, and the render goes on.
    for (const VoiceMeta& v : state.voices.list()) names.emplace(v.id, v.name);
    // The file names' slug and the output folder.
    const std::string slug = file_slug(ask.name, ask.script ? "narration" : "audio");
    ASSIGN_OR_RETURN(auto agent_folder, open_agent_folder(app, agent_dir));
    Folder out = std::move(agent_folder);
    // A script gets a folder of its own, such as narration-1700000000, because its file names
    // (001, all.srt, manifest.json) are the same from job to job.
    if (ask.script) {
        auto dir = create_new_dir(out, fmt::format("{}-{}", slug, render.secs));
        if (!dir)
            return std::unexpected(path_failure(app, "Couldn't create the folder",
                                                agent_dir / fmt::format("{}-{}", slug, render.secs),
                                                dir.error()));
        out = std::move(*dir);
    }
    // Taken only after `out` has its final value, since the paths below are built from it.
    const std::filesystem::path& out_dir = out.path();
    // Each line spoken and saved; a cancelled render stops after the line it is on.
    std::vector<float> combined;
    std::vector<Made> files;
    bool all = true;
    for (std::size_t i = 0; i < ask.lines.size(); ++i) {
        const AskLine& line = ask.lines[i];
        // Only the id was settled at the request; the voice behind it is fetched now, for each
        // line, and a failure ends the render.
        ASSIGN_OR_RETURN(auto voice, voice_for_id(state, render.voice_ids[i], app.translate));
        auto name_it = names.find(render.voice_ids[i]);
        const std::string display = name_it == names.end() ? "" : name_it->second;
        auto speech =
            synthesize_text(state, line.text, voice, false, *render.cancel, {}, app.translate);
        if (!speech) return std::unexpected(render_failure(app, speech.error()));
        // Success without samples means the render was cancelled. Leaving the loop instead of
        // returning lets the lines already made still get their total and history entry.
        if (!*speech) {
            all = false;
            break;
        }
        const std::vector<float>& samples = **speech;
        std::string stem;
        // The third line of a script, named "Intro", is saved as 003-Intro. The padding keeps
        // files 001 to 999 in spoken order when sorted by name.
        if (ask.script) {
            stem = fmt::format("{:03}", i + 1);
            if (auto line_slug = file_slug(line.name, ""); !line_slug.empty())
                stem += "-" + line_slug;
        } else {
            stem = fmt::format("{}-{}", slug, render.secs);
        }
        Mp4Tags tags;
        tags.title = slug;
        tags.artist = display;
        Result<std::string> bytes = render.extension == "wav"   ? export_wav(samples, kRate)
                                    : render.extension == "mp3" ? export_mp3(samples)
                                                                : export_m4a(samples, tags);
        if (!bytes) return std::unexpected(render_failure(app, bytes.error()));
        auto path = write_new_file(out, stem, render.extension, *bytes);
        if (!path)
            return std::unexpected(path_failure(
                app, "Couldn't save", out_dir / (stem + "." + render.extension), path.error()));
        // The pause goes in before the start is measured, so `start` marks the speech and not the
        // silence, and nothing trails the last line. With a first line of 48,000 samples, the
        // second starts at 57,600 samples, or 2.4 s.
        if (!combined.empty()) combined.insert(combined.end(), kPauseSamples, 0.0f);
        // Has to come before this line's samples are appended, while combined.size() is still its
        // start. The path is the one write_new_file returned, which may carry a number that `stem`
        // lacks.
        Made made{path->string(), rounded_seconds(samples.size()), rounded_seconds(combined.size()),
                  display, line.text};
        combined.insert(combined.end(), samples.begin(), samples.end());
        files.push_back(made);
        // Reported as soon as it is saved, so a client asking for the status sees the files appear
        // one by one.
        state.jobs.add_file(render.id, std::move(made), i);
    }
    // Totals and the record.
    const double total = rounded_seconds(combined.size());
    auto record = agent_job_status(state.jobs, render.id);
    if (!record) return fail("The job is gone.");
    const std::string label = voice_label(record->files);
    // A finished script's combined file, captions and manifest.
    if (ask.script && all) {
        auto save_error = [&](const std::filesystem::path& p, const Error& e) {
            return path_failure(app, "Couldn't save", p, e);
        };
        // Encoded afresh from the joined samples, not by stringing the encoded line files
        // together.
        auto bytes = encode_agent_audio(combined, render.extension, slug, label);
        if (!bytes) return std::unexpected(render_failure(app, bytes.error()));
        const auto all_path = out_dir / ("all." + render.extension);
        const auto srt_path = out_dir / "all.srt";
        const auto manifest_path = out_dir / "manifest.json";
        // These names are fixed and the folder was made for this job alone, so the file is
        // replaced where the line files look for a free name.
        if (auto ok = out.replace(all_path.filename().string(), *bytes, kPrivateFile); !ok)
            return std::unexpected(save_error(all_path, ok.error()));
        if (auto ok = out.replace(srt_path.filename().string(), write_captions_srt(record->files),
                                  kPrivateFile);
            !ok)
            return std::unexpected(save_error(srt_path, ok.error()));
        if (auto ok = out.replace(
                manifest_path.filename().string(),
                manifest_json(total, all_path.string(), srt_path.string(), record->files),
                kPrivateFile);
            !ok)
            return std::unexpected(save_error(manifest_path, ok.error()));
        // Reached only once all three files are saved, so the record names no output whose saving
        // failed.
        state.jobs.set_outputs(render.id, all_path.string(), srt_path.string(),
                               manifest_path.string());
    }
    // Seconds and the history entry.
    state.jobs.set_seconds(render.id, total);
    // Runs for a stopped job too, with the lines it finished. A job stopped on its first line has
    // no sound to keep.
    if (!combined.empty())
        add_agent_audio_history(app, render, combined, record->files, total, slug);
    return all;
}

// Builds the text by hand, so values that may need escaping have to go through append_json_string.
std::string write_agent_job_json(const AgentJob& job) {
    std::string out = "{\"id\":";
    append_json_string(out, job.id);
    out += ",\"state\":";
    append_json_string(out, job.state);
    out += ",\"done\":" + std::to_string(job.done);
    out += ",\"total\":" + std::to_string(job.total);
    out += ",\"files\":[";
    for (std::size_t i = 0; i < job.files.size(); ++i) {
        if (i) out += ',';
        write_made_json(out, job.files[i]);
    }
    out += ']';
    // Starts with a comma because id, state, done, total and files are already written. `key` goes
    // in unescaped, so it must be a plain literal.
    auto text = [&](std::string_view key, const std::optional<std::string>& v) {
        if (!v) return;
        out += ",\"";
        out += key;
        out += "\":";
        append_json_string(out, *v);
    };
    text("combined", job.combined);
    text("captions", job.captions);
    text("manifest", job.manifest);
    if (job.seconds) out += ",\"seconds\":" + format_f64(*job.seconds);
    text("error", job.error);
    // What kind of failure it was, so that a client can name the cause in its own words.
    if (job.error) text("error_kind", std::string(kind_name(job.error_kind)));
    out += '}';
    return out;
}

}  // namespace quenlo
