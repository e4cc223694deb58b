// The audiobook commands: the job lifecycle, the list, reveal and tracks, and the folder
// audiobooks are written to, its choice and its label.
#include <fmt/format.h>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/audio_files/audiobook.h"
#include "apps/studio/src/commands/bodies.h"
#include "apps/studio/src/state/i18n.h"
#include "base/utf.h"

namespace quenlo {
namespace {

// The error with its causes and kind, translated.
std::unexpected<Error> chain_error(const CommandEnv& env, const Error& e) {
    return i18n::page_failure(e, env.app.translate);
}

// Shared by start, pause and resume: a job becomes its JSON, a failure goes through chain_error so
// it reads the same from all three.
template <class T>
CommandAnswer job_answer(const CommandEnv& env, const Result<T>& job) {
    if (!job) return chain_error(env, job.error());
    return write_job_json(*job);
}

}  // namespace

CommandAnswer audiobook_start_body(const CommandEnv& env, CommandArgs& args) {
    AppState& state = env.app.state;
    // Read before the settings are locked further down.
    const std::string folder = audiobook_folder(state);
    const std::string& format = text_arg(args, 2);
    {
        // The lock lasts only for this block, so the settings are free again before start_job
        // runs. The result of the save is dropped: a format that could not be stored doesn't keep
        // the job from starting.
        auto settings = state.settings.lock();
        settings->audiobook_format = StoredAudiobookFormat::from_word(format);
        (void)Settings::save(state.data_dir, *settings);
    }
    // The same word serves twice: from_word makes the stored choice of it, audiobook_format_named
    // the value for this job.
    return job_answer(env, start_job(env.app, text_arg(args, 0), text_arg(args, 1),
                                     audiobook_format_named(format), folder));
}

CommandAnswer audiobook_pause_body(const CommandEnv& env, CommandArgs& args) {
    return job_answer(env, pause_job(env.app, text_arg(args, 0)));
}

CommandAnswer audiobook_resume_body(const CommandEnv& env, CommandArgs& args) {
    return job_answer(env, resume_job(env.app, text_arg(args, 0)));
}

CommandAnswer audiobook_delete_body(const CommandEnv& env, CommandArgs& args) {
    if (auto s = delete_job(env.app, text_arg(args, 0)); !s) return chain_error(env, s.error());
    return "null";
}

CommandAnswer audiobook_choose_folder_body(const CommandEnv& env, CommandArgs&) {
    AppState& state = env.app.state;
    const std::filesystem::path current = audiobook_folder(state);
    // With an error code create_directories doesn't throw, and the code is not looked at: the
    // picker is asked even if the folder could not be made.
    std::error_code ec;
    std::filesystem::create_directories(current, ec);
    // Without a picker nothing is chosen and the answer is the folder in use.
    if (env.pick_folder) {
        // Two layers: a failed picker is an error, while an empty optional means no folder was
        // picked and leaves the settings alone.
        auto picked = env.pick_folder(current);
        if (!picked) return failure(picked.error(), env.app.translate);
        // The path is kept as text in the settings, so invalid UTF-8 is refused before anything
        // changes; the message shows the name with its bad bytes replaced.
        if (*picked && !valid_utf8((*picked)->string()))
            return fail(env.app.translate(
                fmt::format("The folder {} can't hold audiobooks: its name is not valid UTF-8.",
                            replace_invalid_utf8((*picked)->string()))));
        if (*picked) {
            auto settings = state.settings.lock();
            settings->audiobook_dir = (*picked)->string();
            // If the save fails the page gets the error, yet the new folder stays in the in-memory
            // settings.
            if (auto s = Settings::save(state.data_dir, *settings); !s)
                return failure(s.error(), env.app.translate);
        }
    }
    // Asked anew once the lock is gone, so the answer is the folder now in force, picked or not.
    JsonWriter w(false);
    w.value(audiobook_folder(state));
    return w.take();
}

CommandAnswer audiobook_list_body(const CommandEnv& env, CommandArgs&) {
    // No job store counts as an empty list, not as an error.
    if (!env.app.audiobooks) return "[]";
    auto items = audiobook_list_items(*env.app.audiobooks, env.app.audiobooks->list_jobs());
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ",";
        out += write_job_json(items[i]);
    }
    return out + "]";
}

CommandAnswer audiobook_reveal_body(const CommandEnv& env, CommandArgs& args) {
    if (auto s = reveal_audiobook(env.app, text_arg(args, 0)); !s)
        return chain_error(env, s.error());
    return "null";
}

CommandAnswer audiobook_tracks_body(const CommandEnv& env, CommandArgs& args) {
    auto tracks = job_tracks(env.app, text_arg(args, 0));
    if (!tracks) return chain_error(env, tracks.error());
    return write_tracks_json(*tracks);
}

CommandAnswer audiobook_folder_label_body(const CommandEnv& env, CommandArgs&) {
    return json_string(folder_label(audiobook_folder(env.app.state)));
}

}  // namespace quenlo
