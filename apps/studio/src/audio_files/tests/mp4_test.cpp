/*
 * Checks the MP4 writer box by box: header fields, sample tables, tags, chapters, the notice
 * packet and the errors passed on from its reader and sink. The writer gets the frame sizes up
 * front, because the movie box with all offsets goes out before the media data, and then pulls the
 * payload from a reader and pushes bytes to a sink. Most tests feed a counted byte pattern and
 * look up boxes by path in the result. Files of several gigabytes go through a sink that keeps
 * only both ends. The last test encodes real audio and has ffprobe and ffmpeg read the finished
 * audiobook.
 */
#include "apps/studio/src/audio_files/mp4.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <numeric>

#include "apps/studio/src/audio_files/encoder.h"
#include "apps/studio/src/audio_files/tests/audiofiles_support.h"

namespace quenlo {
namespace {

using testing_support::be;
using testing_support::Box;
using testing_support::boxes;
using testing_support::find_box;

// A payload reader over bytes i % 251, counting what it was asked for.
struct PatternReader {
    std::uint64_t available = 0;
    std::uint64_t given = 0;
    std::uint64_t largest_request = 0;
    bool fill = true;

    // Gives at most what is left and returns 0 once `available` is used up, which stands for the
    // end of the source. Pass it by std::ref: a copy would do the counting and leave the test's
    // own object at zero.
    Result<std::size_t> operator()(std::span<char> buf) {
        largest_request = std::max<std::uint64_t>(largest_request, buf.size());
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), available - given));
        // 251 is prime and below 256, so the pattern doesn't line up with power-of-two blocks and
        // a block read twice or skipped would show. Without `fill` the buffer stays as it came,
        // which saves time on huge payloads.
        if (fill)
            for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((given + i) % 251);
        given += n;
        return n;
    }
};

std::string make_mp4(const std::vector<std::uint32_t>& sizes, const Mp4Tags& tags,
                     const std::vector<Mp4Chapter>& chapters = {}) {
    PatternReader reader;
    // The reader holds exactly the sum of the sizes. The 64-bit start value makes the sum 64-bit
    // as well.
    reader.available = std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0});
    std::string out;
    auto s = write_mp4_stream(
        [&out](std::string_view b) -> Status {
            out += b;
            return {};
        },
        sizes, std::ref(reader), tags, chapters);
    // EXPECT is used because ASSERT can't return from a function with a result; on failure the
    // caller gets the bytes written so far.
    EXPECT_TRUE(s) << s.error().chain();
    return out;
}

// Records a failure and goes on with an empty Box when the path isn't found. An index such as
// trak[1] counts from zero, so it names the second track.
Box get(std::string_view file, std::string_view path) {
    auto b = find_box(file, path);
    if (!b) ADD_FAILURE() << "no box " << path;
    return b.value_or(Box{});
}

std::vector<std::string> top_types(std::string_view file) {
    std::vector<std::string> out;
    for (const auto& b : boxes(file)) out.push_back(b.type);
    return out;
}

// The 32-bit values of a full box's payload after its version and flags.
std::uint64_t field(const Box& b, std::size_t at, int bytes = 4) {
    return be(b.payload, 4 + at, bytes);
}

