// The clip check: whether an audio clip carries this program's watermark and its AI-speech notice.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "apps/studio/src/app/command_services.h"

namespace quenlo {

struct ClipCheck {
    std::string name;        // the clip's file name, without its folder
    bool watermark = false;  // our mark, all 16 bits, over more than half the examined audio
    float share = 0;         // the detector's share of examined 16 kHz samples above 0.5
    bool labelled = false;   // the AI-speech notice found in the file's first or last 256 KiB
};

// The compact JSON the front end receives: {"name","watermark","share","labelled"} in this order.
std::string clip_check_json(const ClipCheck& check);

// The blocking part: fetches the detector into `models_dir` when it is missing, then checks the
// clip. The error is already display text in the interface language. Several checks may run at
// once; their detector downloads are taken one at a time.
std::expected<ClipCheck, std::string> check_clip_job(const std::filesystem::path& models_dir,
                                                     const std::filesystem::path& clip,
                                                     const Translate& translate);

// The `check_clip` command: the clip is $QUENLO_TEST_CLIP when set, else the user's choice in the
// open dialog. Answers the result's JSON, "null" when the dialog is cancelled, or an error text in
// the interface language. The job runs on a thread of its own while this call waits.
std::expected<std::string, std::string> check_clip(const std::filesystem::path& models_dir,
                                                   const OpenDialog& open_dialog,
                                                   const Translate& translate);

}  // namespace quenlo
