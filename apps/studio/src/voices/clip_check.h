// The clip check: whether an audio clip carries this program's watermark and its AI-speech notice.
#pragma once

#include <filesystem>
#include <string>

#include "apps/studio/src/state/command_services.h"
#include "apps/studio/src/state/payloads.h"
#include "base/error.h"

namespace quenlo {

// The compact JSON the front end receives: {"name","watermark","share","labelled","too_short"}
// in this order, a share that is not finite as null.
void write_clip_check_json(std::string& out, const ClipCheck& check);

// The blocking part: fetches the detector into `models_dir` when it is missing, then checks the
// clip. The error's one message is already display text in the interface language. Several
// checks may run at once; their detector downloads are taken one at a time.
Result<ClipCheck> check_clip_job(const std::filesystem::path& models_dir,
                                 const std::filesystem::path& clip, const Translate& translate);

// The `check_clip` command: the clip is the one the open dialog gives for `FileUse::clip`.
// Answers the result's JSON (write_clip_check_json), "null" when the dialog is cancelled, or an
// error whose one message is in the interface language. The job runs on a thread of its own while
// this call waits.
Result<std::string> check_clip(const std::filesystem::path& models_dir,
                               const OpenDialog& open_dialog, const Translate& translate);

}  // namespace quenlo
