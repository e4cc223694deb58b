// AAC encoding against libavcodec's native "aac" encoder called through its API, in process,
// paired (see bench/paired.h). Both take the same 24 kHz float speech in memory and make 48 kHz
// mono AAC-LC at 96 kbit/s, the rate brought to 48 kHz the same way (the audio tools' resampler)
// and made 16-bit PCM as ours does, so the encoder gets the same values and both sides give the
// same frames: ours through `encode_all` (the platform's encoder transform), the reference
// resampling the whole input and writing its planar float frames straight from the samples. Each
// side makes its encoder and its frames per call. Counters: ours_ms, ref_ms, ratio (ours /
// reference).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "apps/studio/src/audio_files/encoder.h"
#include "bench/bench_speech.h"
#include "bench/paired.h"
#include "voice-engine/audio.h"

namespace {

using Frames = std::vector<std::vector<std::uint8_t>>;

const std::vector<float>& speech(double seconds) {
    static const std::vector<float> x = quenlo::bench::espeak_speech(seconds);
    return x;
}

void check(int rc) {
    if (rc < 0) std::abort();
}

void receive(AVCodecContext* ctx, AVPacket* packet, Frames& out) {
    while (avcodec_receive_packet(ctx, packet) == 0) {
        out.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
    }
}

// A sample as the encoder receives it from ours: 16-bit PCM, as a float.
float pcm(float v) { return static_cast<float>(quenlo::to_pcm16(v)) / 32768.0f; }

// libavcodec's aac encoder on the resampled samples, frame by frame; the last frame padded with
// silence, as the encoder takes only whole frames.
Frames libavcodec_aac(std::span<const float> input) {
    const std::vector<float> x = quenlo::resample(input, 24000, 48000);
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) std::abort();
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->sample_rate = 48000;
    av_channel_layout_default(&ctx->ch_layout, 1);
    ctx->bit_rate = 96000;
    ctx->time_base = AVRational{1, 48000};
    ctx->profile = FF_PROFILE_AAC_LOW;
    check(avcodec_open2(ctx, codec, nullptr));
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    const int size = ctx->frame_size;

    Frames out;
    std::int64_t pts = 0;
    std::size_t at = 0;
    while (at < x.size()) {
        frame->nb_samples = size;
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = 48000;
        check(av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout));
        check(av_frame_get_buffer(frame, 0));
        auto* p = reinterpret_cast<float*>(frame->data[0]);
        int filled = 0;
        for (; filled < size && at < x.size(); ++filled, ++at) p[filled] = pcm(x[at]);
        for (; filled < size; ++filled) p[filled] = 0.0f;
        frame->pts = pts;
        pts += size;
        check(avcodec_send_frame(ctx, frame));
        av_frame_unref(frame);
        receive(ctx, packet, out);
    }
    check(avcodec_send_frame(ctx, nullptr));
    receive(ctx, packet, out);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

void BM_AacPair(benchmark::State& state) {
    const auto& x = speech(static_cast<double>(state.range(0)));
    // The same encoder on the same values: both sides must give the same frames.
    auto ours = quenlo::encode_all(quenlo::EncoderFormat::Aac, x);
    if (!ours || *ours != libavcodec_aac(x)) {
        state.SkipWithError("the two sides give different frames");
        return;
    }
    quenlo::bench::paired(
        state,
        [&] {
            auto frames = quenlo::encode_all(quenlo::EncoderFormat::Aac, x);
            if (!frames) std::abort();
            benchmark::DoNotOptimize(frames->data());
        },
        [&] { benchmark::DoNotOptimize(libavcodec_aac(x).data()); });
}

}  // namespace

// One minute of espeak-ng speech at 24 kHz.
BENCHMARK(BM_AacPair)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(20);

BENCHMARK_MAIN();
