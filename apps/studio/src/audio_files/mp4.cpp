/*
 * Builds MP4 audio files from AAC frames whose sizes are known before the first byte is written.
 * The output order is ftyp, moov, mdat and a uuid box with the XMP notice, so the movie box with
 * its tables comes ahead of the audio and has to state where that audio will start. For this the
 * movie box is built twice, once for its size and once with the real offset, and then the audio is
 * copied through a small buffer from a reader. The in-memory entry points wrap the streaming one
 * with a string as the sink and a vector of frames as the source. Chapters, when given, become a
 * second text track whose samples follow the audio inside mdat, and also a short list in the user
 * data.
 */
#include "apps/studio/src/audio_files/mp4.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/utf.h"

namespace quenlo {
namespace {

// All integers in the file are big-endian.
void be16(std::string& o, std::uint16_t v) {
    o.push_back(static_cast<char>(v >> 8));
    o.push_back(static_cast<char>(v & 0xff));
}
void be32(std::string& o, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        o.push_back(static_cast<char>((v >> shift) & 0xff));
}
void be64(std::string& o, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8)
        o.push_back(static_cast<char>((v >> shift) & 0xff));
}
void zeros(std::string& o, std::size_t n) { o.append(n, '\0'); }

// The unity matrix of the movie and track headers, 36 bytes.
void unity_matrix(std::string& o) {
    // 0x00010000 is 1.0 as 16.16 fixed point; the last entry is 1.0 as 2.30, which is why it
    // differs.
    for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u})
        be32(o, v);
}

constexpr std::uint32_t kSampleRate = 48000;
constexpr std::uint32_t kFrameSamples = 1024;
constexpr std::uint64_t kU32Max = 0xFFFFFFFFull;
// 8 bytes of header, brand 4, version 4, brand again 4 and "mp42isom" 8 make 28. The audio offset
// is computed from this constant, so it must change with the ftyp payload in write_mp4_stream.
constexpr std::size_t kFtypSize = 28;
constexpr std::size_t kMaxTextSample = 1000;
// The title length and the chapter count of the chpl box are one byte each, hence 255 for both
// limits.
constexpr std::size_t kMaxChplTitle = 255;
constexpr std::size_t kMaxChplChapters = 255;
// The XMP box identifier BE7ACFCB-97A9-42E8-9C71-999491E3AFAC.
constexpr std::array<unsigned char, 16> kXmpUuid = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                                                    0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};

// What both builds of the movie box read. The spans and the tags pointer only refer to the
// caller's data, which must outlive the struct, and tags must be set because append_moov
// dereferences it.
struct MoovInputs {
    std::span<const Mp4Chapter> chapters;
    std::uint32_t largest_frame = 0;
    std::uint32_t bit_rate = 0;
    std::span<const std::uint32_t> frame_sizes;
    bool use_co64 = false;
    std::uint64_t total_samples = 0;
    std::uint64_t duration_ms = 0;
    std::span<const std::string> text_samples;
    std::uint64_t audio_bytes = 0;
    const Mp4Tags* tags = nullptr;
};

// Durations here are in milliseconds, from the time scale of 1000. Version 1 widens the two times
// and the duration to 64 bits and is used only when the duration needs it, past about 49.7 days.
// The creation and modification times are left at zero.
std::string mvhd_box(std::uint64_t duration_ms, std::uint32_t next_track_id) {
    const bool v1 = duration_ms > kU32Max;
    std::string p;
    if (v1) {
        be64(p, 0);
        be64(p, 0);
        be32(p, 1000);
        be64(p, duration_ms);
    } else {
        be32(p, 0);
        be32(p, 0);
        be32(p, 1000);
        be32(p, static_cast<std::uint32_t>(duration_ms));
    }
    be32(p, 0x00010000);  // rate 1.0
    be16(p, 0x0100);      // volume 1.0
    zeros(p, 10);
    unity_matrix(p);
    zeros(p, 24);
    be32(p, next_track_id);
    return full_box("mvhd", v1 ? 1 : 0, 0, p);
}

