/*
 * Checks audio export from single chunks up to whole files, then the copying of a file to the
 * clipboard. The byte-level tests build small WAV, MP3 and M4A outputs in memory and compare
 * sizes, offsets and tags with values worked out by hand. The ExportedFiles tests share one minute
 * of samples, write each format to the work directory and let sox, ffprobe and ffmpeg judge the
 * result, so those programs must be installed. The clipboard tests use a fake that can refuse each
 * step and counts opens against closes.
 */
#include "apps/studio/src/audio_files/export.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "apps/studio/src/audio_files/tests/audiofiles_support.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using testing_support::be;
using testing_support::find_box;
using testing_support::run;
using testing_support::work_dir;

// Starts at the highest of the four bytes and shifts down, because RIFF sizes are little-endian:
// 2E 00 00 00 gives 46. The cast to unsigned char keeps bytes of 0x80 and above from being
// sign-extended over the others.
std::uint32_t le32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

// Takes ints so that a test can list values such as 0xFF and 0 directly; a string literal without
// a length would end at its first zero byte.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// The notice must sit where the clip check looks: in the first or the last 256 KiB.
void expect_notice_at_an_end(std::string_view file) {
    EXPECT_TRUE(testing_support::within_ends(file, kDigitalSourceType, 256 * 1024));
}

TEST(RiffChunk, OddDataIsPaddedButNotCounted) {
    // The stated length of 12 is needed because the literal holds zero bytes. It is 4 for the
    // name, 4 for the size, 3 of data and 1 of padding, while the size field still says 3.
    EXPECT_EQ(riff_chunk("abcd", "xyz"), std::string("abcd\x03\0\0\0xyz\0", 12));
    EXPECT_EQ(riff_chunk("abcd", "wxyz"), std::string("abcd\x04\0\0\0wxyz", 12));
    EXPECT_EQ(riff_chunk("abcd", ""), std::string("abcd\0\0\0\0", 8));
}

TEST(EncodeWav, PlainFileAtTheCallersRate) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto wav = encode_wav(std::vector<float>{1.5f, -1.5f, nan, 0.5f, -1.0f}, 16000);
    ASSERT_TRUE(wav);
    // A 44-byte header and five 16-bit samples make 54 bytes. The RIFF size leaves out its own
    // 8-byte header, hence 46, and the byte rate is 16,000 samples of 2 bytes.
    ASSERT_EQ(wav->size(), 54u);
    EXPECT_EQ(wav->substr(0, 4), "RIFF");
    EXPECT_EQ(le32(*wav, 4), 46u);
    EXPECT_EQ(le32(*wav, 24), 16000u);
    EXPECT_EQ(le32(*wav, 28), 32000u);
    EXPECT_EQ(le32(*wav, 40), 10u);
    // Samples beyond full scale are clamped and NaN becomes silence. The scale is 32,767 on both
    // sides, so -1.0 gives 0x8001 and not 0x8000, and 0.5 gives 16,383.5, which is stored as
    // 16,383 (0x3FFF).
    EXPECT_EQ(wav->substr(44), bytes({0xFF, 0x7F, 0x01, 0x80, 0, 0, 0xFF, 0x3F, 0x01, 0x80}));
}

