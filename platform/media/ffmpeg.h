// FFmpeg's functions that the decoder and the encoders call, loaded from its libraries at the
// first decode or encode rather than linked: a program that links the media code and never uses
// it (most runs of the desktop program) maps none of those libraries, which with what they link
// are some 45 files and 9 MB in memory.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

#include "base/error.h"

namespace quenlo::media {

// Each function of FFmpeg used here, by its own name.
#define QUENLO_FFMPEG_FUNCTIONS(F)   \
    F(av_channel_layout_copy)        \
    F(av_channel_layout_default)     \
    F(av_frame_alloc)                \
    F(av_frame_free)                 \
    F(av_frame_get_buffer)           \
    F(av_frame_unref)                \
    F(av_free)                       \
    F(av_freep)                      \
    F(av_log_get_level)              \
    F(av_log_set_level)              \
    F(av_malloc)                     \
    F(av_packet_alloc)               \
    F(av_packet_free)                \
    F(av_packet_unref)               \
    F(av_probe_input_buffer2)        \
    F(av_read_frame)                 \
    F(av_rescale_q)                  \
    F(av_sample_fmt_is_planar)       \
    F(av_strerror)                   \
    F(avcodec_alloc_context3)        \
    F(avcodec_find_decoder)          \
    F(avcodec_find_encoder)          \
    F(avcodec_find_encoder_by_name)  \
    F(avcodec_free_context)          \
    F(avcodec_get_name)              \
    F(avcodec_open2)                 \
    F(avcodec_parameters_to_context) \
    F(avcodec_receive_frame)         \
    F(avcodec_receive_packet)        \
    F(avcodec_send_frame)            \
    F(avcodec_send_packet)           \
    F(avformat_alloc_context)        \
    F(avformat_close_input)          \
    F(avformat_find_stream_info)     \
    F(avformat_open_input)           \
    F(avio_alloc_context)            \
    F(avio_context_free)             \
    F(avio_feof)

struct Ffmpeg {
#define QUENLO_FFMPEG_MEMBER(name) decltype(&::name) name = nullptr;
    QUENLO_FFMPEG_FUNCTIONS(QUENLO_FFMPEG_MEMBER)
#undef QUENLO_FFMPEG_MEMBER
};

// Loads libavutil, libavcodec and libavformat of the major versions the code was built against,
// once for the process (they stay loaded), and gives their functions. The error is the loader's
// message, or names the missing function; a later call tries again.
Result<const Ffmpeg*> load_ffmpeg();

// The functions loaded by a `load_ffmpeg` that succeeded, for code that runs only after one did.
const Ffmpeg& ffmpeg();

}  // namespace quenlo::media