// The duration is in the movie's milliseconds, not in the track's own time scale. Flags 7 mark a
// track as enabled and used in movie and preview; 0 leaves it disabled, as the chapter track is.
std::string tkhd_box(std::uint32_t track_id, std::uint8_t flags, std::uint64_t duration_ms,
                     std::uint8_t volume) {
    const bool v1 = duration_ms > kU32Max;
    std::string p;
    if (v1) {
        be64(p, 0);
        be64(p, 0);
        be32(p, track_id);
        be32(p, 0);
        be64(p, duration_ms);
    } else {
        be32(p, 0);
        be32(p, 0);
        be32(p, track_id);
        be32(p, 0);
        be32(p, static_cast<std::uint32_t>(duration_ms));
    }
    zeros(p, 8);
    be16(p, 0);  // layer
    be16(p, 0);  // alternate group
    // Volume is 8.8 fixed point, so 1 becomes 0x0100; the text track passes 0.
    be16(p, static_cast<std::uint16_t>(volume << 8));
    be16(p, 0);
    unity_matrix(p);
    be32(p, 0);  // width
    be32(p, 0);  // height
    return full_box("tkhd", v1 ? 1 : 0, flags, p);
}

// The duration counts units of time_scale. At 48,000 a second the 32-bit field runs out after
// about 24.8 hours, so a long book can need version 1 here while mvhd and tkhd still use version
// 0.
std::string mdhd_box(std::uint32_t time_scale, std::uint64_t duration) {
    const bool v1 = duration > kU32Max;
    std::string p;
    if (v1) {
        be64(p, 0);
        be64(p, 0);
        be32(p, time_scale);
        be64(p, duration);
    } else {
        be32(p, 0);
        be32(p, 0);
        be32(p, time_scale);
        be32(p, static_cast<std::uint32_t>(duration));
    }
    // Three letters of 5 bits, each less 0x60: u 21, n 14, d 4 give 21 * 1024 + 14 * 32 + 4 =
    // 0x55C4.
    be16(p, 0x55C4);  // "und"
    be16(p, 0);
    return full_box("mdhd", v1 ? 1 : 0, 0, p);
}

// The handler must be exactly four bytes: it is appended without a check, and the fields after it
// would shift.
std::string hdlr_box(std::string_view handler, std::string_view name) {
    std::string p;
    be32(p, 0);
    p += handler;
    zeros(p, 12);
    p += name;
    p.push_back('\0');
    return full_box("hdlr", 0, 0, p);
}

std::string dinf_box() {
    std::string dref;
    be32(dref, 1);
    dref += full_box("url ", 0, 1, "");  // media in this file
    return write_box("dinf", full_box("dref", 0, 0, dref));
}

// The base media header of the chapter track, standing where the sound track has its smhd box.
std::string gmhd_box() {
    std::string gmin;
    be16(gmin, 0x0040);  // graphics mode
    be16(gmin, 0x8000);
    be16(gmin, 0x8000);
    be16(gmin, 0x8000);
    be16(gmin, 0);  // balance
    be16(gmin, 0);
    std::string matrix;
    unity_matrix(matrix);
    return write_box("gmhd", full_box("gmin", 0, 0, gmin) + write_box("text", matrix));
}

// A run of `count` samples that each last `delta` units of the track's media time scale.
struct SttsEntry {
    std::uint32_t count;
    std::uint32_t delta;
};

