#include "apps/studio/src/voices/clip_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>

#include "apps/studio/src/state/i18n.h"
#include "apps/studio/src/stores/models.h"
#include "apps/studio/src/audio_files/mp4.h"
#include "voice-engine/audio.h"
#include "base/json.h"
#include "base/utf.h"
#include "platform/system/files.h"
#include "voice-engine/watermark.h"

namespace quenlo {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kDetectRate = 24'000;
constexpr std::size_t kMaxExamined = 2'880'000;  // 120 s at 24 kHz
constexpr std::size_t kNoticeWindow = 262'144;   // the exporters' metadata lies in these bytes
static_assert(kDigitalSourceType.size() == 70);

// Checks that find the detector missing fetch it one at a time, so two never share a part file.
std::mutex detector_download;

// The file name as valid UTF-8, each invalid byte replaced by U+FFFD.
std::string display_name(const fs::path& clip) {
    return replace_invalid_utf8(clip.filename().string(), Utf8Repair::EachByte);
}

// Reads up to `n` bytes at `offset`; what could be read.
std::string read_at(File& file, std::uint64_t offset, std::size_t n) {
    std::string buf(n, '\0');
    auto got = file.read_at(buf, offset);
    buf.resize(got ? *got : 0);
    return buf;
}

// Whether the notice lies wholly inside the first or the last 256 KiB of a regular file. Only those
// two ranges are read: the answer is the same as for a search of the whole file in memory, at a
// bounded cost. A file that cannot be read, or is not a regular file, is not labelled.
bool carries_notice(const fs::path& clip) {
    // The open never blocks, so that a named pipe or a device never holds the check up.
    auto file = File::open_read(clip);
    if (!file) return false;
    auto info = file->info();
    if (!info || !info->regular) return false;
    const std::uint64_t length = info->size;
    const std::size_t window =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, kNoticeWindow));
    if (read_at(*file, 0, window).find(kDigitalSourceType) != std::string::npos) return true;
    return length > window &&
           read_at(*file, length - window, window).find(kDigitalSourceType) != std::string::npos;
}

// The detector in the models folder, fetched first when it is absent or of another length.
// A failure is the display text alone, as one message.
Status ensure_detector(const fs::path& models_dir, const Translate& translate) {
    std::lock_guard lock(detector_download);
    if (model_file_ok(models_dir, DETECTOR_MODEL_FILE)) return {};
    const ModelFile files[] = {DETECTOR_MODEL_FILE};
    auto fetched = download_models(models_dir, files, {});
    if (!fetched) return i18n::page_failure(fetched.error(), translate);
    return {};
}

// The detector is built once and kept for the checks that follow: a fresh session would build
// its graph anew, and its first search would touch the runtime's arena afresh, which costs more
// than the search itself. It is rebuilt when the model file is replaced (another path, length or
// modification time); checks that share it take their model runs in turn.
class KeptDetector {
  public:
    Result<std::shared_ptr<const WatermarkDetector>> get(const fs::path& model) {
        std::error_code size_ec, time_ec;
        const auto size = fs::file_size(model, size_ec);
        const auto time = fs::last_write_time(model, time_ec);
        // A file whose identity cannot be read is loaded for this check alone.
        const bool known = !size_ec && !time_ec;
        std::lock_guard lock(mu_);
        if (known && detector_ && model == path_ && size == size_ && time == time_)
            return detector_;
        ASSIGN_OR_RETURN(auto loaded, WatermarkDetector::load(model));
        auto detector = std::make_shared<const WatermarkDetector>(std::move(loaded));
        if (!known) return detector;
        detector_ = detector;
        path_ = model;
        size_ = size;
        time_ = time;
        return detector;
    }

  private:
    std::mutex mu_;
    std::shared_ptr<const WatermarkDetector> detector_;  // guarded by mu_
    fs::path path_;                                      // guarded by mu_
    std::uintmax_t size_ = 0;                            // guarded by mu_
    fs::file_time_type time_{};                          // guarded by mu_
};

KeptDetector kept_detector;

}  // namespace

void write_clip_check_json(std::string& out, const ClipCheck& check) {
    JsonWriter w(false);
    w.begin_object()
        .member("name", check.name)
        .member("watermark", check.watermark)
        .member("share", check.share)
        .member("labelled", check.labelled)
        .member("too_short", check.too_short)
        .end_object();
    out += w.text();
}

Result<ClipCheck> check_clip_job(const fs::path& models_dir, const fs::path& clip,
                                 const Translate& translate) {
    RETURN_IF_ERROR(ensure_detector(models_dir, translate));

    auto detector = kept_detector.get(models_dir / DETECTOR_MODEL_FILE.name);
    if (!detector) return i18n::page_failure(detector.error(), translate);

    // Only as much is decoded as the examined 120 s need.
    auto decoded = decode_file_prefix(clip, kDetectRate, kMaxExamined);
    if (!decoded) {
        return i18n::page_failure(Error(decoded.error()).context("Couldn't read that file"),
                                  translate);
    }
    std::vector<float> samples;
    if (decoded->sample_rate == kDetectRate) {
        // Already at the detector's rate: the decoded samples are used as they are, not copied.
        samples = std::move(decoded->samples);
        if (samples.size() > kMaxExamined) samples.resize(kMaxExamined);
    } else {
        samples =
            resample_prefix(decoded->samples, decoded->sample_rate, kDetectRate, kMaxExamined);
    }
    decoded->samples = {};

    auto detection = (*detector)->detect(samples);
    if (!detection) return i18n::page_failure(detection.error(), translate);

    ClipCheck check;
    check.name = display_name(clip);
    check.share = detection->share;
    check.watermark =
        detection->matched_bits == kWatermarkMessage.size() && detection->share > 0.5f;
    check.labelled = carries_notice(clip);
    check.too_short = !detector_examines(samples.size());
    return check;
}

Result<std::string> check_clip(const fs::path& models_dir, const OpenDialog& open_dialog,
                               const Translate& translate) {
    auto chosen = open_dialog(FileFilter{translate("Audio"),
                                         {"m4a", "m4b", "mp3", "wav", "aac", "flac", "ogg"},
                                         translate("Choose a clip to check"),
                                         FileUse::clip});
    if (!chosen) return i18n::page_failure(chosen.error(), translate);
    if (!*chosen) return "null";
    const fs::path clip = std::move(**chosen);

    try {
        auto job = std::async(std::launch::async, [models_dir, clip, translate] {
            return check_clip_job(models_dir, clip, translate);
        });
        ASSIGN_OR_RETURN(auto result, job.get());
        return json_text(write_clip_check_json, result);
    } catch (const std::exception& e) {
        return fail(translate(e.what()));
    } catch (...) {
        return fail(translate("The clip check stopped unexpectedly."));
    }
}

}  // namespace quenlo
