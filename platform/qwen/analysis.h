// What a recording says about a voice: a fixed-length speaker embedding (pitch statistics, rhythm,
// spectral shape, band energies) and, per frame of 1,920 samples, 16 codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace qwen {

inline constexpr int kEmbeddingSize = 40;
inline constexpr int kFrameSamples = 1920;
inline constexpr int kCodebooks = 16;
inline constexpr int kCodebookSize = 2048;
inline constexpr int kCodeBands = kCodebooks - 3;  // codebooks 3..15 hold band levels
inline constexpr int kEmbeddingBands = 32;

// The embedding's slots; bands fill the rest.
enum EmbeddingSlot {
    kPitch = 0,     // log2(median f0 / 150 Hz)
    kPitchSpread,   // standard deviation of f0 in octaves
    kVoicedShare,   // voiced frames / frames with sound
    kSyllableRate,  // energy peaks per second / 10
    kCentroid,      // spectral centroid / 4 kHz
    kTilt,          // spectral slope in dB per octave / 10
    kZeroCrossing,  // zero crossings per sample * 10
    kLevel,         // level of the frames with sound, dBFS / 40
    kBands,         // kEmbeddingBands band levels in dB / 20, mean removed
};

struct VoiceAnalysis {
    std::vector<float> embedding;     // kEmbeddingSize values
    std::vector<std::int32_t> codes;  // frames x kCodebooks, frame by frame
    std::int32_t frames = 0;
};

// `band_edges` holds kCodeBands + 1 increasing frequencies in Hz. A recording shorter than a
// second, or silent, is refused with a message.
quenlo::Result<VoiceAnalysis> analyse_voice(std::span<const float> samples,
                                            std::span<const float> band_edges);

}  // namespace qwen