TEST(ExportWav, NoticeChunksAfterTheData) {
    // Zero samples must still give a complete file with its notice, so the empty case runs through
    // the same checks as three samples.
    for (std::size_t n : {0u, 3u}) {
        SCOPED_TRACE(n);
        auto wav = export_wav(std::vector<float>(n, 0.25f), 24000);
        ASSERT_TRUE(wav);
        const std::string& w = *wav;
        // From here `at` walks the chunks one after another; each step adds the 8-byte chunk
        // header, the size and a pad byte when the size is odd.
        const std::size_t data_end = 44 + 2 * n;
        EXPECT_EQ(w.substr(36, 4), "data");
        EXPECT_EQ(le32(w, 40), 2 * n);  // stays as the audio's size
        EXPECT_EQ(le32(w, 4), w.size() - 8);

        // The data chunk of 3 samples is 6 bytes: even, so no pad.
        std::size_t at = data_end;
        ASSERT_EQ(w.substr(at, 4), "LIST");
        const std::uint32_t list_size = le32(w, at + 4);
        const std::string notice = std::string(kAiNoticeSentence) + '\0';  // 41 bytes: padded
        std::string info =
            "INFO" + riff_chunk("ICMT", notice) + riff_chunk("ISFT", std::string("Tallowby\0", 9));
        EXPECT_EQ(w.substr(at + 8, list_size), info);
        // Inside LIST, "INFO" fills at + 8 and "ICMT" at + 12, so the comment's size is at + 16
        // and its text starts at + 20.
        EXPECT_EQ(le32(w, at + 16), 41u);
        EXPECT_EQ(w[at + 20 + 41], '\0');  // the pad byte after the odd comment
        at += 8 + list_size + list_size % 2;

        ASSERT_EQ(w.substr(at, 4), "_PMX");
        const std::uint32_t xmp_size = le32(w, at + 4);
        EXPECT_EQ(w.substr(at + 8, xmp_size), ai_notice());
        // The XMP chunk with its pad must end exactly at the end of the file, so nothing may
        // follow it.
        EXPECT_EQ(at + 8 + xmp_size + xmp_size % 2, w.size());
    }
}

TEST(Id3Frame, SyncsafeSizes) {
    // A syncsafe size holds 7 bits in each byte: 300 is 2 * 128 + 44, written 00 00 02 2C. The
    // size counts the body without the 10-byte frame header. 128 is the smallest size where this
    // differs from a plain integer, giving 01 00 in place of 00 80.
    const std::string frame = id3_frame("TEST", std::string(300, 'x'));
    EXPECT_EQ(frame.substr(0, 10), std::string("TEST\x00\x00\x02\x2c\0\0", 10));
    EXPECT_EQ(frame.size(), 310u);
    EXPECT_EQ(id3_frame("ABCD", std::string(128, 'x')).substr(4, 4), std::string("\0\0\x01\0", 4));
}

TEST(ExportMp3, EmptyBufferGivesTheTagAlone) {
    auto mp3 = export_mp3({});
    ASSERT_TRUE(mp3) << mp3.error().chain();
    const std::string& m = *mp3;
    EXPECT_EQ(m.substr(0, 6), std::string("ID3\x04\0\0", 6));
    // Rebuilds the tag size from four 7-bit groups. It excludes the 10-byte tag header, so with no
    // audio frames the file is exactly 10 + size bytes.
    const std::uint32_t size =
        (be(m, 6, 1) << 21) | (be(m, 7, 1) << 14) | (be(m, 8, 1) << 7) | be(m, 9, 1);
    EXPECT_EQ(m.size(), 10u + size);
    // A set top bit could be taken for the start of an MPEG frame sync, so no size byte may have
    // one.
    for (int i = 6; i < 10; ++i) EXPECT_LT(static_cast<unsigned char>(m[i]), 0x80);

    // The leading byte 3 marks the text as UTF-8. It is written in octal before "eng" and
    // "DigitalSourceType" because a hex escape would take the following e or D as another digit.
    // The lengths 5, 19 and 4 keep the closing zero bytes of the description and owner fields.
    const std::string frames =
        id3_frame("TSSE", "\x03Tallowby") +
        id3_frame("COMM", std::string("\003eng\0", 5) + std::string(kAiNoticeSentence)) +
        id3_frame("TXXX",
                  std::string("\003DigitalSourceType\0", 19) + std::string(kDigitalSourceType)) +
        id3_frame("PRIV", std::string("XMP\0", 4) + ai_notice());
    EXPECT_EQ(m.substr(10), frames);
}