TEST(Mp4Writer, OneFrameFile) {
    const std::string file = make_mp4({300}, Mp4Tags{});
    EXPECT_EQ(top_types(file), (std::vector<std::string>{"ftyp", "moov", "mdat", "uuid"}));
    // The box is 28 bytes (octal 034): 8 of header, the main brand, a zero minor version and three
    // compatible brands. Later offsets count on this length.
    EXPECT_EQ(file.substr(0, 28), std::string("\0\0\0\034ftypM4A \0\0\0\0M4A mp42isom", 28));

    const Box mvhd = get(file, "moov/mvhd");
    EXPECT_EQ(mvhd.size, 108u);
    EXPECT_EQ(mvhd.payload[0], 0);     // version 0
    EXPECT_EQ(field(mvhd, 8), 1000u);  // time scale
    // 1,024 / 48,000 s is 21.33 ms, and the fraction is dropped. The movie and track headers count
    // in milliseconds, the media header in samples.
    EXPECT_EQ(field(mvhd, 12), 21u);   // 1,024 samples in ms
    EXPECT_EQ(field(mvhd, 92), 2u);    // next track id

    const Box tkhd = get(file, "moov/trak/tkhd");
    EXPECT_EQ(tkhd.size, 92u);
    EXPECT_EQ(be(tkhd.payload, 0, 4), 7u);  // version 0, flags 7
    EXPECT_EQ(field(tkhd, 8), 1u);
    EXPECT_EQ(field(tkhd, 16), 21u);
    // Fixed point with 8 fraction bits, so 0x0100 is full volume, 1.0.
    EXPECT_EQ(field(tkhd, 32, 2), 0x0100u);  // volume

    const Box mdhd = get(file, "moov/trak/mdia/mdhd");
    EXPECT_EQ(mdhd.size, 32u);
    EXPECT_EQ(field(mdhd, 8), 48000u);
    EXPECT_EQ(field(mdhd, 12), 1024u);
    EXPECT_EQ(field(mdhd, 16, 2), 0x55C4u);
    const Box hdlr = get(file, "moov/trak/mdia/hdlr");
    // 8 bytes of box header, 24 bytes of fixed fields and the 13-byte name with its closing zero.
    EXPECT_EQ(hdlr.size, 45u);
    EXPECT_EQ(hdlr.payload.substr(8, 4), "soun");
    EXPECT_EQ(hdlr.payload.substr(24), std::string("SoundHandler\0", 13));
    EXPECT_EQ(get(file, "moov/trak/mdia/minf/smhd").size, 16u);
    EXPECT_EQ(get(file, "moov/trak/mdia/minf/dinf").size, 36u);
    EXPECT_EQ(get(file, "moov/trak/mdia/minf/dinf/dref/url ").size, 12u);

    const Box mp4a = get(file, "moov/trak/mdia/minf/stbl/stsd/mp4a");
    EXPECT_EQ(mp4a.size, 75u);
    EXPECT_EQ(be(mp4a.payload, 16, 2), 1u);           // channels
    // The rate is 16.16 fixed point: 0xBB80 is 48,000 and the lower half is the zero fraction.
    EXPECT_EQ(be(mp4a.payload, 24, 4), 0xBB800000u);  // 48,000 Hz
    const Box esds = get(file, "moov/trak/mdia/minf/stbl/stsd/mp4a/esds");
    EXPECT_EQ(esds.size, 39u);
    // Skips version and flags. The outer descriptor's length 0x19 is 25, which with its tag and
    // length bytes fills the 27 bytes left in the box.
    const std::string_view d = esds.payload.substr(4);
    EXPECT_EQ(d.substr(0, 5), std::string("\x03\x19\x00\x01\x00", 5));
    EXPECT_EQ(d.substr(5, 4), std::string("\x04\x11\x40\x15", 4));
    EXPECT_EQ(be(d, 9, 3), 300u);      // buffer size: the largest frame
    // One frame of 300 bytes is 2,400 bits over 1,024 samples, and 2,400 * 48,000 / 1,024 is
    // 112,500. With a single frame the maximum and the average are the same.
    EXPECT_EQ(be(d, 12, 4), 112500u);  // maximum bit rate
    EXPECT_EQ(be(d, 16, 4), 112500u);  // average bit rate
    EXPECT_EQ(d.substr(20), std::string("\x05\x02\x11\x88\x06\x01\x02", 7));

    const Box stts = get(file, "moov/trak/mdia/minf/stbl/stts");
    // One run of one frame lasting 0x0400 = 1,024 samples.
    EXPECT_EQ(stts.payload.substr(4), std::string("\0\0\0\x01\0\0\0\x01\0\0\x04\0", 12));
    const Box stsc = get(file, "moov/trak/mdia/minf/stbl/stsc");
    EXPECT_EQ(stsc.payload.substr(4), std::string("\0\0\0\x01\0\0\0\x01\0\0\0\x01\0\0\0\x01", 16));
    const Box stsz = get(file, "moov/trak/mdia/minf/stbl/stsz");
    // A common size of 0 means that each frame has its own entry: one entry follows, 0x012C = 300.
    EXPECT_EQ(stsz.payload.substr(4), std::string("\0\0\0\0\0\0\0\x01\0\0\x01\x2c", 12));
    const Box stco = get(file, "moov/trak/mdia/minf/stbl/stco");
    const Box moov = get(file, "moov");
    // The offset counts from the start of the file: ftyp, then moov, then the 8-byte mdat header.
    // It depends on the size of the movie box that contains it, so that size must be known before
    // the box is written.
    EXPECT_EQ(field(stco, 4), 28 + moov.size + 8);

    const Box mdat = get(file, "mdat");
    EXPECT_EQ(mdat.size, 308u);
    EXPECT_EQ(mdat.offset + 8, field(stco, 4));
    // Payload byte 250 is the last before the pattern wraps to 0, so this shows that the reader's
    // bytes arrive in place.
    EXPECT_EQ(static_cast<unsigned char>(mdat.payload[250]), 250u);

    const Box uuid = get(file, "uuid");
    EXPECT_EQ(uuid.payload.substr(0, 16),
              "\xBE\x7A\xCF\xCB\x97\xA9\x42\xE8\x9C\x71\x99\x94\x91\xE3\xAF\xAC");
    EXPECT_EQ(uuid.payload.substr(16), ai_notice());
    EXPECT_EQ(uuid.offset + uuid.size, file.size());

    // Without chapters there must be no reference to a chapter track, no second track and no
    // chapter list.
    EXPECT_FALSE(find_box(file, "moov/trak/tref"));
    EXPECT_FALSE(find_box(file, "moov/trak[1]"));
    EXPECT_FALSE(find_box(file, "moov/udta/chpl"));
}