// Opens a box at the end of `o`; close_box fills in its size once the payload is written. The
// sample tables are written in place this way, so the movie box of a long book is never copied.
std::size_t open_box(std::string& o, std::string_view type) {
    const std::size_t at = o.size();
    be32(o, 0);
    o += type;
    return at;
}
std::size_t open_full_box(std::string& o, std::string_view type) {
    const std::size_t at = open_box(o, type);
    be32(o, 0);  // version 0, flags 0
    return at;
}
// The size runs from `at` to the present end of the string, so boxes must be closed innermost
// first and before anything that follows them is appended.
void close_box(std::string& o, std::size_t at) {
    const auto size = static_cast<std::uint32_t>(o.size() - at);
    for (int i = 0; i < 4; ++i) o[at + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
}

// Writes the sample tables for a track whose samples lie back to back from chunk_offset, which
// lets one chunk hold them all. The sizes must be in the order of the bytes in mdat, since a
// player finds a sample by adding up the sizes before it.
void append_stbl(std::string& o, std::string_view sample_entry,
                 std::span<const std::uint32_t> sizes, std::span<const SttsEntry> stts,
                 std::uint64_t chunk_offset, bool use_co64) {
    const std::size_t stbl = open_box(o, "stbl");

    std::size_t box = open_full_box(o, "stsd");
    be32(o, 1);
    o += sample_entry;
    close_box(o, box);

    box = open_full_box(o, "stts");
    be32(o, static_cast<std::uint32_t>(stts.size()));
    for (const auto& e : stts) {
        be32(o, e.count);
        be32(o, e.delta);
    }
    close_box(o, box);

    // The one entry reads: from chunk 1 on, sizes.size() samples in each chunk, sample description
    // 1.
    box = open_full_box(o, "stsc");  // every sample in one chunk
    be32(o, 1);
    be32(o, 1);
    be32(o, static_cast<std::uint32_t>(sizes.size()));
    be32(o, 1);
    close_box(o, box);

    box = open_full_box(o, "stsz");
    // A common size of 0 says that the samples differ and a table of sizes follows.
    be32(o, 0);
    be32(o, static_cast<std::uint32_t>(sizes.size()));
    for (auto v : sizes) be32(o, v);
    close_box(o, box);

    // The flag alone picks the field width, never the value of the offset; moov_size depends on
    // this, as it builds with offset 0.
    box = open_full_box(o, use_co64 ? "co64" : "stco");
    be32(o, 1);
    if (use_co64) {
        be64(o, chunk_offset);
    } else {
        be32(o, static_cast<std::uint32_t>(chunk_offset));
    }
    close_box(o, box);

    close_box(o, stbl);
}

// The descriptor lengths are fixed numbers and must follow any change of content. The decoder
// configuration is 13 bytes plus the 4 of the nested specific information, 17; the ES descriptor
// is 3 + 19 + 3 = 25, counting the tag and length bytes of the two descriptors inside it.
std::string mp4a_entry(std::uint32_t largest_frame, std::uint32_t bit_rate) {
    std::string esds;
    // ES descriptor
    esds.push_back(0x03);
    esds.push_back(25);
    be16(esds, 1);  // ES id
    esds.push_back(0);
    // decoder configuration: MPEG-4 audio, audio stream
    esds.push_back(0x04);
    esds.push_back(17);
    esds.push_back(0x40);
    // Stream type 5 (audio) in the upper six bits and a reserved bit set to 1: 5 * 4 + 1 = 0x15.
    esds.push_back(0x15);
    esds.push_back(static_cast<char>((largest_frame >> 16) & 0xff));
    esds.push_back(static_cast<char>((largest_frame >> 8) & 0xff));
    esds.push_back(static_cast<char>(largest_frame & 0xff));
    // The maximum and the average bit rate; both get the average.
    be32(esds, bit_rate);
    be32(esds, bit_rate);
    // decoder specific information: AAC LC, 48,000 Hz, one channel
    esds.push_back(0x05);
    esds.push_back(2);
    // Bits 00010 (AAC LC), 0011 (48,000 Hz), 0001 (one channel) and three zeros make 0x1188.
    esds.push_back(0x11);
    esds.push_back(static_cast<char>(0x88));
    // SL configuration
    esds.push_back(0x06);
    esds.push_back(1);
    esds.push_back(0x02);

    std::string p;
    zeros(p, 6);
    be16(p, 1);  // data reference index
    zeros(p, 8);
    be16(p, 1);   // channels
    be16(p, 16);  // sample size
    be16(p, 0);
    be16(p, 0);
    be32(p, 0xBB800000);  // 48,000 as 16.16
    p += full_box("esds", 0, 0, esds);
    return write_box("mp4a", p);
}

std::string text_sample_entry() {
    std::string p;
    zeros(p, 6);
    be16(p, 1);  // data reference index
    be32(p, 0);  // display flags
    be32(p, 1);  // justification
    zeros(p, 35);
    return write_box("text", p);
}

// One metadata item: a box named by the key around a "data" box. The type tells readers how to
// take the value: 1 is UTF-8 text, 0 is plain bytes and 21 is a signed integer.
std::string data_item(std::string_view key, std::uint32_t type, std::string_view value) {
    std::string data;
    be32(data, type);
    be32(data, 0);  // locale
    data += value;
    return write_box(key, write_box("data", data));
}

std::string ilst_text_item(std::string_view key, std::string_view text) {
    return data_item(key, 1, text);
}

// Builds the tags and the chapter list. Title, album, artist and genre are left out when unset or
// blank after trimming, while the notice and the brand are written for every file.
std::string udta_box(const Mp4Tags& tags, std::span<const Mp4Chapter> chapters) {
    std::string ilst;
    // The keys begin with byte 0xA9, written in octal because a hex escape would run on into the
    // "a" of "alb".
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"\251nam", &tags.title},
        {"\251alb", &tags.album},
        {"\251ART", &tags.artist},
        {"\251gen", &tags.genre},
    };
    for (const auto& [key, value] : texts) {
        if (!*value) continue;
        const std::string_view trimmed = trim(**value);
        if (!trimmed.empty()) ilst += ilst_text_item(key, trimmed);
    }
    ilst += ilst_text_item("\251cmt", kAiNoticeSentence);
    ilst += ilst_text_item("\251too", kBrand);
    if (tags.track) {
        // Eight bytes with the pair in the middle: 3 and 12 give 00 00 00 03 00 0C 00 00.
        std::string v;
        be16(v, 0);
        be16(v, tags.track->first);
        be16(v, tags.track->second);
        be16(v, 0);
        ilst += data_item("trkn", 0, v);
    }
    if (tags.audiobook) ilst += data_item("stik", 21, std::string_view("\x02", 1));

    std::string hdlr;
    be32(hdlr, 0);
    hdlr += "mdirappl";
    zeros(hdlr, 8);
    hdlr.push_back('\0');
    std::string meta = full_box("hdlr", 0, 0, hdlr);
    meta += write_box("ilst", ilst);

    std::string p = full_box("meta", 0, 0, meta);
    if (!chapters.empty()) {
        // Chapters past the 255th are missing from this list only; the text track still holds them
        // all.
        const std::size_t count = std::min(chapters.size(), kMaxChplChapters);
        std::string chpl;
        be32(chpl, 0);
        chpl.push_back(static_cast<char>(count));
        for (std::size_t i = 0; i < count; ++i) {
            const auto& c = chapters[i];
            // Start times are in 100 ns units: sample 24,000 gives 5,000,000, half a second. The
            // product is taken in 128 bits, so multiplying before the division cannot overflow.
            const auto start = static_cast<unsigned __int128>(c.start) * 10'000'000 / kSampleRate;
            be64(chpl, static_cast<std::uint64_t>(start));
            std::string_view title = c.title;
            // The length byte below must equal the bytes that follow it, so a long title is cut
            // before its size is written.
            if (title.size() > kMaxChplTitle)
                title = title.substr(0, floor_char_boundary(title, kMaxChplTitle));
            chpl.push_back(static_cast<char>(title.size()));
            chpl += title;
        }
        p += full_box("chpl", 1, 0, chpl);
    }
    return write_box("udta", p);
}