TEST(ExportM4a, EmptyBufferGivesAFileWithoutSamples) {
    auto m4a = export_m4a({}, Mp4Tags{});
    ASSERT_TRUE(m4a) << m4a.error().chain();
    const auto stsz = find_box(*m4a, "moov/trak/mdia/minf/stbl/stsz");
    ASSERT_TRUE(stsz);
    // The sample count follows 4 bytes of version and flags and 4 bytes of common sample size.
    // With no samples, mdat is only its 8-byte header.
    EXPECT_EQ(be(stsz->payload, 8, 4), 0u);
    EXPECT_EQ(find_box(*m4a, "mdat")->size, 8u);
}

TEST(EncodeAgentAudio, OnlyTheExactLowerCaseNamesPickWavAndMp3) {
    const auto samples = testing_support::speech_like(0.5);
    // Names are matched with case, and whatever is neither "wav" nor "mp3", the empty name
    // included, falls back to M4A without an error.
    const std::pair<std::string, std::string> cases[] = {
        {"wav", "RIFF"}, {"mp3", "ID3\x04"}, {"WAV", "ftyp"}, {"Mp3", "ftyp"},
        {"m4a", "ftyp"}, {"", "ftyp"},       {"ogg", "ftyp"},
    };
    for (const auto& [format, magic] : cases) {
        SCOPED_TRACE(format);
        auto file = encode_agent_audio(samples, format, "Reply", "Agent Voice");
        ASSERT_TRUE(file) << file.error().chain();
        // An MP4 file opens with the 4-byte size of its first box, so "ftyp" stands at offset 4;
        // the other two formats begin with their magic.
        const std::size_t at = magic == "ftyp" ? 4 : 0;
        EXPECT_EQ(file->substr(at, magic.size()), magic);
        if (format == "wav") {
            EXPECT_EQ(le32(*file, 24), 24000u);
        }
        if (magic == "ftyp") {
            auto ilst = find_box(*file, "moov/udta/meta/ilst");
            ASSERT_TRUE(ilst);
            EXPECT_NE(ilst->payload.find("Reply"), std::string_view::npos);
            EXPECT_NE(ilst->payload.find("Agent Voice"), std::string_view::npos);
            // Title and artist are written, but no album or track item may appear when the caller
            // has given none.
            EXPECT_EQ(ilst->payload.find("\251alb"), std::string_view::npos);
            EXPECT_EQ(ilst->payload.find("trkn"), std::string_view::npos);
            EXPECT_EQ(file->substr(8, 4), "M4A ");
        }
    }
}