TEST(Mp4Writer, NoFrames) {
    const std::string file = make_mp4({}, Mp4Tags{});
    EXPECT_EQ(field(get(file, "moov/mvhd"), 12), 0u);
    EXPECT_EQ(field(get(file, "moov/trak/mdia/mdhd"), 12), 0u);
    const Box stts = get(file, "moov/trak/mdia/minf/stbl/stts");
    // The single run stays in the table with a count of 0, still at 1,024 samples a frame.
    EXPECT_EQ(stts.payload.substr(4), std::string("\0\0\0\x01\0\0\0\0\0\0\x04\0", 12));
    const Box stsz = get(file, "moov/trak/mdia/minf/stbl/stsz");
    EXPECT_EQ(stsz.payload.substr(4), std::string(8, '\0'));
    const std::string_view esds =
        get(file, "moov/trak/mdia/minf/stbl/stsd/mp4a/esds").payload.substr(4);
    EXPECT_EQ(be(esds, 9, 3), 0u);
    // With no duration to divide by, the bit rate is written as 0.
    EXPECT_EQ(be(esds, 12, 4), 0u);
    EXPECT_EQ(get(file, "mdat").size, 8u);
    EXPECT_TRUE(find_box(file, "uuid"));
}

// The ilst items as (key, type indicator, value).
std::vector<std::tuple<std::string, std::uint32_t, std::string>> items(std::string_view file) {
    std::vector<std::tuple<std::string, std::uint32_t, std::string>> out;
    const Box ilst = get(file, "moov/udta/meta/ilst");
    for (const Box& item : boxes(ilst.payload)) {
        const auto data = boxes(item.payload);
        EXPECT_EQ(data.size(), 1u);
        EXPECT_EQ(data[0].type, "data");
        // A data box's payload is a 4-byte type, 4 more bytes and then the value, so the value
        // starts at 8.
        out.emplace_back(item.type, be(data[0].payload, 0, 4),
                         std::string(data[0].payload.substr(8)));
    }
    return out;
}

TEST(Mp4Writer, TagsTrimmedAndInOrder) {
    Mp4Tags tags;
    // A title of spaces is empty after trimming and, like the empty genre, leaves no item behind.
    // Spaces inside a value stay, as in "The Album".
    tags.title = "   ";
    tags.album = "  The Album ";
    tags.artist = "Ann\u00e9e";
    tags.genre = "";
    // 258 is 0x0102, so both bytes of the total are non-zero and a wrong byte order would show in
    // the trkn value below.
    tags.track = std::pair<std::uint16_t, std::uint16_t>{3, 258};
    const std::string file = make_mp4({10, 20}, tags);
    using Item = std::tuple<std::string, std::uint32_t, std::string>;
    EXPECT_EQ(items(file), (std::vector<Item>{
                               {"\251alb", 1, "The Album"},
                               {"\251ART", 1, "Ann\u00e9e"},
                               {"\251cmt", 1, std::string(kAiNoticeSentence)},
                               {"\251too", 1, "Tallowby"},
                               {"trkn", 0, std::string("\0\0\0\x03\x01\x02\0\0", 8)},
                           }));
    const Box hdlr = get(file, "moov/udta/meta/hdlr");
    EXPECT_EQ(hdlr.size, 33u);
    EXPECT_EQ(hdlr.payload.substr(8, 8), "mdirappl");

    Mp4Tags book;
    book.title = " Book ";
    book.audiobook = true;
    const std::string m4b = make_mp4({10}, book);
    // The audiobook flag changes both the main brand at 8 and the first compatible brand at 16,
    // and adds the stik item.
    EXPECT_EQ(m4b.substr(8, 4), "M4B ");
    EXPECT_EQ(m4b.substr(16, 4), "M4B ");
    EXPECT_EQ(items(m4b), (std::vector<Item>{
                              {"\251nam", 1, "Book"},
                              {"\251cmt", 1, std::string(kAiNoticeSentence)},
                              {"\251too", 1, "Tallowby"},
                              {"stik", 21, "\x02"},
                          }));
}