// Rounds down: 1,024 samples are 21.33 ms and give 21.
std::uint64_t samples_to_ms(std::uint64_t samples) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(samples) * 1000 / kSampleRate);
}

// Appends the whole movie box. chunk_offset is the file position of the first audio byte; the text
// samples start audio_bytes after it. Chapters must be in order of start, as each one ends where
// the next begins.
void append_moov(std::string& o, const MoovInputs& in, std::uint64_t chunk_offset) {
    const bool chapters = !in.chapters.empty();
    const auto n = static_cast<std::uint32_t>(in.frame_sizes.size());

    const std::size_t moov = open_box(o, "moov");
    o += mvhd_box(in.duration_ms, chapters ? 3 : 2);

    std::size_t trak = open_box(o, "trak");
    o += tkhd_box(1, 7, in.duration_ms, 1);
    if (chapters) {
        std::string chap;
        // Names track 2 as the chapter track of the sound track, so the number must match the
        // track id given to the text track below.
        be32(chap, 2);
        o += write_box("tref", write_box("chap", chap));
    }
    std::size_t mdia = open_box(o, "mdia");
    o += mdhd_box(kSampleRate, in.total_samples);
    o += hdlr_box("soun", "SoundHandler");
    std::size_t minf = open_box(o, "minf");
    o += full_box("smhd", 0, 0, std::string(4, '\0'));
    o += dinf_box();
    // One entry covers all frames, because each frame holds 1,024 samples.
    const SttsEntry sound_stts[] = {{n, kFrameSamples}};
    append_stbl(o, mp4a_entry(in.largest_frame, in.bit_rate), in.frame_sizes, sound_stts,
                chunk_offset, in.use_co64);
    close_box(o, minf);
    close_box(o, mdia);
    close_box(o, trak);

    if (chapters) {
        std::vector<std::uint32_t> text_sizes;
        std::vector<SttsEntry> stts;
        text_sizes.reserve(in.text_samples.size());
        stts.reserve(in.chapters.size());
        for (const auto& s : in.text_samples)
            text_sizes.push_back(static_cast<std::uint32_t>(s.size()));
        for (std::size_t i = 0; i < in.chapters.size(); ++i) {
            const std::uint64_t end =
                i + 1 < in.chapters.size() ? in.chapters[i + 1].start : in.total_samples;
            // Both ends are rounded and then subtracted, so rounding errors do not add up over
            // many chapters. Starts at 0, 1,024 and 2,048 with an end at 3,072 give 0, 21, 42 and
            // 64 ms, so durations of 21, 21 and 22; rounding each length alone would give 63 in
            // total. An end that is not after its start gives 0.
            const std::uint64_t to = samples_to_ms(end);
            const std::uint64_t from = samples_to_ms(in.chapters[i].start);
            const std::uint64_t d = to > from ? to - from : 0;
            stts.push_back({1, static_cast<std::uint32_t>(std::min(d, kU32Max))});
        }
        trak = open_box(o, "trak");
        o += tkhd_box(2, 0, in.duration_ms, 0);
        mdia = open_box(o, "mdia");
        o += mdhd_box(1000, in.duration_ms);
        o += hdlr_box("text", "ChapterHandler");
        minf = open_box(o, "minf");
        o += gmhd_box();
        o += dinf_box();
        append_stbl(o, text_sample_entry(), text_sizes, stts, chunk_offset + in.audio_bytes,
                    in.use_co64);
        close_box(o, minf);
        close_box(o, mdia);
        close_box(o, trak);
    }
    o += udta_box(*in.tags, in.chapters);
    close_box(o, moov);
}

