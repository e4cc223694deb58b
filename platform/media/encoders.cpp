/*
 * Encodes 16-bit PCM to AAC or MP3 through libavcodec, reached through the function table that
 * load_ffmpeg fills. open_encoder_transform loads that table, finds a codec and wraps it in a
 * transform that has no codec context yet. The calls then follow in order: output type, input type
 * (which opens the codec), begin_streaming, process_input and process_output in turn, and
 * end_of_stream before the last pulls. Input is only queued; the pulling side cuts the queue into
 * codec frames and runs the encoder, so encoding errors surface in process_output.
 */
#include "platform/media/encoders.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "platform/media/ffmpeg.h"

namespace quenlo::media {
namespace {

// The number stays beside the text, so codes that share a generic text can still be told apart.
Error av_error(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    ffmpeg().av_strerror(code, text, sizeof text);
    return Error(fmt::format("{} ({})", text, code));
}

std::string_view subtype_name(AudioSubtype s) {
    switch (s) {
        case AudioSubtype::Pcm:
            return "PCM";
        case AudioSubtype::Aac:
            return "AAC";
        case AudioSubtype::Mp3:
            return "MP3";
    }
    return "?";
}

// Bit rates in kbit/s that MPEG-1 (32 to 48 kHz) and MPEG-2 (16 to 24 kHz) layer III allow.
constexpr std::array<std::uint32_t, 14> kMpeg1Rates = {32,  40,  48,  56,  64,  80,  96,
                                                       112, 128, 160, 192, 224, 256, 320};
constexpr std::array<std::uint32_t, 14> kMpeg2Rates = {8,  16, 24, 32,  40,  48,  56,
                                                       64, 80, 96, 112, 128, 144, 160};
// Average byte rates per channel offered for AAC, as a system AAC encoder offers them.
constexpr std::array<std::uint32_t, 4> kAacByteRates = {12000, 16000, 20000, 24000};
constexpr int kLameQuality = 7;

// Rates from 32000 Hz up take the MPEG-1 table. 128 kbit/s becomes 128 * 1000 / 8 = 16000 bytes
// per second; the division leaves no remainder for any entry, so byte_rate_supported can compare
// for equality.
std::vector<std::uint32_t> mp3_byte_rates(std::uint32_t sample_rate) {
    std::vector<std::uint32_t> out;
    const auto& kbits = sample_rate >= 32000 ? kMpeg1Rates : kMpeg2Rates;
    for (auto k : kbits) out.push_back(k * 1000 / 8);
    return out;
}

// libavcodec encoders behind the transform interface. PCM is queued as 16-bit values and handed
// to the codec in frames of its own size whenever it asks for input.
class LibavTransform final : public EncoderTransform {
  public:
    LibavTransform(AudioSubtype subtype, const AVCodec* codec) : subtype_(subtype), codec_(codec) {
        // Runs in the body because make_offered reads subtype_ and codec_, which the initializer
        // list has set by then.
        offered_ = make_offered();
    }

    // FFmpeg's free functions accept a pointer that is still null, so a transform dropped before
    // its types were set needs no special case.
    ~LibavTransform() override {
        ffmpeg().av_packet_free(&packet_);
        ffmpeg().av_frame_free(&frame_);
        ffmpeg().avcodec_free_context(&ctx_);
    }

    // Only checks and stores; the codec is opened by set_input_type. A refused type leaves the one
    // accepted before in place.
    Status set_output_type(const AudioType& t) override {
        if (t.subtype != subtype_)
            return fail(fmt::format("the {} encoder does not give {}", subtype_name(subtype_),
                                    subtype_name(t.subtype)));
        if (!rate_supported(t.samples_per_second))
            return fail(fmt::format("the {} encoder does not take {} Hz", codec_->name,
                                    t.samples_per_second));
        if (t.channels < 1 || t.channels > 2)
            return fail(
                fmt::format("the {} encoder does not take {} channels", codec_->name, t.channels));
        if (!byte_rate_supported(t)) {
            return fail(fmt::format("the {} encoder does not give {} bytes per second",
                                    codec_->name, t.avg_bytes_per_second));
        }
        // process_output passes the codec's packets on as they come and adds no ADTS headers, so a
        // type that expects them is refused.
        if (subtype_ == AudioSubtype::Aac && !t.raw_aac)
            return fail("the AAC encoder gives raw access units only");
        output_ = t;
        return {};
    }

