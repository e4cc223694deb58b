#include "platform/media/decoder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/media/ffmpeg.h"

namespace quenlo::media {

namespace {

constexpr int kReadAhead = 65536;

// Demultiplexers accepted, by the names FFmpeg gives them. Playlists, image sequences and the
// like are refused: they open further files named inside the file.
constexpr std::string_view kAudioContainers[] = {"wav",      "w64", "aiff", "caf", "mov",
                                                 "matroska", "ogg", "flac", "mp3", "aac"};

Error av_error(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    ffmpeg().av_strerror(code, text, sizeof text);
    return Error(text);
}

// The file descriptor the I/O callbacks read, and the system's error of the last read or seek
// that failed (0 while none has).
struct Source {
    int fd = -1;
    int failed_errno = 0;
};

// A failure of the library while it reads the file. What the library reports then is no cause
// of its own: a damaged or foreign file makes it answer "Invalid argument" or even "Cannot
// allocate memory". So the system's error is told where a read or seek of the file failed, and
// otherwise the file is one the decoder cannot read, with the library's words kept for the log.
Error reading_error(const Source& source, int code) {
    if (source.failed_errno != 0) return errno_error(source.failed_errno);
    return av_error(code).with_kind(ErrorKind::not_audio);
}

bool accepted_container(const AVInputFormat* format) {
    // A demultiplexer's name may list several names, "mov,mp4,m4a,3gp,3g2,mj2".
    std::string_view names = format->name;
    while (!names.empty()) {
        std::size_t comma = names.find(',');
        std::string_view name = names.substr(0, comma);
        if (std::ranges::find(kAudioContainers, name) != std::end(kAudioContainers)) return true;
        if (comma == std::string_view::npos) break;
        names.remove_prefix(comma + 1);
    }
    return false;
}

// Decoders report damaged data as invalid, or, when the damage reads as a coding tool they lack,
// as not implemented; either way the packet is lost and the next one may decode.
bool malformed_data(int code) {
    return code == AVERROR_INVALIDDATA || code == AVERROR_PATCHWELCOME;
}

int read_fd(void* opaque, std::uint8_t* buf, int size) {
    auto& source = *static_cast<Source*>(opaque);
    for (;;) {
        ssize_t n = ::read(source.fd, buf, static_cast<std::size_t>(size));
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) {
            source.failed_errno = errno;
            return AVERROR(errno);
        }
    }
}

std::int64_t seek_fd(void* opaque, std::int64_t offset, int whence) {
    auto& source = *static_cast<Source*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        if (::fstat(source.fd, &st) != 0) {
            source.failed_errno = errno;
            return AVERROR(errno);
        }
        return st.st_size;
    }
    off_t pos = ::lseek(source.fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    // A seek past what the file holds is the library's own guess, not a failure of the file.
    return pos < 0 ? AVERROR(errno) : pos;
}

// Containers never open other files or addresses.
int refuse_io_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// Writes `n` samples of `format` from `data` to `out`, `stride` floats apart. The format is
// looked at once per block, so each loop is a plain conversion the compiler can vectorise.
template <typename T>
void convert(const std::uint8_t* data, std::size_t n, float* out, std::size_t stride, float scale,
             float offset = 0.0f) {
    const T* in = reinterpret_cast<const T*>(data);
    if (stride == 1) {
        for (std::size_t i = 0; i < n; ++i) out[i] = (static_cast<float>(in[i]) - offset) * scale;
    } else {
        for (std::size_t i = 0; i < n; ++i)
            out[i * stride] = (static_cast<float>(in[i]) - offset) * scale;
    }
}

void convert_samples(const std::uint8_t* data, AVSampleFormat format, std::size_t n, float* out,
                     std::size_t stride) {
    switch (format) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_U8P:
            return convert<std::uint8_t>(data, n, out, stride, 1.0f / 128.0f, 128.0f);
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S16P:
            return convert<std::int16_t>(data, n, out, stride, 1.0f / 32768.0f);
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S32P:
            return convert<std::int32_t>(data, n, out, stride, 1.0f / 2147483648.0f);
        case AV_SAMPLE_FMT_S64:
        case AV_SAMPLE_FMT_S64P:
            return convert<std::int64_t>(data, n, out, stride, 1.0f / 9223372036854775808.0f);
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_FLTP:
            return convert<float>(data, n, out, stride, 1.0f);
        case AV_SAMPLE_FMT_DBL:
        case AV_SAMPLE_FMT_DBLP:
            for (std::size_t i = 0; i < n; ++i)
                out[i * stride] = static_cast<float>(reinterpret_cast<const double*>(data)[i]);
            return;
        default:
            for (std::size_t i = 0; i < n; ++i) out[i * stride] = 0.0f;
            return;
    }
}

}  // namespace