// The size of the movie box, from a first build that is thrown away.
std::size_t moov_size(const MoovInputs& in) {
    std::string o;
    // Only an estimate that saves regrowing; the result does not depend on it.
    o.reserve(4096 + 4 * in.frame_sizes.size() + 16 * in.chapters.size());
    append_moov(o, in, 0);
    return o.size();
}

}  // namespace

// The size field counts its own 8 header bytes and has 32 bits, so the payload must stay below 4
// GB; mdat, which may be larger, has its header written by hand in write_mp4_stream.
std::string write_box(std::string_view type, std::string_view payload) {
    std::string out;
    out.reserve(8 + payload.size());
    be32(out, static_cast<std::uint32_t>(8 + payload.size()));
    out += type.substr(0, 4);
    out += payload;
    return out;
}

// A box with a version byte and 24 bits of flags before the payload, 12 bytes of header in all.
// Only the low byte of the flags can be set.
std::string full_box(std::string_view type, std::uint8_t version, std::uint8_t flags,
                     std::string_view payload) {
    std::string out;
    out.reserve(12 + payload.size());
    be32(out, static_cast<std::uint32_t>(12 + payload.size()));
    out += type.substr(0, 4);
    out.push_back(static_cast<char>(version));
    out.push_back(0);
    out.push_back(0);
    out.push_back(static_cast<char>(flags));
    out += payload;
    return out;
}

