#include "apps/studio/src/audio_files/export.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

#include "apps/studio/src/audio_files/encoder.h"
#include "base/hand_off.h"
#include "voice-engine/audio.h"

namespace quenlo {
namespace {

void le32(std::string& o, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) o.push_back(static_cast<char>((v >> shift) & 0xff));
}

void put_le32(std::string& o, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) o[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// 7 bits in each byte, the most significant byte first.
void syncsafe32(std::string& o, std::uint32_t v) {
    for (int shift = 21; shift >= 0; shift -= 7)
        o.push_back(static_cast<char>((v >> shift) & 0x7f));
}

std::string with_nul(std::string_view text) {
    std::string s(text);
    s.push_back('\0');
    return s;
}

constexpr std::size_t kWavHeader = 44;
constexpr int kClipboardTries = 10;
constexpr auto kClipboardWait = std::chrono::milliseconds(20);

}  // namespace

std::string riff_chunk(std::string_view id, std::string_view data) {
    std::string out;
    out.reserve(9 + data.size());
    out += id.substr(0, 4);
    le32(out, static_cast<std::uint32_t>(data.size()));
    out += data;
    if (data.size() % 2 == 1) out.push_back('\0');
    return out;
}

std::string id3_frame(std::string_view id, std::string_view data) {
    std::string out;
    out.reserve(10 + data.size());
    out += id.substr(0, 4);
    syncsafe32(out, static_cast<std::uint32_t>(data.size()));
    out.push_back('\0');
    out.push_back('\0');
    out += data;
    return out;
}

Result<std::string> encode_wav(std::span<const float> samples, std::uint32_t sample_rate) {
    return wav_bytes(samples, sample_rate);
}

namespace {

// Ends a plain WAV file with the notice's chunks and sets its RIFF size.
Result<std::string> with_wav_notice(std::string wav) {
    std::string info = "INFO";
    info += riff_chunk("ICMT", with_nul(kAiNoticeSentence));
    info += riff_chunk("ISFT", with_nul(kBrand));
    wav += riff_chunk("LIST", info);
    wav += riff_chunk("_PMX", ai_notice());
    if (wav.size() - 8 > 0xFFFFFFFFull) return fail("too many samples for a WAV file");
    put_le32(wav, 4, static_cast<std::uint32_t>(wav.size() - 8));
    return wav;
}

// The MP3 file of the encoder's frames: the tag with the notice, then the frames.
std::string mp3_file(const std::vector<EncodedFrame>& encoded) {
    std::string frames;
    frames += id3_frame("TSSE", "\x03" + std::string(kBrand));
    frames += id3_frame("COMM", std::string("\003eng\0", 5) + std::string(kAiNoticeSentence));
    frames += id3_frame(
        "TXXX", std::string("\003DigitalSourceType\0", 19) + std::string(kDigitalSourceType));
    frames += id3_frame("PRIV", std::string("XMP\0", 4) + ai_notice());

    std::size_t audio = 0;
    for (const auto& f : encoded) audio += f.size();
    std::string out;
    out.reserve(10 + frames.size() + audio);
    out += "ID3";
    out.push_back(4);  // version 2.4.0
    out.push_back(0);
    out.push_back(0);  // flags
    syncsafe32(out, static_cast<std::uint32_t>(frames.size()));
    out += frames;
    for (const auto& f : encoded) out.append(reinterpret_cast<const char*>(f.data()), f.size());
    return out;
}

}  // namespace

Result<std::string> export_wav(std::span<const float> samples, std::uint32_t sample_rate) {
    ASSIGN_OR_RETURN(auto wav, encode_wav(samples, sample_rate));
    return with_wav_notice(std::move(wav));
}

Result<std::string> export_mp3(std::span<const float> samples) {
    ASSIGN_OR_RETURN(auto encoded, encode_all(EncoderFormat::Mp3, samples));
    return mp3_file(encoded);
}

Result<std::string> export_m4a(std::span<const float> samples, const Mp4Tags& tags) {
    return export_m4a(samples, tags, {});
}

Result<std::string> export_m4a(std::span<const float> samples, const Mp4Tags& tags,
                               const EncodeProgress& progress) {
    ASSIGN_OR_RETURN(auto encoded, encode_all(EncoderFormat::Aac, samples,
                                              media::open_encoder_transform, progress));
    return mux_m4a(encoded, tags);
}

Result<std::string> encode_agent_audio(std::span<const float> samples, std::string_view format,
                                       std::string_view title, std::string_view artist) {
    if (format == "wav") return export_wav(samples, 24000);
    if (format == "mp3") return export_mp3(samples);
    Mp4Tags tags;
    tags.title = std::string(title);
    tags.artist = std::string(artist);
    return export_m4a(samples, tags);
}

// The encoder's side of an MP3 or M4A stream: the samples go in whole chunks, so the frames are
// those of encode_all; the first error is kept and ends the encoding.
// The encoder's side of an MP3 or M4A stream, on a kept thread: the samples go in whole chunks,
// so the frames are those of encode_all; the first error is kept and ends the encoding.
struct ExportStream::Encoding {
    EncoderFormat format;
    std::optional<AudioEncoder> encoder;
    bool opened = false;
    Status status;
    std::vector<float> partial;  // less than a chunk
    std::vector<EncodedFrame> frames;
    HandOff<std::vector<float>> runs{[this](std::vector<float>& run) { encode(run); }};