// With "-v error" ffprobe prints only complaints, so any text on its error stream fails the test.
// The expectations don't stop the function, so empty output is parsed as "{}" to keep the parser
// from throwing.
nlohmann::json probe(const fs::path& file) {
    auto r = run(
        {"ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams", file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return nlohmann::json::parse(r.out.empty() ? "{}" : r.out);
}

// ffprobe gives durations as JSON strings, so a direct numeric read would throw.
double seconds_of(const nlohmann::json& j) { return std::stod(j.get<std::string>()); }

// Outside readers on a minute of speech-like audio in each format.
class ExportedFiles : public testing::Test {
  protected:
    // Built once for the suite and freed after its last test. The tests share the buffer and must
    // not change it, or later ones would compare against altered audio.
    static void SetUpTestSuite() {
        samples_ = new std::vector<float>(testing_support::speech_like(60.0));
    }
    static void TearDownTestSuite() { delete samples_; }
    static std::vector<float>* samples_;
};
std::vector<float>* ExportedFiles::samples_ = nullptr;

TEST_F(ExportedFiles, WavOpensInSoxAndFfprobe) {
    auto wav = export_wav(*samples_, 24000);
    ASSERT_TRUE(wav);
    expect_notice_at_an_end(*wav);
    const fs::path path = work_dir() / "speech.wav";
    testing_support::write_bytes(path, *wav);

    auto info = run({"sox", "--i", path.string()});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    EXPECT_NE(info.out.find("Channels       : 1"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Sample Rate    : 24000"), std::string::npos) << info.out;
    // 60 seconds at 24,000 samples a second.
    EXPECT_NE(info.out.find("1440000 samples"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("16-bit"), std::string::npos) << info.out;

    const fs::path raw = work_dir() / "speech.raw";
    auto conv = run({"sox", path.string(), "-t", "raw", "-e", "signed", "-b", "16", raw.string()});
    ASSERT_EQ(conv.exit_code, 0) << conv.err;
    EXPECT_EQ(conv.err, "");
    // What sox decodes must equal the data chunk byte for byte, which also proves that the notice
    // chunks after it are not played as audio.
    EXPECT_EQ(testing_support::read_bytes(raw), wav->substr(44, 2 * samples_->size()));

    const auto j = probe(path);
    EXPECT_EQ(j["streams"][0]["codec_name"], "pcm_s16le");
    EXPECT_EQ(j["streams"][0]["sample_rate"], "24000");
    EXPECT_NEAR(seconds_of(j["format"]["duration"]), 60.0, 0.001);
    EXPECT_EQ(j["format"]["tags"]["comment"], kAiNoticeSentence);
    EXPECT_EQ(j["format"]["tags"]["encoder"], "Tallowby");
}

TEST_F(ExportedFiles, Mp3CarriesItsId3TagsForFfprobe) {
    auto mp3 = export_mp3(*samples_);
    ASSERT_TRUE(mp3) << mp3.error().chain();
    expect_notice_at_an_end(*mp3);
    EXPECT_LT(mp3->find(kDigitalSourceType), 1024u);  // in the tag at the start
    const fs::path path = work_dir() / "speech.mp3";
    testing_support::write_bytes(path, *mp3);

    const auto j = probe(path);
    const auto& tags = j["format"]["tags"];
    EXPECT_EQ(tags["encoder"], "Tallowby");
    EXPECT_EQ(tags["comment"], kAiNoticeSentence);
    EXPECT_EQ(tags["DigitalSourceType"], kDigitalSourceType);
    const auto& s = j["streams"][0];
    EXPECT_EQ(s["codec_name"], "mp3");
    // The shared samples are at 24,000 Hz, so the exporter has doubled the rate on the way to the
    // encoder.
    EXPECT_EQ(s["sample_rate"], "48000");
    EXPECT_EQ(s["channels"], 1);
    EXPECT_EQ(s["bit_rate"], "128000");
    // An MP3 frame here is 1,152 samples or 24 ms, so 0.1 s allows for about four frames of
    // encoder padding.
    EXPECT_NEAR(seconds_of(j["format"]["duration"]), 60.0, 0.1);

    std::string errors;
    // Decoded back at the source rate. The codec is lossy, so the test compares length and
    // loudness, not single samples.
    auto decoded = testing_support::ffmpeg_decode(path, 24000, &errors);
    ASSERT_TRUE(decoded) << errors;
    EXPECT_EQ(errors, "");
    EXPECT_NEAR(decoded->size() / 24000.0, 60.0, 0.1);
    EXPECT_NEAR(testing_support::rms(*decoded), testing_support::rms(*samples_), 0.01);
}

TEST_F(ExportedFiles, M4aReadsBackWithTagsAndDuration) {
    Mp4Tags tags;
    tags.title = "A minute";
    tags.artist = "Narrator";
    auto m4a = export_m4a(*samples_, tags);
    ASSERT_TRUE(m4a) << m4a.error().chain();
    expect_notice_at_an_end(*m4a);
    const fs::path path = work_dir() / "speech.m4a";
    testing_support::write_bytes(path, *m4a);

    const auto j = probe(path);
    const auto& format = j["format"];
    EXPECT_EQ(format["tags"]["major_brand"], "M4A ");
    EXPECT_EQ(format["tags"]["title"], "A minute");
    EXPECT_EQ(format["tags"]["artist"], "Narrator");
    EXPECT_EQ(format["tags"]["comment"], kAiNoticeSentence);
    EXPECT_EQ(format["tags"]["encoder"], "Tallowby");
    EXPECT_NEAR(seconds_of(format["duration"]), 60.0, 0.05);
    EXPECT_EQ(j["streams"][0]["codec_name"], "aac");
    EXPECT_EQ(j["streams"][0]["channels"], 1);
    // The encoder's actual rate varies with the material, so the check is a band of 76,000 to
    // 116,000 around 96,000.
    EXPECT_NEAR(std::stod(j["streams"][0]["bit_rate"].get<std::string>()), 96000, 20000);

    std::string errors;
    auto decoded = testing_support::ffmpeg_decode(path, 24000, &errors);
    ASSERT_TRUE(decoded) << errors;
    EXPECT_EQ(errors, "");
    EXPECT_NEAR(testing_support::rms(*decoded), testing_support::rms(*samples_), 0.01);
}

// A clipboard that is busy for its first `busy` opens and records what happens to it.
class FakeClipboard final : public Clipboard {
  public:
    int busy = 0;
    bool fail_empty = false;
    bool fail_set = false;
    int opens = 0;
    int closes = 0;
    bool emptied = false;
    std::vector<fs::path> files;

    // Each refused open uses up one of `busy`, so busy = 3 succeeds on the fourth call. Refused
    // calls count in `opens` too.
    Status open() override {
        ++opens;
        if (busy > 0) {
            --busy;
            return fail("held by another program");
        }
        return {};
    }
    Status empty() override {
        if (fail_empty) return fail("cannot empty");
        emptied = true;
        return {};
    }
    // Copies the paths, since the span may point at storage that ends with the caller's call.
    Status set_files(std::span<const fs::path> f) override {
        if (fail_set) return fail("cannot set");
        files.assign(f.begin(), f.end());
        return {};
    }
    void close() override { ++closes; }
};

TEST(CopyFileToClipboard, WaitsForTheClipboardAndPlacesTheFullPath) {
    const fs::path dir = work_dir() / "clip";
    fs::create_directories(dir / "sub");
    testing_support::write_bytes(dir / "clip.m4a", "x");
    // A path relative to the current directory would mean nothing to the program that pastes, so
    // the copy has to make it absolute first.
    const fs::path relative = fs::relative(dir / "sub" / ".." / "clip.m4a");

    FakeClipboard board;
    board.busy = 3;
    ASSERT_TRUE(copy_file_to_clipboard(board, relative));
    EXPECT_EQ(board.opens, 4);
    EXPECT_TRUE(board.emptied);
    EXPECT_EQ(board.files, (std::vector<fs::path>{fs::canonical(dir / "clip.m4a")}));
    EXPECT_TRUE(board.files[0].is_absolute());
    EXPECT_EQ(board.closes, 1);

    // More refusals than the function has patience for: it retries, then gives up with the last
    // reason in the chain. It must not close a clipboard it never opened.
    FakeClipboard held;
    held.busy = 1000;
    auto r = copy_file_to_clipboard(held, dir / "clip.m4a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "open the clipboard: held by another program");
    EXPECT_GT(held.opens, 1);
    EXPECT_EQ(held.closes, 0);

    // A missing file leaves the clipboard as it was.
    FakeClipboard untouched;
    EXPECT_FALSE(copy_file_to_clipboard(untouched, dir / "gone.m4a"));
    EXPECT_EQ(untouched.opens, 0);

    // Once the clipboard is open, a failure in either later step must still close it exactly once,
    // or other programs would stay locked out. message() is the outer text alone, while chain()
    // adds the cause.
    for (bool empty_fails : {true, false}) {
        FakeClipboard failing;
        failing.fail_empty = empty_fails;
        failing.fail_set = !empty_fails;
        auto f = copy_file_to_clipboard(failing, dir / "clip.m4a");
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().message(),
                  empty_fails ? "empty the clipboard" : "put the file on the clipboard");
        EXPECT_EQ(failing.closes, 1);
    }
}

}  // namespace
}  // namespace quenlo