std::string ai_notice() {
    // The three values are pasted in as they are, without XML escaping, so the constants must hold
    // no markup characters. A literal brace added to the template would have to be doubled for
    // fmt.
    return fmt::format(
        "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
        " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        "  <rdf:Description rdf:about=\"\"\n"
        "    xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\"\n"
        "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
        "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
        "    Iptc4xmpExt:DigitalSourceType=\"{}\"\n"
        "    xmp:CreatorTool=\"{}\">\n"
        "   <dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">{}</rdf:li></rdf:Alt>"
        "</dc:description>\n"
        "  </rdf:Description>\n"
        " </rdf:RDF>\n"
        "</x:xmpmeta>\n"
        "<?xpacket end=\"r\"?>",
        kDigitalSourceType, kBrand, kAiNoticeSentence);
}

// Gives one sample per chapter, in order: a 16-bit length, the title, and a 12-byte "encd" box.
// The title "One" makes 2 + 3 + 12 = 17 bytes. An empty title still gives a sample, which keeps
// the samples in step with the durations in append_moov.
std::vector<std::string> chapter_text_samples(std::span<const Mp4Chapter> chapters) {
    std::vector<std::string> out;
    out.reserve(chapters.size());
    for (const auto& c : chapters) {
        // A cut by bytes: the length field and the title agree, even inside a character.
        const std::size_t m = std::min(c.title.size(), kMaxTextSample);
        std::string s;
        s.reserve(2 + m + 12);
        be16(s, static_cast<std::uint16_t>(m));
        s.append(c.title, 0, m);
        be32(s, 12);
        s += "encd";
        be32(s, 0x00000100);
        out.push_back(std::move(s));
    }
    return out;
}

// Writes the file front to back without seeking. The reader must yield the frames' bytes in the
// order of frame_sizes, and may give fewer than asked at a time. The first error of the sink or
// the reader ends the work, and what the sink has taken by then stays there.
Status write_mp4_stream(const ByteSink& out, std::span<const std::uint32_t> frame_sizes,
                        const ByteReader& payload, const Mp4Tags& tags,
                        std::span<const Mp4Chapter> chapters) {
    MoovInputs in;
    in.chapters = chapters;
    in.frame_sizes = frame_sizes;
    in.tags = &tags;
    const std::uint64_t n = frame_sizes.size();
    in.total_samples = n * kFrameSamples;
    // 1,024 samples times 1,000 ms: 1,000 frames give 21,333 ms, rounded down.
    in.duration_ms = n * 1'024'000 / kSampleRate;
    for (auto s : frame_sizes) {
        in.audio_bytes += s;
        in.largest_frame = std::max(in.largest_frame, s);
    }
    // Without frames total_samples is 0 and the division must not be reached; the bit rate then
    // stays 0.
    if (n > 0) {
        const auto rate =
            static_cast<unsigned __int128>(in.audio_bytes) * 384'000 / in.total_samples;
        in.bit_rate = static_cast<std::uint32_t>(std::min<unsigned __int128>(rate, kU32Max));
    }

    std::vector<std::string> text_samples;
    if (!chapters.empty()) text_samples = chapter_text_samples(chapters);
    in.text_samples = text_samples;
    std::uint64_t mdat_payload = in.audio_bytes;
    for (const auto& s : text_samples) mdat_payload += s.size();
    // The switch to 64-bit offsets comes at 2 GB, although 32 bits reach 4 GB, so there is room
    // for the boxes in front of mdat, whose size is not known yet at this point.
    in.use_co64 = mdat_payload > 0x7FFFFFFF;
    // The size field counts its own 8-byte header too. Past 32 bits the header grows to 16 bytes,
    // which moves the first audio byte.
    const bool large_mdat = mdat_payload + 8 > kU32Max;
    const std::uint64_t header_size = large_mdat ? 16 : 8;

    const std::string_view brand = tags.audiobook ? "M4B " : "M4A ";
    std::string ftyp_payload;
    ftyp_payload += brand;
    be32(ftyp_payload, 0);
    ftyp_payload += brand;
    ftyp_payload += "mp42isom";
    const std::string ftyp = write_box("ftyp", ftyp_payload);

    // The width of the offsets is fixed by use_co64, so the size of the movie box does not
    // depend on the offset it holds: a first build gives the size, a second the real box.
    const std::size_t moov_bytes = moov_size(in);
    // Offsets in the sample tables count from the start of the file, so the sink's first byte must
    // be the file's first byte.
    const std::uint64_t first_audio_byte = kFtypSize + moov_bytes + header_size;
    std::string head;
    head.reserve(first_audio_byte);
    head += ftyp;
    append_moov(head, in, first_audio_byte);
    if (large_mdat) {
        // A size of 1 says that the real size follows the type as 64 bits; it includes the 16
        // header bytes.
        be32(head, 1);
        head += "mdat";
        be64(head, mdat_payload + 16);
    } else {
        be32(head, static_cast<std::uint32_t>(mdat_payload + 8));
        head += "mdat";
    }
    RETURN_IF_ERROR(out(head));
    // Gives back the memory of the movie box, which grows with the number of frames, before the
    // audio is copied.
    head.clear();
    head.shrink_to_fit();

    // Without audio the buffer is empty and the loop below never runs.
    std::vector<char> buffer(std::min<std::uint64_t>(in.audio_bytes, 64 * 1024));
    std::uint64_t copied = 0;
    while (copied < in.audio_bytes) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer.size(), in.audio_bytes - copied));
        ASSIGN_OR_RETURN(auto got, payload(std::span<char>(buffer.data(), want)));
        // The header has already promised audio_bytes, so a reader that ends early is an error,
        // not a shorter file.
        if (got == 0)
            return fail(fmt::format("audio ended early ({} of {} bytes)", copied, in.audio_bytes));
        // Keeps the copy inside the buffer even if the reader reports more than it was asked for.
        const std::size_t take = std::min(got, want);
        RETURN_IF_ERROR(out(std::string_view(buffer.data(), take)));
        copied += take;
    }

    // These must follow the audio directly and in chapter order, because the text track's chunk
    // offset is the end of the audio.
    for (const auto& s : text_samples) RETURN_IF_ERROR(out(s));
    std::string uuid(reinterpret_cast<const char*>(kXmpUuid.data()), kXmpUuid.size());
    uuid += ai_notice();
    return out(write_box("uuid", uuid));
}

