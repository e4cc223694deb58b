// 16-bit PCM WAV writing. A file of its own in the audio library, so a program that only writes
// WAV files links none of the decoder's libraries.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/system/files.h"
#include "voice-engine/audio.h"

namespace quenlo {

// Turns float samples into mono 16-bit PCM WAV, either as one in-memory string or as a file
// written piece by piece. Samples are clamped to -1..1, scaled by 32767 and truncated toward zero,
// so 0.5 becomes 16383 and -1 becomes -32767, while NaN becomes 0. The streaming writer first puts
// down a header with zero sizes, collects converted samples in a buffer that goes to the file
// whenever it fills, and fills in the two sizes at the end. Without the finishing call, the
// buffered tail is lost and the header keeps its zero sizes.
std::int16_t to_pcm16(float sample) {
    if (std::isnan(sample)) return 0;
    const float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

namespace {

// 12 bytes of RIFF/WAVE preamble, 24 of format chunk and 8 of data chunk header.
constexpr std::size_t kWavHeader = 44;
constexpr std::size_t kWriteBuffer = 256 * 1024;

void put_u16(char* p, std::uint16_t v) {
    p[0] = static_cast<char>(v & 0xff);
    p[1] = static_cast<char>(v >> 8);
}

void put_u32(char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void wav_header(char* h, std::uint32_t sample_rate, std::uint32_t data_bytes) {
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36 header bytes plus the
    // data.
    put_u32(h + 4, 36u + data_bytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 16);
    // Format 1 is PCM; the next field is the channel count.
    put_u16(h + 20, 1);
    put_u16(h + 22, 1);
    put_u32(h + 24, sample_rate);
    // Bytes per second: one channel of two bytes, so 24000 Hz gives 48000.
    put_u32(h + 28, sample_rate * 2u);
    put_u16(h + 32, 2);
    put_u16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, data_bytes);
}

// to_pcm16 of each sample as little-endian bytes at `out`. Written without branches so the
// compiler makes it vector code: the conversion otherwise costs as much as the write itself.
void pcm16_le(std::span<const float> samples, char* out) {
    // Here the in-memory int16 layout already is the file's byte order, so whole blocks can be
    // copied; other machines go byte by byte.
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::size_t kBlock = 1024;
        std::int16_t block[kBlock];
        for (std::size_t at = 0; at < samples.size(); at += kBlock) {
            const std::size_t n = std::min(kBlock, samples.size() - at);
            const float* s = samples.data() + at;
            for (std::size_t i = 0; i < n; ++i) {
                const float v = s[i] == s[i] ? s[i] : 0.0f;  // NaN gives 0
                block[i] = static_cast<std::int16_t>(
                    static_cast<int>(std::min(std::max(v, -1.0f), 1.0f) * 32767.0f));
            }
            std::memcpy(out + 2 * at, block, 2 * n);
        }
    } else {
        for (float s : samples) {
            put_u16(out, static_cast<std::uint16_t>(to_pcm16(s)));
            out += 2;
        }
    }
}

// Bytes taken by the samples, or an error when that plus 36 would overflow the 32-bit RIFF size.
// The limit is 2147483629 samples.
Result<std::uint32_t> data_size(std::size_t samples) {
    if (samples > (std::numeric_limits<std::uint32_t>::max() - 36u) / 2u)
        return fail("too many samples for a WAV file");
    return static_cast<std::uint32_t>(samples * 2u);
}

}  // namespace

Result<std::string> wav_bytes(std::span<const float> samples, std::uint32_t sample_rate) {
    ASSIGN_OR_RETURN(auto data, data_size(samples.size()));
    std::string bytes(kWavHeader + data, '\0');
    wav_header(bytes.data(), sample_rate, data);
    char* p = bytes.data() + kWavHeader;
    for (float s : samples) {
        put_u16(p, static_cast<std::uint16_t>(to_pcm16(s)));
        p += 2;
    }
    return bytes;
}

Result<WavWriter> WavWriter::create(const std::filesystem::path& path, std::uint32_t sample_rate) {
    ASSIGN_OR_RETURN(auto file, File::create(path), fmt::format("create {}", path.string()));
    // Header with zero sizes until finish: a file cut short by a failure never claims data it
    // lacks.
    char header[kWavHeader];
    wav_header(header, sample_rate, 0);
    // wav_header has put 36 here even for no data.
    put_u32(header + 4, 0);
    WavWriter w(std::move(file));
    if (auto s = w.file_->write({header, kWavHeader}); !s) {
        (void)w.file_->close();
        return std::unexpected(std::move(s.error()));
    }
    return w;
}

WavWriter::WavWriter(File file)
    : file_(std::make_unique<File>(std::move(file))), buffer_(kWriteBuffer, '\0') {}

WavWriter::WavWriter(WavWriter&&) noexcept = default;

WavWriter::~WavWriter() {
    // A moved-from writer holds no file, and a finished one is already closed.
    if (file_ && !finished_) (void)file_->close();
}

Status WavWriter::write(std::span<const float> samples) {
    // Checked against the running total before anything is buffered, so a refused call changes
    // nothing.
    if (!data_size(samples_ + samples.size())) return fail("too many samples for a WAV file");
    // Through a 256 KiB buffer: ten minutes of speech in a little over a hundred writes.
    for (std::size_t at = 0; at < samples.size();) {
        // A full buffer is flushed at once, so there is room for at least one sample on each pass.
        const std::size_t n = std::min(buffer_.size() / 2 - held_, samples.size() - at);
        pcm16_le(samples.subspan(at, n), buffer_.data() + 2 * held_);
        held_ += n;
        at += n;
        if (held_ == buffer_.size() / 2) RETURN_IF_ERROR(flush());
    }
    // Counted only once the whole span is accepted; a failed flush leaves the total as it was.
    samples_ += samples.size();
    return {};
}

Status WavWriter::flush() {
    if (held_ == 0) return {};
    auto s = file_->write({buffer_.data(), 2 * held_});
    // Reset even when the write failed, so a later finish doesn't send the same samples again.
    held_ = 0;
    return s;
}

Status WavWriter::finish() {
    // Set before any step can fail, so the destructor won't close the file a second time.
    finished_ = true;
    auto written = [&]() -> Status {
        RETURN_IF_ERROR(flush());
        const auto data = static_cast<std::uint32_t>(2 * samples_);
        char size[4];
        put_u32(size, 36u + data);
        // Sizes go in only after the samples are flushed. For 24000 samples, offset 4 gets 48036
        // and offset 40 gets 48000.
        RETURN_IF_ERROR(file_->write_at({size, 4}, 4));
        put_u32(size, data);
        return file_->write_at({size, 4}, 40);
    }();
    auto closed = file_->close();
    // The file is closed either way, but an earlier write error takes precedence over one from
    // closing.
    RETURN_IF_ERROR(written);
    return closed;
}

Status write_wav(const std::filesystem::path& path, std::span<const float> samples,
                 std::uint32_t sample_rate) {
    // Tested before create, so a clip that is too long leaves no file behind.
    RETURN_IF_ERROR(data_size(samples.size()));
    ASSIGN_OR_RETURN(auto w, WavWriter::create(path, sample_rate));
    if (auto s = w.write(samples); !s) {
        (void)w.finish();
        return s;
    }
    return w.finish();
}

}  // namespace quenlo