// Chapter i starts i * frames_each frames in, counted in samples at 1,024 a frame: with 3 frames
// each, the second chapter starts at 3,072.
std::vector<Mp4Chapter> chapters_every(std::size_t count, std::uint64_t frames_each) {
    std::vector<Mp4Chapter> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back({"Chapter " + std::to_string(i + 1), i * frames_each * 1024});
    return out;
}

TEST(Mp4Writer, ChapterTrackHoldsEveryChapterAndTheListAtMost255) {
    const std::vector<std::uint32_t> sizes(900, 100);  // 300 chapters of 3 frames
    const auto chapters = chapters_every(300, 3);
    Mp4Tags tags;
    tags.audiobook = true;
    const std::string file = make_mp4(sizes, tags, chapters);

    // The chapters take track 2, so the next free id moves to 3, and the sound track points at
    // them through a 12-byte chap entry holding that id.
    EXPECT_EQ(field(get(file, "moov/mvhd"), 92), 3u);
    const Box tref = get(file, "moov/trak/tref");
    EXPECT_EQ(tref.size, 20u);
    EXPECT_EQ(tref.payload, std::string("\0\0\0\014chap\0\0\0\x02", 12));

    const Box tkhd = get(file, "moov/trak[1]/tkhd");
    // Flags 0 leave the track disabled, so players use it for chapters and don't present it as a
    // track of its own.
    EXPECT_EQ(be(tkhd.payload, 0, 4), 0u);  // flags 0
    EXPECT_EQ(field(tkhd, 8), 2u);
    EXPECT_EQ(field(tkhd, 32, 2), 0u);  // volume 0
    const Box mdhd = get(file, "moov/trak[1]/mdia/mdhd");
    EXPECT_EQ(field(mdhd, 8), 1000u);
    // 921,600 samples are 19,200 ms, which is 300 chapters of 64 ms.
    const std::uint64_t duration_ms = 900ull * 1024 * 1000 / 48000;
    EXPECT_EQ(field(mdhd, 12), duration_ms);
    const Box hdlr = get(file, "moov/trak[1]/mdia/hdlr");
    EXPECT_EQ(hdlr.size, 47u);
    EXPECT_EQ(hdlr.payload.substr(8, 4), "text");
    EXPECT_EQ(get(file, "moov/trak[1]/mdia/minf/gmhd").size, 76u);
    EXPECT_EQ(get(file, "moov/trak[1]/mdia/minf/gmhd/gmin").size, 24u);
    EXPECT_EQ(get(file, "moov/trak[1]/mdia/minf/stbl/stsd/text").size, 59u);

    const Box stts = get(file, "moov/trak[1]/mdia/minf/stbl/stts");
    ASSERT_EQ(field(stts, 0), 300u);
    std::uint64_t total = 0;
    // Each chapter has its own 8-byte entry, a count of 1 and then its length, and the lengths
    // must add up to the whole duration or the last chapters would drift against the audio.
    for (std::size_t i = 0; i < 300; ++i) {
        EXPECT_EQ(field(stts, 4 + 8 * i), 1u);
        total += field(stts, 8 + 8 * i);
    }
    EXPECT_EQ(total, duration_ms);
    EXPECT_EQ(field(stts, 8), 64u);  // 3,072 samples: 64 ms
    const Box stsz = get(file, "moov/trak[1]/mdia/minf/stbl/stsz");
    ASSERT_EQ(field(stsz, 4), 300u);
    // A text sample is a 2-byte length, the title and a 12-byte encd box that marks the encoding.
    EXPECT_EQ(field(stsz, 8), 2u + 9 + 12);  // "Chapter 1"

    const std::uint64_t audio_at = field(get(file, "moov/trak/mdia/minf/stbl/stco"), 4);
    const std::uint64_t text_at = field(get(file, "moov/trak[1]/mdia/minf/stbl/stco"), 4);
    // The titles follow the audio in the same mdat: 900 frames of 100 bytes are 90,000 bytes. The
    // box must then reach right up to the uuid box.
    EXPECT_EQ(text_at, audio_at + 90000);
    EXPECT_EQ(file.substr(text_at, 23), std::string("\0\011Chapter 1\0\0\0\014encd\0\0\x01\0", 23));
    const Box mdat = get(file, "mdat");
    EXPECT_EQ(mdat.offset + mdat.size, get(file, "uuid").offset);

    const Box chpl = get(file, "moov/udta/chpl");
    EXPECT_EQ(chpl.payload[0], 1);  // version 1
    // The list's count is a single byte, so it stops at 255 chapters while the track above holds
    // all 300.
    ASSERT_EQ(static_cast<unsigned char>(chpl.payload[8]), 255u);
    std::size_t at = 9;
    for (std::size_t i = 0; i < 255; ++i) {
        // Start times are in units of 100 ns: chapter 2 starts at 3,072 samples, 0.064 s, which is
        // 640,000. Each entry is that 8-byte time, a length byte and the title.
        EXPECT_EQ(be(chpl.payload, at, 8), i * 3 * 1024 * 10'000'000 / 48000);
        const std::size_t len = static_cast<unsigned char>(chpl.payload[at + 8]);
        EXPECT_EQ(chpl.payload.substr(at + 9, len), chapters[i].title);
        at += 9 + len;
    }
    // The walk must end exactly at the end of the box, so no chapter past the 255th has left bytes
    // behind.
    EXPECT_EQ(at, chpl.payload.size());
}