Result<MediaFile> MediaFile::open(const std::filesystem::path& path) {
    // Opened without blocking, so a named pipe is refused below instead of waiting for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(errno_error(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(errno_error(err));
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::unexpected(errno_error(EISDIR));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(not_regular_file_error());
    }
    return MediaFile(fd);
}

MediaFile::MediaFile(MediaFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

MediaFile& MediaFile::operator=(MediaFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

MediaFile::~MediaFile() {
    if (fd_ >= 0) ::close(fd_);
}

struct MediaReader::State {
    MediaFile file;
    Source source;  // the file's descriptor; the I/O callbacks' opaque pointer points here
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    std::vector<TrackInfo> tracks;
    std::vector<float> block;  // the interleaved floats of the current frame

    explicit State(MediaFile f) : file(std::move(f)), source{file.fd_} {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ~State() {
        ffmpeg().av_frame_free(&frame);
        ffmpeg().av_packet_free(&packet);
        ffmpeg().avcodec_free_context(&codec);
        ffmpeg().avformat_close_input(&format);
        if (io) ffmpeg().av_freep(&io->buffer);
        ffmpeg().avio_context_free(&io);
    }

    // Converts the frame in `frame` and hands it on.
    void deliver(const BlockSink& sink) {
        const auto sample_format = static_cast<AVSampleFormat>(frame->format);
        const int channels = frame->ch_layout.nb_channels;
        const int frames = frame->nb_samples;
        if (channels <= 0 || frames <= 0) return;
        const auto n_channels = static_cast<std::size_t>(channels);
        const auto n_frames = static_cast<std::size_t>(frames);
        block.resize(n_channels * n_frames);
        if (ffmpeg().av_sample_fmt_is_planar(sample_format)) {
            for (std::size_t ch = 0; ch < n_channels; ++ch)
                convert_samples(frame->extended_data[ch], sample_format, n_frames,
                                block.data() + ch, n_channels);
        } else {
            convert_samples(frame->extended_data[0], sample_format, block.size(), block.data(), 1);
        }
        sink(AudioBlock{block, static_cast<unsigned>(channels), n_frames});
    }

    // Takes every frame the decoder has ready. True when it reported malformed data.
    Result<bool> receive_all(const BlockSink& sink) {
        for (;;) {
            int rc = ffmpeg().avcodec_receive_frame(codec, frame);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return false;
            if (malformed_data(rc)) return true;
            if (rc < 0) return std::unexpected(reading_error(source, rc));
            deliver(sink);
            ffmpeg().av_frame_unref(frame);
        }
    }
};

MediaReader::MediaReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
MediaReader::MediaReader(MediaReader&&) noexcept = default;
MediaReader& MediaReader::operator=(MediaReader&&) noexcept = default;
MediaReader::~MediaReader() = default;

Result<MediaReader> MediaReader::probe(MediaFile file,
                                       const std::optional<std::string>& extension) {
    RETURN_IF_ERROR(load_ffmpeg(), "load FFmpeg");
    auto state = std::make_unique<State>(std::move(file));
    auto* buffer = static_cast<unsigned char*>(ffmpeg().av_malloc(kReadAhead));
    if (!buffer) return std::unexpected(av_error(AVERROR(ENOMEM)));
    state->io = ffmpeg().avio_alloc_context(buffer, kReadAhead, 0, &state->source, read_fd, nullptr,
                                            seek_fd);
    if (!state->io) {
        ffmpeg().av_free(buffer);
        return std::unexpected(av_error(AVERROR(ENOMEM)));
    }

    // The prober weighs a matching file extension; the name stands in for the path.
    const std::string url = extension ? "input." + *extension : std::string();
    const AVInputFormat* input_format = nullptr;
    int rc = ffmpeg().av_probe_input_buffer2(state->io, &input_format, url.c_str(), nullptr, 0, 0);
    if (rc < 0) return std::unexpected(reading_error(state->source, rc));
    if (!accepted_container(input_format)) {
        return std::unexpected(
            Error(fmt::format("{} is not an audio container", input_format->name))
                .with_kind(ErrorKind::not_audio));
    }

    state->format = ffmpeg().avformat_alloc_context();
    if (!state->format) return std::unexpected(av_error(AVERROR(ENOMEM)));
    state->format->pb = state->io;
    state->format->io_open = refuse_io_open;
    rc = ffmpeg().avformat_open_input(&state->format, url.c_str(), input_format, nullptr);
    // The context is freed on failure.
    if (rc < 0) return std::unexpected(reading_error(state->source, rc));
    rc = ffmpeg().avformat_find_stream_info(state->format, nullptr);
    if (rc < 0) return std::unexpected(reading_error(state->source, rc));

    for (unsigned i = 0; i < state->format->nb_streams; ++i) {
        const AVCodecParameters* par = state->format->streams[i]->codecpar;
        TrackInfo info;
        info.audio = par->codec_type == AVMEDIA_TYPE_AUDIO;
        info.codec_known = par->codec_id != AV_CODEC_ID_NONE;
        info.codec = ffmpeg().avcodec_get_name(par->codec_id);
        if (par->sample_rate > 0) info.sample_rate = static_cast<std::uint32_t>(par->sample_rate);
        const AVStream* stream = state->format->streams[i];
        if (par->sample_rate > 0 && stream->duration > 0 && stream->time_base.den > 0) {
            info.declared_frames = static_cast<std::uint64_t>(ffmpeg().av_rescale_q(
                stream->duration, stream->time_base, AVRational{1, par->sample_rate}));
        } else if (par->sample_rate > 0 && state->format->duration > 0) {
            info.declared_frames = static_cast<std::uint64_t>(
                ffmpeg().av_rescale_q(state->format->duration, AVRational{1, AV_TIME_BASE},
                                      AVRational{1, par->sample_rate}));
        }
        state->tracks.push_back(std::move(info));
    }
    state->packet = ffmpeg().av_packet_alloc();
    state->frame = ffmpeg().av_frame_alloc();
    if (!state->packet || !state->frame) return std::unexpected(av_error(AVERROR(ENOMEM)));
    return MediaReader(std::move(state));
}

const std::vector<TrackInfo>& MediaReader::tracks() const { return state_->tracks; }

Status MediaReader::open_decoder(std::size_t track) {
    State& s = *state_;
    if (track >= s.tracks.size()) return fail("no such track");
    AVStream* stream = s.format->streams[track];
    const AVCodec* decoder = ffmpeg().avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder) {
        return std::unexpected(
            Error(fmt::format("no decoder for the {} codec", s.tracks[track].codec))
                .with_kind(ErrorKind::not_audio));
    }
    ffmpeg().avcodec_free_context(&s.codec);
    s.codec = ffmpeg().avcodec_alloc_context3(decoder);
    if (!s.codec) return std::unexpected(av_error(AVERROR(ENOMEM)));
    int rc = ffmpeg().avcodec_parameters_to_context(s.codec, stream->codecpar);
    if (rc < 0) return std::unexpected(av_error(rc));
    s.codec->pkt_timebase = stream->time_base;
    // The track's parameters come from the file: a decoder that refuses them refuses the file.
    rc = ffmpeg().avcodec_open2(s.codec, decoder, nullptr);
    if (rc < 0) return std::unexpected(reading_error(s.source, rc));
    for (unsigned i = 0; i < s.format->nb_streams; ++i)
        if (i != track) s.format->streams[i]->discard = AVDISCARD_ALL;
    return {};
}

Result<std::optional<std::size_t>> MediaReader::read_packet() {
    State& s = *state_;
    ffmpeg().av_packet_unref(s.packet);
    int rc = ffmpeg().av_read_frame(s.format, s.packet);
    if (rc == AVERROR_EOF) return std::nullopt;
    // A demultiplexer that ran into the end of the file inside a packet or header reports its own
    // error; the stream has ended all the same.
    if (rc < 0 && ffmpeg().avio_feof(s.io) && s.source.failed_errno == 0) return std::nullopt;
    if (rc < 0) return std::unexpected(reading_error(s.source, rc));
    return static_cast<std::size_t>(s.packet->stream_index);
}

Result<PacketOutcome> MediaReader::decode_packet(const BlockSink& sink) {
    State& s = *state_;
    if (!s.codec) return fail("no decoder opened");
    int rc = ffmpeg().avcodec_send_packet(s.codec, s.packet);
    if (malformed_data(rc)) return PacketOutcome::Malformed;
    if (rc < 0) return std::unexpected(reading_error(s.source, rc));
    ASSIGN_OR_RETURN(auto malformed, s.receive_all(sink));
    return malformed ? PacketOutcome::Malformed : PacketOutcome::Decoded;
}

Status MediaReader::drain(const BlockSink& sink) {
    State& s = *state_;
    if (!s.codec) return {};
    int rc = ffmpeg().avcodec_send_packet(s.codec, nullptr);
    if (rc < 0 && rc != AVERROR_EOF) return std::unexpected(reading_error(s.source, rc));
    // Malformed data at the very end leaves nothing more to take.
    RETURN_IF_ERROR(s.receive_all(sink));
    return {};
}

}  // namespace quenlo::media