    std::optional<OfferedType> output_available_type(std::uint32_t index) override {
        if (index >= offered_.size()) return std::nullopt;
        const AudioType& t = offered_[index];
        return OfferedType{t.samples_per_second, t.channels, t.avg_bytes_per_second};
    }

    Status set_offered_output_type(std::uint32_t index) override {
        if (index >= offered_.size()) return fail("no such output type");
        return set_output_type(offered_[index]);
    }

    Status set_input_type(const AudioType& t) override {
        if (!output_) return fail("the output type is not set");
        if (t.subtype != AudioSubtype::Pcm || t.bits_per_sample != 16)
            return fail("the encoder takes 16-bit PCM only");
        if (t.samples_per_second != output_->samples_per_second || t.channels != output_->channels)
            return fail("the input's rate and channels differ from the output's");
        // Two bytes for each channel's sample: 2 for mono, 4 for stereo. Zero passes as not
        // stated.
        if (t.block_alignment != 0 && t.block_alignment != 2 * t.channels)
            return fail(fmt::format("block alignment {} does not fit", t.block_alignment));
        return open_codec();
    }

    Status begin_streaming() override {
        // The context is created by set_input_type, so this refuses a transform that has not got
        // that far.
        if (!ctx_) return fail("the encoder's types are not set");
        streaming_ = true;
        return {};
    }