TEST(Mp4Writer, ChapterTitlesAreCut) {
    std::string two_byte;
    for (int i = 0; i < 150; ++i) two_byte += "\u00e9";  // 300 bytes
    std::string three_byte;
    for (int i = 0; i < 400; ++i) three_byte += "\u20ac";  // 1,200 bytes
    const std::vector<Mp4Chapter> chapters = {{two_byte, 0}, {three_byte, 1024}};

    const auto samples = chapter_text_samples(chapters);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].size(), 2u + 300 + 12);
    EXPECT_EQ(samples[0].substr(2, 300), two_byte);
    // 1,000 is 333 characters of 3 bytes and one byte more, so the limit for the track falls in
    // the middle of a character.
    EXPECT_EQ(samples[1].size(), 2u + 1000 + 12);  // cut by bytes, inside a character
    EXPECT_EQ(be(samples[1], 0, 2), 1000u);
    EXPECT_EQ(samples[1].substr(2, 1000), three_byte.substr(0, 1000));

    const std::string file = make_mp4({50, 50}, Mp4Tags{}, chapters);
    const Box chpl = get(file, "moov/udta/chpl");
    EXPECT_EQ(static_cast<unsigned char>(chpl.payload[8]), 2u);
    // A title length in the list is one byte. 255 would split a 2-byte character, so the cut falls
    // back to 127 characters or 254 bytes; the 3-byte title fits 85 characters in exactly 255. The
    // first entry's length is at 9 + 8 = 17 and its text at 18.
    EXPECT_EQ(static_cast<unsigned char>(chpl.payload[17]), 254u);  // whole characters only
    EXPECT_EQ(chpl.payload.substr(18, 254), two_byte.substr(0, 254));
    const std::size_t second = 18 + 254;
    EXPECT_EQ(be(chpl.payload, second, 8), 1024ull * 10'000'000 / 48000);
    EXPECT_EQ(static_cast<unsigned char>(chpl.payload[second + 8]), 255u);  // 85 characters
}

TEST(Mp4Writer, ChapterStartingAfterTheNextGetsNoLength) {
    // The starts are 0, 1,000 and 500 ms. The second chapter would last -500 ms, which as an
    // unsigned 32-bit value would be enormous, so it is held at 0. The third runs from its own
    // start to the end, 1,505 ms.
    const std::vector<Mp4Chapter> chapters = {{"a", 0}, {"b", 48000}, {"c", 24000}};
    const std::string file = make_mp4(std::vector<std::uint32_t>(94, 10), Mp4Tags{}, chapters);
    const Box stts = get(file, "moov/trak[1]/mdia/minf/stbl/stts");
    // 94 frames: 96,256 samples, 2,005 ms.
    EXPECT_EQ(field(stts, 8), 1000u);
    EXPECT_EQ(field(stts, 16), 0u);
    EXPECT_EQ(field(stts, 24), 2005u - 500);
}

TEST(Mp4Writer, PayloadReaderOutcomes) {
    const std::vector<std::uint32_t> sizes = {100, 100, 100};
    std::string out;
    auto sink = [&out](std::string_view b) -> Status {
        out += b;
        return {};
    };

    PatternReader short_reader;
    // Ten bytes short of what the sizes promise. The movie box is already out by then, so the
    // writer can only report the shortfall, with both counts.
    short_reader.available = 290;
    auto early = write_mp4_stream(sink, sizes, std::ref(short_reader), Mp4Tags{}, {});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().chain(), "audio ended early (290 of 300 bytes)");

    ByteReader broken = [](std::span<char>) -> Result<std::size_t> { return fail("read failed"); };
    auto failed = write_mp4_stream(sink, sizes, broken, Mp4Tags{}, {});
    ASSERT_FALSE(failed);
    // The errors of the reader here and of the sink below come through unchanged, with no text put
    // in front.
    EXPECT_EQ(failed.error().chain(), "read failed");

    // A source holding more than the sizes promise is read only as far as they go.
    PatternReader long_reader;
    long_reader.available = 1'000'000;
    std::string file;
    ASSERT_TRUE(write_mp4(file, sizes, std::ref(long_reader), Mp4Tags{}));
    // The sizes alone bound the reading, so the rest of the source is still there for whoever
    // reads it next.
    EXPECT_EQ(long_reader.given, 300u);
    EXPECT_EQ(get(file, "mdat").size, 308u);

    ByteSink refusing = [](std::string_view) -> Status { return fail("disk full"); };
    PatternReader reader;
    reader.available = 300;
    auto refused = write_mp4_stream(refusing, sizes, std::ref(reader), Mp4Tags{}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "disk full");
}