// Appends to `out`, whose contents should be empty at the call, since the offsets count from the
// start of the file. The sink never fails, so errors can come only from the reader or the checks
// of write_mp4_stream.
Status write_mp4(std::string& out, std::span<const std::uint32_t> frame_sizes,
                 const ByteReader& payload, const Mp4Tags& tags) {
    return write_mp4_stream(
        [&out](std::string_view bytes) -> Status {
            out += bytes;
            return {};
        },
        frame_sizes, payload, tags, {});
}

// Joins the encoder's frames and the tags into one M4A in memory, without chapters. An empty list
// of frames still gives a complete file, with empty sample tables.
Result<std::string> mux_m4a(const std::vector<std::vector<std::uint8_t>>& frames,
                            const Mp4Tags& tags) {
    std::vector<std::uint32_t> sizes;
    sizes.reserve(frames.size());
    std::uint64_t payload_size = 0;
    for (const auto& f : frames) {
        sizes.push_back(static_cast<std::uint32_t>(f.size()));
        payload_size += f.size();
    }
    // The frames are read where they are, one after the other, without joining them first.
    std::size_t index = 0;
    // The reader's place, kept between calls: the current frame and the bytes of it already given.
    // Frames of 3 and 5 bytes read through a 4-byte buffer give 3 + 1 bytes and then the remaining
    // 4.
    std::size_t offset = 0;
    ByteReader reader = [&](std::span<char> buf) -> Result<std::size_t> {
        std::size_t filled = 0;
        while (filled < buf.size() && index < frames.size()) {
            const auto& f = frames[index];
            const std::size_t take = std::min(buf.size() - filled, f.size() - offset);
            // An empty frame may have a null data pointer, which memcpy must not be given; the
            // test further down then steps past that frame, so 0 is returned for a non-empty
            // buffer only when the frames are used up.
            if (take > 0) std::memcpy(buf.data() + filled, f.data() + offset, take);
            filled += take;
            offset += take;
            if (offset == f.size()) {
                ++index;
                offset = 0;
            }
        }
        return filled;
    };
    std::string out;
    // Four bytes a frame are its entry in the stsz table; 4,096 is an allowance for the other
    // boxes and the tags.
    out.reserve(payload_size + 4 * frames.size() + 4096);
    RETURN_IF_ERROR(write_mp4(out, sizes, reader, tags));
    return out;
}

}  // namespace quenlo