    // The time and duration go unused: send_frame derives timestamps from the count of samples
    // sent, and the output carries none.
    Status process_input(std::span<const std::uint8_t> pcm, std::int64_t, std::int64_t) override {
        if (!streaming_ || ending_) return fail("the encoder is not taking input");
        // Stereo needs a multiple of 4 bytes. A partial frame would shift the channels of
        // everything queued after it.
        if (pcm.size() % (2 * channels_) != 0) return fail("the buffer is not whole PCM frames");
        // Compact the queue once the consumed head outweighs what is left.
        if (head_ > 0 && head_ >= pending_.size() - head_) {
            // With 3000 values queued, a head of 1000 leaves the queue alone, while 1500 moves the
            // other 1500 to the front. The values moved never outnumber those consumed, so the
            // copying stays in proportion to the input.
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        const std::size_t values = pcm.size() / 2;
        const std::size_t at = pending_.size();
        pending_.resize(at + values);
        for (std::size_t i = 0; i < values; ++i) {
            // Joins little-endian bytes whatever the host's byte order or the buffer's alignment:
            // 0x34, 0x12 gives 0x1234, and 0xFF, 0xFF gives -1.
            pending_[at + i] = static_cast<std::int16_t>(
                static_cast<std::uint16_t>(pcm[2 * i]) |
                static_cast<std::uint16_t>(static_cast<std::uint16_t>(pcm[2 * i + 1]) << 8));
        }
        return {};
    }

    // Asks the codec for a packet first and feeds it only when it answers EAGAIN, one frame per
    // turn. Each further turn has either shortened the queue or sent the single flush, so the loop
    // ends.
    Result<TransformOutput> process_output() override {
        if (!streaming_) return fail("the encoder is not streaming");
        for (;;) {
            int rc = ffmpeg().avcodec_receive_packet(ctx_, packet_);
            if (rc == 0) {
                TransformOutput out{
                    OutputStatus::Sample,
                    std::vector<std::uint8_t>(packet_->data, packet_->data + packet_->size)};
                ffmpeg().av_packet_unref(packet_);
                return out;
            }
            // The codec is fully drained; the default status is NeedMoreInput, which after
            // end_of_stream means nothing more will come.
            if (rc == AVERROR_EOF) return TransformOutput{};
            if (rc != AVERROR(EAGAIN)) return std::unexpected(av_error(rc));

            const std::size_t held = (pending_.size() - head_) / channels_;
            // With a frame size of 1024 and 2500 frames held, two full frames go out and 452 wait
            // for more input; once the stream is ending, they go as the last, short frame.
            if (held >= frame_size_ || (ending_ && held > 0)) {
                RETURN_IF_ERROR(send_frame(std::min(held, frame_size_)));
                continue;
            }
            // Reached only with the queue empty, since a null frame puts the codec into draining,
            // after which it takes no more frames. flushed_ keeps it from being sent twice.
            if (ending_ && !flushed_) {
                flushed_ = true;
                rc = ffmpeg().avcodec_send_frame(ctx_, nullptr);
                if (rc < 0 && rc != AVERROR_EOF) return std::unexpected(av_error(rc));
                continue;
            }
            return TransformOutput{};
        }
    }

    // Encodes nothing itself: the flag stops process_input and lets later process_output calls
    // send the short tail and flush.
    Status end_of_stream() override {
        if (!streaming_) return fail("the encoder is not streaming");
        ending_ = true;
        return {};
    }

  private:
    // Lists every combination, by rate, then channels, then byte rate; the position in this list
    // is the index callers use.
    std::vector<AudioType> make_offered() const {
        std::vector<std::uint32_t> rates;
        if (codec_->supported_samplerates) {
            for (const int* r = codec_->supported_samplerates; *r; ++r) rates.push_back(*r);
        } else {
            rates = {48000, 44100};
        }
        std::vector<AudioType> out;
        for (auto rate : rates) {
            for (std::uint32_t ch : {1u, 2u}) {
                std::vector<std::uint32_t> bytes;
                if (subtype_ == AudioSubtype::Aac) {
                    bytes.assign(kAacByteRates.begin(), kAacByteRates.end());
                } else {
                    bytes = mp3_byte_rates(rate);
                }
                for (auto b : bytes) {
                    AudioType t;
                    t.subtype = subtype_;
                    t.samples_per_second = rate;
                    t.channels = ch;
                    // AAC rates are per channel, so 16000 for stereo becomes 32000; the MP3 tables
                    // already give the rate of the whole stream.
                    t.avg_bytes_per_second = subtype_ == AudioSubtype::Aac ? b * ch : b;
                    t.raw_aac = subtype_ == AudioSubtype::Aac;
                    out.push_back(t);
                }
            }
        }
        return out;
    }

    // The codec's list ends with a zero. A codec without a list is held to 8000 to 96000 Hz.
    bool rate_supported(std::uint32_t rate) const {
        if (!codec_->supported_samplerates) return rate >= 8000 && rate <= 96000;
        for (const int* r = codec_->supported_samplerates; *r; ++r)
            if (static_cast<std::uint32_t>(*r) == rate) return true;
        return false;
    }

    bool byte_rate_supported(const AudioType& t) const {
        // Widened to 64 bits so that a huge byte rate cannot wrap into the allowed range. For AAC
        // that range is 1000 to 40000 bytes per second in mono and up to 80000 in stereo.
        const std::uint64_t bits = std::uint64_t{t.avg_bytes_per_second} * 8;
        if (subtype_ == AudioSubtype::Aac) return bits >= 8000 && bits <= 320000ull * t.channels;
        const auto allowed = mp3_byte_rates(t.samples_per_second);
        return std::find(allowed.begin(), allowed.end(), t.avg_bytes_per_second) != allowed.end();
    }

    // The outer loop follows our preference, not the codec's order, so 16-bit formats, which need
    // no conversion, win over float and 32-bit ones.
    AVSampleFormat pick_format() const {
        const AVSampleFormat* fmts = codec_->sample_fmts;
        if (!fmts) return AV_SAMPLE_FMT_S16;
        for (AVSampleFormat want : {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_FLTP,
                                    AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S32P, AV_SAMPLE_FMT_S32}) {
            for (const AVSampleFormat* f = fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
                if (*f == want) return want;
        }
        return AV_SAMPLE_FMT_NONE;
    }

    Status open_codec() {
        // Drops the context of an earlier call, so setting the input type again does not leak it.
        ffmpeg().avcodec_free_context(&ctx_);
        ctx_ = ffmpeg().avcodec_alloc_context3(codec_);
        if (!ctx_) return std::unexpected(av_error(AVERROR(ENOMEM)));
        format_ = pick_format();
        if (format_ == AV_SAMPLE_FMT_NONE) return fail("the encoder takes no PCM format we give");
        channels_ = output_->channels;
        ctx_->sample_fmt = format_;
        ctx_->sample_rate = static_cast<int>(output_->samples_per_second);
        ffmpeg().av_channel_layout_default(&ctx_->ch_layout, static_cast<int>(channels_));
        ctx_->bit_rate = static_cast<std::int64_t>(output_->avg_bytes_per_second) * 8;
        // One tick per sample, the unit in which samples_sent_ counts the timestamps.
        ctx_->time_base = AVRational{1, ctx_->sample_rate};
        if (subtype_ == AudioSubtype::Aac) ctx_->profile = FF_PROFILE_AAC_LOW;
        // LAME's default search (quality 3) takes about twice as long as quality 7, its fast
        // mode, which at this bit rate for mono speech is no audible loss; the encoding is most
        // of what an MP3 answer adds to the time of the speech itself.
        if (subtype_ == AudioSubtype::Mp3 && std::string_view(codec_->name) == "libmp3lame")
            ctx_->compression_level = kLameQuality;
        int rc = ffmpeg().avcodec_open2(ctx_, codec_, nullptr);
        if (rc < 0) {
            // Leaves ctx_ null, so begin_streaming refuses after a failed open.
            ffmpeg().avcodec_free_context(&ctx_);
            return std::unexpected(av_error(rc));
        }
        // A codec that reports 0 sets no fixed frame size; the queue is then cut into pieces of
        // 1024.
        frame_size_ = ctx_->frame_size > 0 ? static_cast<std::size_t>(ctx_->frame_size) : 1024;
        small_last_ = (codec_->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0 ||
                      (codec_->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0;
        if (!frame_) frame_ = ffmpeg().av_frame_alloc();
        if (!packet_) packet_ = ffmpeg().av_packet_alloc();
        if (!frame_ || !packet_) return std::unexpected(av_error(AVERROR(ENOMEM)));
        return {};
    }

    // Hands `frames` queued PCM frames to the codec as one frame, padded with silence to the
    // codec's frame size when it cannot take a short last frame.
    Status send_frame(std::size_t frames) {
        // With 452 frames left and a frame size of 1024, a codec that needs full frames gets 572
        // frames of silence at the end.
        const std::size_t nb = small_last_ ? frames : frame_size_;
        // The codec may still hold a reference to the last buffer, so each frame gets a new one.
        // Unreferencing also resets the fields, and av_frame_get_buffer needs format, sample count
        // and layout to size the buffer, hence the order.
        ffmpeg().av_frame_unref(frame_);
        frame_->nb_samples = static_cast<int>(nb);
        frame_->format = format_;
        frame_->sample_rate = ctx_->sample_rate;
        int rc = ffmpeg().av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout);
        if (rc < 0) return std::unexpected(av_error(rc));
        rc = ffmpeg().av_frame_get_buffer(frame_, 0);
        if (rc < 0) return std::unexpected(av_error(rc));

        const std::int16_t* src = pending_.data() + head_;
        const bool planar = ffmpeg().av_sample_fmt_is_planar(format_) != 0;
        for (std::size_t i = 0; i < nb; ++i) {
            for (std::size_t c = 0; c < channels_; ++c) {
                const std::int16_t v = i < frames ? src[i * channels_ + c] : 0;
                // In stereo, channel 1 of frame 5 is at index 5 of plane 1 when planar, and at
                // index 5 * 2 + 1 = 11 of plane 0 when interleaved.
                const std::size_t plane = planar ? c : 0;
                const std::size_t at = planar ? i : i * channels_ + c;
                std::uint8_t* base = frame_->extended_data[plane];
                switch (format_) {
                    case AV_SAMPLE_FMT_S16:
                    case AV_SAMPLE_FMT_S16P:
                        reinterpret_cast<std::int16_t*>(base)[at] = v;
                        break;
                    case AV_SAMPLE_FMT_FLT:
                    case AV_SAMPLE_FMT_FLTP:
                        // Maps -32768 to exactly -1.0 and 32767 to just under 1.0.
                        reinterpret_cast<float*>(base)[at] = static_cast<float>(v) / 32768.0f;
                        break;
                    default:
                        // Moves the value to the upper 16 bits; even -32768 * 65536 = -2147483648
                        // still fits.
                        reinterpret_cast<std::int32_t*>(base)[at] = std::int32_t{v} * 65536;
                        break;
                }
            }
        }
        // The queue advances by real frames only, while the timestamp below also counts the
        // padding.
        head_ += frames * channels_;
        frame_->pts = samples_sent_;
        samples_sent_ += static_cast<std::int64_t>(nb);
        rc = ffmpeg().avcodec_send_frame(ctx_, frame_);
        if (rc < 0) return std::unexpected(av_error(rc));
        return {};
    }

    AudioSubtype subtype_;
    // Libavcodec's own static description of the codec, so the destructor does not free it.
    const AVCodec* codec_;
    std::vector<AudioType> offered_;
    std::optional<AudioType> output_;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVSampleFormat format_ = AV_SAMPLE_FMT_NONE;
    std::size_t channels_ = 1;
    std::size_t frame_size_ = 1024;
    bool small_last_ = false;
    bool streaming_ = false;
    bool ending_ = false;
    bool flushed_ = false;
    std::vector<std::int16_t> pending_;  // interleaved 16-bit values not yet handed over
    std::size_t head_ = 0;               // values of `pending_` already handed over
    std::int64_t samples_sent_ = 0;
};

// LAME is preferred by name, then whatever MP3 encoder the library has. Pcm gives null, which the
// caller reports as kEncodersMissing.
const AVCodec* find_encoder(AudioSubtype subtype) {
    if (subtype == AudioSubtype::Aac) return ffmpeg().avcodec_find_encoder_by_name("aac");
    if (subtype == AudioSubtype::Mp3) {
        if (const AVCodec* lame = ffmpeg().avcodec_find_encoder_by_name("libmp3lame")) return lame;
        return ffmpeg().avcodec_find_encoder(AV_CODEC_ID_MP3);
    }
    return nullptr;
}

}  // namespace

// Loading must come first, because ffmpeg() aborts the process when no load has succeeded.
Result<std::unique_ptr<EncoderTransform>> open_encoder_transform(AudioSubtype subtype) {
    // Without FFmpeg's libraries there is no encoder, as without the encoder in them.
    if (!load_ffmpeg()) return fail(std::string(kEncodersMissing));
    // The encoders report their statistics at the information level on standard error; our
    // failures travel as values, so only the library's own errors are let through.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        // The level is shared by the whole process, so it is only ever lowered; a quieter setting
        // stays.
        if (ffmpeg().av_log_get_level() > AV_LOG_ERROR) ffmpeg().av_log_set_level(AV_LOG_ERROR);
    });
    const AVCodec* codec = find_encoder(subtype);
    if (!codec) return fail(std::string(kEncodersMissing));
    return std::make_unique<LibavTransform>(subtype, codec);
}

}  // namespace quenlo::media