TEST(Mp4Writer, MuxM4aFromFramesInMemory) {
    // The empty frame in the middle must keep its entry with size 0. Dropping it would shorten the
    // track by 1,024 samples and move what follows; it only adds no bytes to the media data.
    std::vector<std::vector<std::uint8_t>> frames = {{1, 2, 3}, {}, {4, 5, 6, 7}};
    Mp4Tags tags;
    tags.title = "x";
    auto file = mux_m4a(frames, tags);
    ASSERT_TRUE(file);
    const Box stsz = get(*file, "moov/trak/mdia/minf/stbl/stsz");
    EXPECT_EQ(field(stsz, 4), 3u);
    EXPECT_EQ(field(stsz, 12), 0u);
    EXPECT_EQ(get(*file, "mdat").payload, std::string("\x01\x02\x03\x04\x05\x06\x07", 7));
}

// A sink that counts and keeps only the file's head and tail, for files of several gigabytes.
struct CountingSink {
    std::size_t keep_head = 1 << 20;
    std::uint64_t count = 0;
    std::string head;
    std::string tail;  // at least the last 64 KiB
    static constexpr std::size_t kTail = 1 << 16;

    // A block of 64 KiB or more replaces the tail by its own end. Smaller ones are appended, and
    // the tail is cut back to 64 KiB only once it passes 128 KiB, so not every small write has to
    // move the whole buffer.
    Status operator()(std::string_view b) {
        if (head.size() < keep_head) head += b.substr(0, keep_head - head.size());
        if (b.size() >= kTail) {
            tail = b.substr(b.size() - kTail);
        } else {
            tail += b;
            if (tail.size() > 2 * kTail) tail.erase(0, tail.size() - kTail);
        }
        count += b.size();
        return {};
    }
};

// Frames of 64 KiB adding up to `total` bytes.
std::vector<std::uint32_t> frames_totalling(std::uint64_t total) {
    std::vector<std::uint32_t> sizes(total / 65536, 65536);
    if (total % 65536) sizes.push_back(static_cast<std::uint32_t>(total % 65536));
    return sizes;
}

