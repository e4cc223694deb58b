/*
 * Lists, speaks, deletes, limits, copies and exports the entries of the history. The `_body`
 * functions at the end unpack the arguments and the environment and call the functions above them,
 * which take the state they work on as parameters. An entry with a file name has stored audio,
 * which copying and saving use; one without is spoken again by render_history_entry and then
 * encoded. Errors are put through `failure` with the translator where they arise, and an empty
 * string is the successful answer of a command with nothing to return.
 */
#include "apps/studio/src/commands/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <system_error>
#include <utility>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/audio_files/export.h"
#include "apps/studio/src/stores/file_names.h"
#include "apps/studio/src/commands/bodies.h"
#include "apps/studio/src/state/payloads.h"
#include "apps/studio/src/speaking/reading.h"
#include "apps/studio/src/speaking/synthesis.h"
#include "apps/studio/src/speaking/voice_resolution.h"
#include "base/json.h"
#include "base/utf.h"
#include "platform/system/files.h"
#include "platform/system/runtime_dir.h"
#include "voice-engine/audio.h"

namespace quenlo {
namespace fs = std::filesystem;
namespace {

// [count, bytes / 1 MiB]; the megabytes keep their fraction ("0.0").
std::string storage_pair(std::uint64_t count, std::uint64_t bytes) {
    JsonWriter w(false);
    // The cast comes before the division, or the fraction would be lost: 1572864 bytes give 1.5,
    // not 1.
    w.begin_array().value(count).value(static_cast<double>(bytes) / 1'048'576.0).end_array();
    return w.take();
}

// The entry's own voice when it is no conversation and the library knows it.
std::optional<std::string> own_voice(const AppState& state, const Entry& entry) {
    // None tells the caller to fall back: render_history_entry takes the active voice,
    // history_speak passes no voice on.
    if (entry.conversation || !state.voices.meta(entry.voice_id)) return std::nullopt;
    return entry.voice_id;
}

Mp4Tags clip_tags(std::string title, std::string artist) {
    Mp4Tags tags;
    tags.title = std::move(title);
    tags.artist = std::move(artist);
    return tags;
}

// Puts one file on the clipboard; the error holds each step's failure.
Status put_file_on_clipboard(Clipboard& clipboard, const fs::path& path) {
    // A failed open returns at once, since there is nothing to close yet.
    if (Status opened = open_clipboard(clipboard, kClipboardTries, kClipboardWait); !opened)
        return opened;
    Status s = clipboard.empty();
    // The file is set only on an emptied clipboard. A failure of either step falls through to the
    // close below, which would otherwise be skipped and leave the clipboard open.
    if (s) {
        const fs::path files[] = {path};
        s = clipboard.set_files(files);
    }
    clipboard.close();
    return s;
}

// The extension of `path` without its dot, when it is valid text; else "m4a".
std::string source_extension(const std::optional<fs::path>& source) {
    if (!source) return "m4a";
    const std::string ext = source->extension().string();
    // "clip" has no extension and "clip." has only the dot, so both give m4a, while "take.mp3"
    // gives mp3. The case of the letters is kept.
    if (ext.size() < 2 || !valid_utf8(ext)) return "m4a";
    return ext.substr(1);
}

// The saved file's path as a JSON string.
std::string path_answer(const fs::path& path) {
    std::string out;
    append_json_string(out, path.string());
    return out;
}

}  // namespace

// Without `first` the count is SIZE_MAX, in effect no limit. The clamp matters where size_t is
// narrower than 64 bits: a plain cast could turn a huge count into a small one.
std::string list_history(const History& history, std::optional<std::uint64_t> first,
                         const std::optional<std::string>& after) {
    const std::size_t count =
        first ? static_cast<std::size_t>(std::min<std::uint64_t>(*first, SIZE_MAX)) : SIZE_MAX;
    return history.newest_json(count, after);
}

// Counts as list_history does; `after` and `unless` are handed to rows_json unchanged.
std::string history_rows(const History& history, std::optional<std::uint64_t> first,
                         const std::optional<std::string>& after,
                         std::optional<std::uint64_t> unless) {
    const std::size_t count =
        first ? static_cast<std::size_t>(std::min<std::uint64_t>(*first, SIZE_MAX)) : SIZE_MAX;
    return history.rows_json(count, after, unless);
}

CommandAnswer history_speak(AppState& state, std::string_view id, const Translate& translate) {
    auto entry = state.history.get(id);
    if (!entry) return failure(entry.error(), translate);
    const std::optional<std::string> voice = own_voice(state, *entry);
    // The view passed here points into `voice`, which must therefore stay alive until speak_text
    // returns. Without an own voice the choice is left to speak_text.
    auto spoken = speak_text(state, entry->text,
                             voice ? std::optional<std::string_view>(*voice) : std::nullopt,
                             std::nullopt, translate);
    if (!spoken) return failure(spoken.error(), translate);
    return std::string();
}

CommandAnswer delete_history(const History& history, std::string_view id,
                             const Translate& translate) {
    // The folder comes from the history, never from joining `id` to a path here, so an id that
    // entry_dir refuses removes nothing.
    auto dir = history.entry_dir(id);
    if (!dir) return failure(dir.error(), translate);
    std::error_code ec;
    // remove_all answers 0 without an error for a folder that is not there.
    if (!fs::exists(fs::symlink_status(*dir, ec)))
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    else
        fs::remove_all(*dir, ec);
    // Covers both branches, the missing folder and a failed removal. symlink_status does not
    // follow links, so a link whose target is gone still counts as present and is itself removed.
    if (ec) return failure(errno_error(ec.value()), translate);
    return std::string();
}

CommandAnswer clear_history(const History& history, const Translate& translate) {
    if (auto cleared = history.clear(); !cleared) return failure(cleared.error(), translate);
    return std::string();
}

// Asks only for the plan and adds it up; nothing is removed. Two planned entries of 1048576 and
// 524288 bytes give a count of 2 and 1.5 megabytes. The limits are derived with from_keep, as in
// set_history_keep.
std::string history_keep_preview(const History& history, const HistoryKeep& keep) {
    std::uint64_t bytes = 0;
    const auto plan = history.prune_plan(HistoryLimits::from_keep(keep));
    for (const auto& p : plan) bytes += p.bytes;
    return storage_pair(plan.size(), bytes);
}

std::string history_usage(const History& history) {
    const auto [count, bytes] = history.usage();
    return storage_pair(count, bytes);
}

CommandAnswer set_history_keep(AppState& state, EventSink& events, const HistoryKeep& keep,
                               const Translate& translate) {
    HistoryLimits limits;
    {
        // The lock covers the change, the save and the reading back of the limits, and ends with
        // this block, so the settings are not held while set_limits works on the history.
        auto settings = state.settings.lock();
        settings->set_history_keep(keep);
        // A failed save returns before set_limits, so no entry is removed under a limit that was
        // not stored.
        if (auto saved = Settings::save(state.data_dir, *settings); !saved)
            return failure(saved.error(), translate);
        limits = HistoryLimits::from_keep(settings->history_keep());
    }
    const std::uint64_t removed = state.history.set_limits(limits);
    // The event goes out only when entries were removed. The answer is the count as a JSON number,
    // "0" included.
    if (removed > 0) events.emit(event::kHistoryChanged, "null");
    return fmt::format("{}", removed);
}

Result<fs::path> clip_folder() {
    auto run = platform::runtime_dir();
    if (!run) return std::unexpected(std::move(run.error()));
    fs::path dir = *run / "Tallowby";
    // The folder must exist before its path is handed out, because the clip is written straight
    // into it. Errors leave here unworded; copy_history_clip puts them through `failure`.
    if (auto made = platform::ensure_private_dir(dir); !made)
        return std::unexpected(std::move(made.error()));
    return dir;
}

// Its errors have already been through `failure`, so callers pass them on as they are instead of
// wrapping them a second time.
Result<fs::path> stored_audio_file(AppState& state, std::string_view id,
                                   const Translate& translate) {
    auto path = state.history.audio_path(id);
    if (!path) return failure(path.error(), translate);
    // A player or a clipboard would only say that it cannot use the file: a missing file is told
    // as read_file tells it, a folder in its place as not a file.
    auto info = file_info(*path);
    if (!info) return failure(info.error(), translate);
    if (!info->regular) return failure(not_regular_file_error(), translate);
    return std::move(*path);
}

// For an entry with stored audio the answer is the path of that very file, with no copy made.
// Otherwise the text is spoken, encoded as M4A and written to the clip folder, so this can take as
// long as the synthesis does.
Result<fs::path> copy_history_clip(AppState& state, std::string_view id,
                                   const Translate& translate) {
    auto entry = state.history.get(id);
    if (!entry) return failure(entry.error(), translate);
    if (!entry->file_name.empty()) return stored_audio_file(state, id, translate);
    auto samples = render_history_entry(state, *entry, translate);
    if (!samples) return std::unexpected(std::move(samples.error()));
    // Serves as both the file's name and its title tag. Entries whose text gives the same name
    // share one file, and the later clip replaces the earlier.
    const std::string base = export_file_name(entry->text);
    auto dir = clip_folder();
    if (!dir) return failure(dir.error(), translate);
    auto bytes = export_m4a(*samples, clip_tags(base, entry->voice_name));
    if (!bytes) return failure(bytes.error(), translate);
    // Written through a temporary name and a rename, so a link of that name is replaced, never
    // followed.
    const fs::path file = *dir / fmt::format("{}.m4a", base);
    if (auto written = write_atomic(file, *bytes); !written)
        return failure(written.error(), translate);
    return file;
}

Result<std::vector<float>> render_history_entry(AppState& state, const Entry& entry,
                                                const Translate& translate) {
    std::string id;
    // The entry's own voice comes first. A conversation, or a voice the library no longer knows,
    // is spoken with the voice active now, so the result may sound different from the first
    // reading.
    if (auto own = own_voice(state, entry)) {
        id = std::move(*own);
    } else {
        auto active = active_voice_id(state, translate);
        if (!active) return failure(active.error(), translate);
        id = std::move(*active);
    }
    auto voice = voice_for_id(state, id, translate);
    if (!voice) return std::unexpected(std::move(voice.error()));
    // synthesize_text wants a stop flag and a progress callback. This flag is never set and the
    // callback does nothing, so nothing here can interrupt the speech or follow it.
    const std::atomic<bool> never(false);
    auto made = synthesize_text(
        state, entry.text, *voice, entry.conversation, never,
        [](std::uint64_t, std::uint64_t, float) {}, translate);
    if (!made) return failure(made.error(), translate);
    // Two layers are unpacked: the outer result holds an error, the inner optional is empty when
    // the synthesis ended without samples. The second case must be caught before the double
    // dereference below.
    if (!*made) return fail(translate("Stopped."));
    return std::move(**made);
}

// Loads the whole file into memory and returns its raw content as the answer, whereas
// history_audio_file returns only the path.
CommandAnswer history_audio(AppState& state, std::string_view id, const Translate& translate) {
    auto path = state.history.audio_path(id);
    if (!path) return failure(path.error(), translate);
    auto bytes = read_file(*path);
    if (!bytes) return failure(bytes.error(), translate);
    return std::move(*bytes);
}

CommandAnswer history_audio_file(AppState& state, const std::function<void(const fs::path&)>& allow,
                                 std::string_view id, const Translate& translate) {
    auto path = stored_audio_file(state, id, translate);
    if (!path) return std::unexpected(std::move(path.error()));
    // Allowed before the path is returned, so the page cannot ask for the file before it may be
    // streamed. An empty function is skipped, as calling it would throw.
    if (allow) allow(*path);
    return json_string(path->string());
}

CommandAnswer copy_history(AppState& state, Clipboard* clipboard, std::string_view id,
                           const Translate& translate) {
    auto clip = copy_history_clip(state, id, translate);
    if (!clip) return std::unexpected(std::move(clip.error()));
    // A missing clipboard is noticed only here, after the clip has been found or made, and is
    // reported in the same form as a failed copy.
    Status copied = clipboard ? put_file_on_clipboard(*clipboard, *clip)
                              : Status(fail("the clipboard is not set up"));
    if (!copied) return fail(fmt::format("Couldn't copy: {}", copied.error().chain()));
    return std::string();
}

// The entry and the format are checked before the dialog opens, so the user is not asked for a
// name in vain. After that there are three ways: speak and encode an entry without audio, copy a
// stored file as it is, or decode it and write a WAV.
CommandAnswer save_history(AppState& state, const SaveDialog& save_dialog, std::string_view id,
                           std::string_view format, const Translate& translate) {
    auto entry = state.history.get(id);
    if (!entry) return failure(entry.error(), translate);
    std::optional<fs::path> source;
    if (!entry->file_name.empty()) {
        auto path = state.history.audio_path(id);
        if (!path) return failure(path.error(), translate);
        source = std::move(*path);
    }
    const std::string source_ext = source_extension(source);
    // Only "wav" changes the outcome. The other three keep the stored file's extension, so "mp3"
    // asked of a stored M4A file still saves an M4A.
    if (format != "m4a" && format != "mp3" && format != "wav" && format != "audio")
        return fail(fmt::format("Unknown format {}", format));
    const bool wav = format == "wav";
    const std::string ext = wav ? "wav" : source_ext;
    const std::string label = wav ? "WAV audio" : ext == "mp3" ? "MP3 audio" : "M4A audio";
    // Only the last dot splits the name: "talk.v2.mp3" gives "talk.v2". A name without a dot, the
    // empty one included, is replaced by one made from the text.
    const auto dot = entry->file_name.rfind('.');
    const std::string base =
        dot == std::string::npos ? export_file_name(entry->text) : entry->file_name.substr(0, dot);

    if (!save_dialog) return fail(translate("dialogs not set up"));
    auto chosen = save_dialog(FileFilter{label, {ext}, translate("Save the audio file")},
                              fmt::format("{}.{}", base, ext));
    if (!chosen) return failure(chosen.error(), translate);
    // A cancelled dialog is a success with nothing to tell, unlike a saved file, whose path is
    // returned.
    if (!*chosen) return std::string();
    const fs::path target = **chosen;
    // The user's file leads, the cause follows in the user's words.
    const auto could_not_save = [&](Error reason) {
        return failure(std::move(reason).context(fmt::format("Couldn't save {}", target.string())),
                       translate);
    };

    std::string bytes;
    if (!source) {
        auto samples = render_history_entry(state, *entry, translate);
        if (!samples) return std::unexpected(std::move(samples.error()));
        // Without a source the extension is either wav or the default m4a, so these two encoders
        // cover every case.
        auto encoded = ext == "wav" ? export_wav(*samples, 24000)
                                    : export_m4a(*samples, clip_tags(base, entry->voice_name));
        if (!encoded) return failure(encoded.error(), translate);
        bytes = std::move(*encoded);
    } else if (source_ext == ext) {
        // When the target does not exist yet, `equivalent` answers false and sets `ec`, which is
        // left unread: the copy below is then the right step.
        std::error_code ec;
        // Saving onto the stored file itself: it already is the target.
        if (fs::equivalent(*source, target, ec)) return path_answer(target);
        // Copied beside the target and renamed over it once whole: a failed copy leaves the
        // file it was to replace as it was.
        if (auto copied = copy_file_replacing(*source, target); !copied)
            return could_not_save(std::move(copied.error()));
        return path_answer(target);
    } else {
        // A WAV written over the stored file would take the entry's audio with it.
        std::error_code ec;
        if (fs::equivalent(*source, target, ec))
            return could_not_save(Error("That is this history item's own audio file."));
        // Reached only when a WAV is asked of a file with another extension, so the sound has to
        // be decoded first.
        auto decoded = decode_file(*source);
        if (!decoded) return failure(decoded.error(), translate);
        // Uses the rate the file was decoded with; a fixed one would change speed and pitch
        // whenever the two differ.
        auto encoded = export_wav(decoded->samples, decoded->sample_rate);
        if (!encoded) return failure(encoded.error(), translate);
        bytes = std::move(*encoded);
    }
    // Shared by the spoken and the decoded audio. `bytes` is complete by now, so a failed
    // synthesis, decoding or encoding has not touched the target.
    if (auto written = replace_file(target, bytes); !written)
        return could_not_save(std::move(written.error()));
    return path_answer(target);
}

// In this and the bodies below, the numbers are positions in the command's table row; reordering
// the row's arguments means changing them here too.
CommandAnswer list_history_body(const CommandEnv& env, CommandArgs& args) {
    return list_history(env.app.state.history, optional_whole_arg(args, 0),
                        optional_text_arg(args, 1));
}
CommandAnswer history_rows_body(const CommandEnv& env, CommandArgs& args) {
    return history_rows(env.app.state.history, optional_whole_arg(args, 0),
                        optional_text_arg(args, 1), optional_whole_arg(args, 2));
}
CommandAnswer history_speak_body(const CommandEnv& env, CommandArgs& args) {
    return history_speak(env.app.state, text_arg(args, 0), env.app.translate);
}
CommandAnswer delete_history_body(const CommandEnv& env, CommandArgs& args) {
    return delete_history(env.app.state.history, text_arg(args, 0), env.app.translate);
}
CommandAnswer clear_history_body(const CommandEnv& env, CommandArgs&) {
    return clear_history(env.app.state.history, env.app.translate);
}
CommandAnswer history_keep_preview_body(const CommandEnv& env, CommandArgs& args) {
    // std::get throws if the row gives this argument another kind; run_handler catches that and
    // answers with a failure.
    return history_keep_preview(env.app.state.history, std::get<HistoryKeep>(args[0]));
}
CommandAnswer history_usage_body(const CommandEnv& env, CommandArgs&) {
    return history_usage(env.app.state.history);
}
CommandAnswer set_history_keep_body(const CommandEnv& env, CommandArgs& args) {
    return set_history_keep(env.app.state, env.app.events, std::get<HistoryKeep>(args[0]),
                            env.app.translate);
}
// The three below are task commands: they run on a thread of the command pool, where the speech
// of an entry without audio may take its time.
CommandAnswer history_audio_body(const CommandEnv& env, CommandArgs& args) {
    return history_audio(env.app.state, text_arg(args, 0), env.app.translate);
}
CommandAnswer history_audio_file_body(const CommandEnv& env, CommandArgs& args) {
    return history_audio_file(env.app.state, env.allow_asset, text_arg(args, 0), env.app.translate);
}
CommandAnswer copy_history_body(const CommandEnv& env, CommandArgs& args) {
    // Lends a plain pointer, null when there is no clipboard; the shared pointer in `env` keeps
    // the object alive during the call.
    return copy_history(env.app.state, env.clipboard.get(), text_arg(args, 0), env.app.translate);
}
CommandAnswer save_history_body(const CommandEnv& env, CommandArgs& args) {
    // Argument 0 is the entry's id and 1 the format. Both are texts, so swapping them would still
    // compile.
    return save_history(env.app.state, env.save_dialog, text_arg(args, 0), text_arg(args, 1),
                        env.app.translate);
}

}  // namespace quenlo