    explicit Encoding(EncoderFormat f) : format(f) {}

    // The encoder is opened with the first samples, on the encoding thread, or at the end.
    void open() {
        if (opened) return;
        opened = true;
        auto made = AudioEncoder::open(format);
        if (made)
            encoder.emplace(std::move(*made));
        else
            status = std::unexpected(std::move(made.error()));
    }

    void encode(std::span<const float> samples) {
        open();
        if (!status) return;
        partial.insert(partial.end(), samples.begin(), samples.end());
        const std::size_t n =
            partial.size() / AudioEncoder::kChunkSamples * AudioEncoder::kChunkSamples;
        if (n == 0) return;
        status = take(encoder->push(std::span<const float>(partial).first(n)));
        partial.erase(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(n));
    }

    Status take(Result<std::vector<EncodedFrame>> made) {
        RETURN_IF_ERROR(made);
        for (auto& f : *made) frames.push_back(std::move(f));
        return {};
    }

    // The frames of all the samples, once every run given is encoded.
    Result<std::vector<EncodedFrame>> finish(std::size_t samples) {
        runs.close();
        open();
        RETURN_IF_ERROR(status);
        // As encode_all: nothing to encode leaves the opened encoder unfinished.
        if (samples == 0) return std::vector<EncodedFrame>{};
        if (!partial.empty()) RETURN_IF_ERROR(take(encoder->push(partial)));
        RETURN_IF_ERROR(take(std::move(*encoder).finish()));
        if (frames.empty()) return fail("the audio encoder produced nothing");
        return std::move(frames);
    }
};

ExportStream::ExportStream(Kind kind) : kind_(kind) {
    if (kind == Kind::wav) {
        wav_.assign(kWavHeader, '\0');
    } else {
        encoding_ =
            std::make_unique<Encoding>(kind == Kind::mp3 ? EncoderFormat::Mp3 : EncoderFormat::Aac);
    }
}

ExportStream::~ExportStream() = default;

void ExportStream::add(std::span<const float> samples) {
    samples_ += samples.size();
    if (encoding_) return encoding_->runs.give({samples.begin(), samples.end()});
    const std::size_t at = wav_.size();
    wav_.resize(at + 2 * samples.size());
    char* p = wav_.data() + at;
    for (float s : samples) {
        const auto v = static_cast<std::uint16_t>(to_pcm16(s));
        p[0] = static_cast<char>(v & 0xff);
        p[1] = static_cast<char>(v >> 8);
        p += 2;
    }
}

Result<std::string> ExportStream::finish() {
    if (kind_ == Kind::wav) {
        // The header that encode_wav writes for this many samples, over the placeholder.
        ASSIGN_OR_RETURN(auto header, encode_wav({}, 24'000));
        if (samples_ > (0xFFFFFFFFull - 36) / 2) return fail("too many samples for a WAV file");
        put_le32(header, 4, static_cast<std::uint32_t>(36 + 2 * samples_));
        put_le32(header, kWavHeader - 4, static_cast<std::uint32_t>(2 * samples_));
        std::copy(header.begin(), header.end(), wav_.begin());
        return with_wav_notice(std::move(wav_));
    }
    ASSIGN_OR_RETURN(auto frames, encoding_->finish(samples_));
    if (kind_ == Kind::mp3) return mp3_file(frames);
    return mux_m4a(frames, {});
}

Status copy_file_to_clipboard(Clipboard& clipboard, const std::filesystem::path& path) {
    // The path is resolved first, so a missing file leaves the clipboard as it was.
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::canonical(path, ec);
    if (ec)
        return std::unexpected(error_code_error(ec).context(fmt::format("find {}", path.string())));

    RETURN_IF_ERROR(open_clipboard(clipboard, kClipboardTries, kClipboardWait));

    Status s = clipboard.empty();
    if (!s) s = std::unexpected(std::move(s.error()).context("empty the clipboard"));
    if (s) {
        const std::filesystem::path files[] = {full};
        s = clipboard.set_files(files);
        if (!s) s = std::unexpected(std::move(s.error()).context("put the file on the clipboard"));
    }
    clipboard.close();
    return s;
}

}  // namespace quenlo