TEST(Mp4Writer, LargeMediaDataFromSizesAlone) {
    struct Case {
        std::uint64_t payload;
        bool co64;
        bool large_header;
    };
    // The pairs sit on either side of two limits. Offsets turn 64-bit once the payload reaches
    // 2^31 bytes. The mdat size includes its 8-byte header, so 0xFFFFFFF7 gives 0xFFFFFFFF, the
    // last 32-bit value, and one byte more needs the large header.
    const Case cases[] = {
        {0x7FFFFFFFull, false, false},
        {0x80000000ull, true, false},
        {0xFFFFFFF7ull, true, false},
        {0xFFFFFFF8ull, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const auto sizes = frames_totalling(c.payload);
        CountingSink sink;
        PatternReader reader;
        reader.available = c.payload;
        reader.fill = false;  // the counting sink never looks at the payload
        ASSERT_TRUE(write_mp4_stream(std::ref(sink), sizes, std::ref(reader), Mp4Tags{}, {}));
        const std::string_view head = sink.head;
        // The kept head ends inside mdat, so the mdat header is read by its offset after ftyp and
        // moov. The head must hold the whole movie box: 65,536 frames take 256 KiB of sizes, well
        // within 1 MiB.
        const Box moov = boxes(head)[1];
        ASSERT_EQ(moov.type, "moov");
        const std::size_t mdat_at = 28 + moov.size;
        const std::string_view stbl_path = "moov/trak/mdia/minf/stbl/";
        EXPECT_EQ(find_box(head, std::string(stbl_path) + "co64").has_value(), c.co64);
        EXPECT_EQ(find_box(head, std::string(stbl_path) + "stco").has_value(), !c.co64);
        const Box offsets = get(head, std::string(stbl_path) + (c.co64 ? "co64" : "stco"));
        const std::uint64_t first = c.co64 ? field(offsets, 4, 8) : field(offsets, 4);
        if (c.large_header) {
            // A 32-bit size of 1 says that the real size follows the type as 8 bytes. The header
            // is then 16 bytes, which the total and the first offset both have to include.
            EXPECT_EQ(be(head, mdat_at, 4), 1u);
            EXPECT_EQ(head.substr(mdat_at + 4, 4), "mdat");
            EXPECT_EQ(be(head, mdat_at + 8, 8), c.payload + 16);
            EXPECT_EQ(first, mdat_at + 16);
        } else {
            EXPECT_EQ(be(head, mdat_at, 4), c.payload + 8);
            EXPECT_EQ(first, mdat_at + 8);
        }
        // The file is the head, the payload and the XMP box, and nothing was read twice.
        EXPECT_EQ(reader.given, c.payload);
        // Box header, 16-byte identifier and packet. `first` already covers everything ahead of
        // the payload, so the three parts must give the exact byte count.
        const std::size_t uuid_size = 8 + 16 + ai_notice().size();
        EXPECT_EQ(sink.count, first + c.payload + uuid_size);
        EXPECT_EQ(sink.tail.substr(sink.tail.size() - uuid_size + 4, 4), "uuid");
    }
}

TEST(Mp4Writer, MediaHeaderVersion1PastTheThirtyTwoBitSampleCount) {
    // 4,194,304 frames are 2^32 samples: only the sound track's media header needs 64 bits.
    const std::vector<std::uint32_t> sizes(4'194'304, 1);
    CountingSink sink;
    // The size table alone takes 4 bytes a frame, 16 MiB, so the default head of 1 MiB would cut
    // the movie box short.
    sink.keep_head = 32 << 20;  // the whole movie box
    PatternReader reader;
    reader.available = sizes.size();
    ASSERT_TRUE(write_mp4_stream(std::ref(sink), sizes, std::ref(reader), Mp4Tags{}, {}));
    std::string_view head = sink.head;
    const Box mdhd = get(head, "moov/trak/mdia/mdhd");
    EXPECT_EQ(mdhd.payload[0], 1);
    // Version 1 widens the two times and the duration to 8 bytes each, 12 bytes more than the 32
    // of version 0. That moves the time scale to 16 and the duration to 20.
    EXPECT_EQ(mdhd.size, 44u);
    EXPECT_EQ(field(mdhd, 16), 48000u);
    EXPECT_EQ(field(mdhd, 20, 8), 4'294'967'296ull);
    EXPECT_EQ(get(head, "moov/mvhd").payload[0], 0);
    EXPECT_EQ(get(head, "moov/trak/tkhd").payload[0], 0);
    // 2^32 samples are 2^32 / 48 ms, which still fits 32 bits, so the headers that count in
    // milliseconds stay at version 0.
    EXPECT_EQ(field(get(head, "moov/mvhd"), 12), 89'478'485u);
}

TEST(AiNotice, PacketLayout) {
    const std::string xmp = ai_notice();
    std::vector<std::string> lines;
    for (std::size_t at = 0;;) {
        const std::size_t nl = xmp.find('\n', at);
        // On the last line nl is npos, and the huge length makes substr take the rest. A newline
        // at the end of the packet would add an empty fifteenth line.
        lines.push_back(xmp.substr(at, nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[0], "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>");
    EXPECT_EQ(lines[1], "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">");
    EXPECT_EQ(lines[2].substr(0, 10), " <rdf:RDF ");
    EXPECT_EQ(lines[3], "  <rdf:Description rdf:about=\"\"");
    // The attribute lines are indented by exactly four spaces; the second check rules out a fifth.
    for (int i = 4; i <= 8; ++i) {
        EXPECT_EQ(lines[i].substr(0, 4), "    ");
        EXPECT_NE(lines[i][4], ' ');
    }
    EXPECT_EQ(lines[7],
              "    Iptc4xmpExt:DigitalSourceType=\"" + std::string(kDigitalSourceType) + "\"");
    EXPECT_EQ(lines[8], "    xmp:CreatorTool=\"Tallowby\">");
    EXPECT_EQ(lines[9], "   <dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">" +
                            std::string(kAiNoticeSentence) +
                            "</rdf:li></rdf:Alt></dc:description>");
    EXPECT_EQ(lines[10], "  </rdf:Description>");
    EXPECT_EQ(lines[11], " </rdf:RDF>");
    EXPECT_EQ(lines[12], "</x:xmpmeta>");
    EXPECT_EQ(lines[13], "<?xpacket end=\"r\"?>");
    EXPECT_EQ(kDigitalSourceType.size(), 70u);
}

// Outside readers: what ffprobe and ffmpeg make of an audiobook with more chapters than the list
// can hold.
TEST(Mp4Writer, FfprobeReadsAudiobookChaptersAndTags) {
    // 24,000 Hz in, while the frames come out at 48,000 Hz, so 30 seconds give some 1,400 frames
    // of 1,024 samples.
    const auto samples = testing_support::sine(30.0, 440.0, 0.3, 24000);
    auto frames = encode_all(EncoderFormat::Aac, samples);
    ASSERT_TRUE(frames) << frames.error().chain();
    std::vector<std::uint32_t> sizes;
    std::string payload;
    for (const auto& f : *frames) {
        sizes.push_back(static_cast<std::uint32_t>(f.size()));
        payload.append(reinterpret_cast<const char*>(f.data()), f.size());
    }
    const std::size_t count = 300;
    // Whole division gives 4 frames or about 85 ms a chapter. The frames left over fall to the
    // last chapter, which runs to the end.
    const std::uint64_t frames_each = sizes.size() / count;
    std::vector<Mp4Chapter> chapters = chapters_every(count, frames_each);
    chapters[0].title = "Opening \u00e9t\u00e9";

    Mp4Tags tags;
    tags.title = "The Book";
    tags.album = "The Book";
    tags.artist = "Jo Writer";
    tags.genre = "Audiobook";
    tags.audiobook = true;
    std::string file;
    std::size_t at = 0;
    // Keeps its place in `at`, which is captured by reference, so the position holds even if the
    // reader is copied. It returns 0 at the end of the payload.
    ByteReader reader = [&](std::span<char> buf) -> Result<std::size_t> {
        const std::size_t n = std::min(buf.size(), payload.size() - at);
        std::memcpy(buf.data(), payload.data() + at, n);
        at += n;
        return n;
    };
    ASSERT_TRUE(write_mp4_stream(
        [&file](std::string_view b) -> Status {
            file += b;
            return {};
        },
        sizes, reader, tags, chapters));
    EXPECT_TRUE(testing_support::within_ends(file, kDigitalSourceType, 256 * 1024));
    const auto path = testing_support::work_dir() / "book.m4b";
    testing_support::write_bytes(path, file);

    auto probe = testing_support::run({"ffprobe", "-v", "error", "-of", "json", "-show_format",
                                       "-show_streams", "-show_chapters", path.string()});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    EXPECT_EQ(probe.err, "");
    const auto j = nlohmann::json::parse(probe.out);
    const auto& format = j["format"];
    EXPECT_NEAR(std::stod(format["duration"].get<std::string>()), sizes.size() * 1024 / 48000.0,
                0.01);
    EXPECT_EQ(format["tags"]["major_brand"], "M4B ");
    EXPECT_EQ(format["tags"]["title"], "The Book");
    EXPECT_EQ(format["tags"]["album"], "The Book");
    EXPECT_EQ(format["tags"]["artist"], "Jo Writer");
    EXPECT_EQ(format["tags"]["genre"], "Audiobook");
    EXPECT_EQ(format["tags"]["comment"], kAiNoticeSentence);
    EXPECT_EQ(format["tags"]["encoder"], "Tallowby");
    const auto& audio = j["streams"][0];
    EXPECT_EQ(audio["codec_name"], "aac");
    EXPECT_EQ(audio["profile"], "LC");
    EXPECT_EQ(audio["sample_rate"], "48000");
    EXPECT_EQ(audio["channels"], 1);

    const auto& ch = j["chapters"];
    // All 300 must show up, which the list with its 255 could not supply, so ffprobe has taken
    // them from the text track.
    ASSERT_EQ(ch.size(), count);
    EXPECT_EQ(ch[0]["tags"]["title"], "Opening \u00e9t\u00e9");
    // The second chapter, the last one that fits the list, the first one past it and the very
    // last. Chapter 0 was renamed and is checked above. The 2 ms allow for starts held in whole
    // milliseconds.
    for (std::size_t i : {1u, 254u, 255u, 299u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ch[i]["tags"]["title"], "Chapter " + std::to_string(i + 1));
        EXPECT_NEAR(std::stod(ch[i]["start_time"].get<std::string>()),
                    i * frames_each * 1024 / 48000.0, 0.002);
    }

    // The audio decodes without complaint and is the tone that went in.
    std::string errors;
    auto decoded = testing_support::ffmpeg_decode(path, 48000, &errors);
    ASSERT_TRUE(decoded) << errors;
    EXPECT_EQ(errors, "");
    // Two frames of leeway for the samples a decoder may add or drop at the ends.
    EXPECT_NEAR(static_cast<double>(decoded->size()), sizes.size() * 1024.0, 2048);
    // Second 1 to second 21, away from the encoder's start and the padded end. The level of a sine
    // is its peak over the square root of 2, here 0.212.
    const std::span<const float> middle = std::span(*decoded).subspan(48000, 48000 * 20);
    EXPECT_NEAR(testing_support::rms(middle), 0.3 / std::sqrt(2.0), 0.02);
}

}  // namespace
}  // namespace quenlo
