/*
 * Builds test input: scratch folders, raw files, ZIP and .docx archives, and compound files that
 * hold a small Word document. The .docx path wraps XML text and hands it to the ZIP writer. The
 * Word path builds two streams as byte strings, and make_compound_file then lays them out in
 * sectors and returns the image in memory, so a caller still has to write it to disk. The
 * little-endian helpers overwrite bytes in place, so a buffer must have its size before they are
 * called.
 */
#include "fixtures.h"

#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace quenlo::testing_fixtures {

namespace fs = std::filesystem;

// The process id and a random number form the name, so test processes running at the same time are
// unlikely to share a folder.
TempDir::TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("docread-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    // The error_code overload does not throw on a failed removal; an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // This also catches a file that could not be opened, because writing to a failed stream leaves
    // the failure set.
    if (!out) throw std::runtime_error("write " + path.string());
}

void write_zip(const fs::path& path,
               const std::vector<std::pair<std::string, std::string>>& entries) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open");
    for (const auto& [name, data] : entries) {
        // The final 0 leaves the buffer with the caller, and libzip reads it only when zip_close
        // writes the archive. The loop therefore binds references into `entries`; local copies
        // would be gone by then.
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (idx < 0) throw std::runtime_error("zip_file_add");
        zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 9);
    }
    // The data is compressed and written here, so a disk error may first show up at this call.
    if (zip_close(z) != 0) throw std::runtime_error("zip_close");
}

// `body` is inserted unescaped, so it must be well-formed XML; it can use the w prefix bound here.
std::string docx_document_xml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
           "<w:body>" +
           body + "</w:body></w:document>";
}

void write_docx(const fs::path& path, const std::string& body, const std::string& styles) {
    std::vector<std::pair<std::string, std::string>> entries = {
        {"[Content_Types].xml", "<Types/>"},
        {"word/document.xml", docx_document_xml(body)},
    };
    // With empty `styles` the archive has no styles part at all, rather than an empty one.
    if (!styles.empty())
        entries.push_back(
            {"word/styles.xml",
             "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">" +
                 styles + "</w:styles>"});
    write_zip(path, entries);
}

// Low byte first: 0xA5EC is stored as EC A5. The string must already reach at + 2, since nothing
// here grows it.
void put_u16(std::string& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
}

void put_u32(std::string& b, std::size_t at, std::uint32_t v) {
    put_u16(b, at, static_cast<std::uint16_t>(v & 0xFFFF));
    put_u16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

std::string u16_bytes(std::uint16_t v) {
    std::string s(2, '\0');
    put_u16(s, 0, v);
    return s;
}

std::string u32_bytes(std::uint32_t v) {
    std::string s(4, '\0');
    put_u32(s, 0, v);
    return s;
}

namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kMini = 64;
constexpr std::uint32_t kCutoff = 4096;
// Ends a sector chain, and also serves as the start of a stream that has no sectors.
constexpr std::uint32_t kEnd = 0xFFFFFFFE;
// Marks an unused table entry; in directory entries the same value means no sibling or child.
constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kFatSect = 0xFFFFFFFD;

// Rounds up: 513 bytes in 512-byte sectors take 2, and 0 bytes take 0.
std::uint32_t sectors_for(std::uint64_t bytes, std::uint32_t size) {
    return static_cast<std::uint32_t>((bytes + size - 1) / size);
}

}  // namespace

// Sectors are laid out in a fixed order: allocation table, directory, mini table, mini stream,
// then the large streams. The sizes are worked out first, so the image is allocated once and the
// second pass over the streams only fills it in.
CompoundImage make_compound_file(const std::vector<std::pair<std::string, std::string>>& streams) {
    const std::uint32_t entries = static_cast<std::uint32_t>(streams.size()) + 1;
    // A directory entry takes 128 bytes, four to a sector, and the root counts as one: four
    // streams make 5 entries and 2 sectors.
    const std::uint32_t dir_sectors = sectors_for(entries * 128ull, kSector);
    std::uint32_t mini_sectors = 0, regular_sectors = 0;
    for (const auto& s : streams) {
        if (s.second.size() < kCutoff)
            mini_sectors += sectors_for(s.second.size(), kMini);
        else
            regular_sectors += sectors_for(s.second.size(), kSector);
    }
    const std::uint32_t mini_fat_sectors = sectors_for(mini_sectors * 4ull, kSector);
    const std::uint32_t mini_stream_sectors = sectors_for(mini_sectors * 64ull, kSector);
    const std::uint32_t rest =
        dir_sectors + mini_fat_sectors + mini_stream_sectors + regular_sectors;
    // The table also has to describe its own sectors, so its size is found by trying. With 127
    // other sectors one table sector is enough (128 entries for 128 sectors); with 128 it takes
    // two.
    std::uint32_t fat_sectors = 1;
    while (fat_sectors * 128 < fat_sectors + rest) ++fat_sectors;
    // The header has room for 109 table sector numbers, and this writer makes no further list of
    // them.
    if (fat_sectors > 109) throw std::runtime_error("compound file too large for the test writer");
    const std::uint32_t total = fat_sectors + rest;

    std::vector<std::uint32_t> fat(fat_sectors * 128, kFree);
    for (std::uint32_t k = 0; k < fat_sectors; ++k) fat[k] = kFatSect;
    std::uint32_t next = fat_sectors;
    // Takes the next `count` sectors as one consecutive chain. With next at 4 and a count of 3,
    // entries 4 and 5 point to 5 and 6, entry 6 holds kEnd, and 4 is returned. A count of 0 takes
    // nothing and returns kEnd.
    auto allocate = [&](std::uint32_t count) {
        std::uint32_t first = count ? next : kEnd;
        for (std::uint32_t k = 0; k < count; ++k, ++next)
            fat[next] = k + 1 < count ? next + 1 : kEnd;
        return first;
    };
    CompoundImage img;
    img.directory_start = allocate(dir_sectors);
    const std::uint32_t mini_fat_start = allocate(mini_fat_sectors);
    const std::uint32_t mini_stream_start = allocate(mini_stream_sectors);

    std::string bytes((total + 1) * std::size_t{kSector}, '\0');
    // The header fills the first 512 bytes, so sector 0 starts at byte 512.
    auto sector_at = [&](std::uint32_t s) { return (std::size_t{s} + 1) * kSector; };
    std::vector<std::uint32_t> mini_fat(mini_fat_sectors * 128, kFree);
    std::uint32_t next_mini = 0;
    // This pass must split the streams by the same cutoff as the counting pass above, or the
    // sectors reserved there would not match those used here.
    for (const auto& [name, data] : streams) {
        if (data.size() < kCutoff) {
            std::uint32_t count = sectors_for(data.size(), kMini);
            std::uint32_t first = count ? next_mini : kEnd;
            for (std::uint32_t k = 0; k < count; ++k, ++next_mini) {
                mini_fat[next_mini] = k + 1 < count ? next_mini + 1 : kEnd;
                std::size_t off = std::size_t{next_mini} * kMini;
                // The mini stream's own sectors are consecutive, so plain division finds the
                // place: mini sector 9 is at offset 576, which is byte 64 of the second sector.
                std::size_t at =
                    sector_at(mini_stream_start + static_cast<std::uint32_t>(off / kSector)) +
                    off % kSector;
                bytes.replace(at, std::min<std::size_t>(kMini, data.size() - k * kMini), data,
                              k * kMini, std::min<std::size_t>(kMini, data.size() - k * kMini));
            }
            img.stream_starts.push_back(first);
        } else {
            std::uint32_t count = sectors_for(data.size(), kSector);
            std::uint32_t first = allocate(count);
            for (std::uint32_t k = 0; k < count; ++k) {
                std::size_t len =
                    std::min<std::size_t>(kSector, data.size() - k * std::size_t{kSector});
                // Equal lengths on both sides keep the image size fixed; the tail of a partly
                // filled last sector stays zero.
                bytes.replace(sector_at(first + k), len, data, k * std::size_t{kSector}, len);
            }
            img.stream_starts.push_back(first);
        }
    }

    // Header.
    const unsigned char sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    for (int k = 0; k < 8; ++k) bytes[k] = static_cast<char>(sig[k]);
    put_u16(bytes, 0x18, 0x003E);
    put_u16(bytes, 0x1A, 3);
    put_u16(bytes, 0x1C, 0xFFFE);
    // Sector sizes are stored as powers of two: 9 for 512 here, and 6 for 64 in the next field.
    put_u16(bytes, 0x1E, 9);
    put_u16(bytes, 0x20, 6);
    put_u32(bytes, 0x2C, fat_sectors);
    put_u32(bytes, 0x30, img.directory_start);
    put_u32(bytes, 0x38, kCutoff);
    put_u32(bytes, 0x3C, mini_fat_sectors ? mini_fat_start : kEnd);
    put_u32(bytes, 0x40, mini_fat_sectors);
    put_u32(bytes, 0x44, kEnd);
    put_u32(bytes, 0x48, 0);
    // The table occupies sectors 0 upward, so each number equals its index. The 109 slots end
    // exactly at byte 512.
    for (std::uint32_t k = 0; k < 109; ++k)
        put_u32(bytes, 0x4C + 4 * k, k < fat_sectors ? k : kFree);

    // Written only now because the large streams were still adding chains to the table in the loop
    // above.
    for (std::uint32_t k = 0; k < fat.size(); ++k)
        put_u32(bytes, sector_at(k / 128) + 4 * (k % 128), fat[k]);
    for (std::uint32_t k = 0; k < mini_fat.size(); ++k)
        put_u32(bytes, sector_at(mini_fat_start + k / 128) + 4 * (k % 128), mini_fat[k]);

    // Names are widened byte by byte to 16-bit units. They must have at most 31 characters, since
    // the name and its terminator share the 64 bytes before the length field.
    auto put_entry = [&](std::uint32_t index, const std::string& name, std::uint8_t type,
                         std::uint32_t right, std::uint32_t child, std::uint32_t start,
                         std::uint64_t size) {
        std::size_t at = sector_at(img.directory_start + index / 4) + (index % 4) * 128;
        for (std::size_t k = 0; k < name.size(); ++k)
            put_u16(bytes, at + 2 * k, static_cast<unsigned char>(name[k]));
        // The length is in bytes and includes the terminator: "Root Entry" gives 22.
        put_u16(bytes, at + 0x40, static_cast<std::uint16_t>((name.size() + 1) * 2));
        bytes[at + 0x42] = static_cast<char>(type);
        bytes[at + 0x43] = 1;  // black
        put_u32(bytes, at + 0x44, kFree);
        put_u32(bytes, at + 0x48, right);
        put_u32(bytes, at + 0x4C, child);
        put_u32(bytes, at + 0x74, start);
        put_u32(bytes, at + 0x78, static_cast<std::uint32_t>(size));
    };
    // Unused directory slots are empty entries with no siblings.
    for (std::uint32_t k = entries; k < dir_sectors * 4; ++k) {
        std::size_t at = sector_at(img.directory_start + k / 4) + (k % 4) * 128;
        put_u32(bytes, at + 0x44, kFree);
        put_u32(bytes, at + 0x48, kFree);
        put_u32(bytes, at + 0x4C, kFree);
    }
    // The root entry carries the mini stream: its start sector, and a size that counts whole mini
    // sectors.
    put_entry(0, "Root Entry", 5, kFree, streams.empty() ? kFree : 1,
              mini_stream_sectors ? mini_stream_start : kEnd, next_mini * std::uint64_t{kMini});
    // Streams form a chain of right siblings in argument order. With two streams, entry 1 points
    // to 2 and entry 2 to nothing.
    for (std::uint32_t k = 0; k < streams.size(); ++k)
        put_entry(k + 1, streams[k].first, 2, k + 2 < entries ? k + 2 : kFree, kFree,
                  img.stream_starts[k], streams[k].second.size());
    img.bytes = std::move(bytes);
    return img;
}

// Works by plain offset because the table starts at sector 0: entry 5 is at byte 532. Tests can
// use it to bend a chain in a finished image.
void set_fat_entry(std::string& image, std::uint32_t sector, std::uint32_t value) {
    put_u32(image, kSector + 4 * sector, value);
}

// The steps go from valid to damaged: text and header fields, piece table, padding, patches, then
// the cut. Later steps can undo what earlier ones wrote.
std::string make_word_document(const WordDoc& doc) {
    constexpr std::size_t kTextStart = 1536;
    std::string word(kTextStart, '\0');
    put_u16(word, 0, 0xA5EC);
    put_u16(word, 2, 0x00C1);  // nFib of Word 97
    put_u16(word, 0x0A, doc.flags);
    // Character positions where pieces begin and end, one more than there are pieces: lengths 3
    // and 2 give 0, 3, 5.
    std::vector<std::uint32_t> cps{0};
    std::vector<std::uint32_t> fcs;
    for (const DocPiece& p : doc.pieces) {
        std::size_t at = word.size();
        for (char16_t u : p.text) {
            if (p.compressed)
                word += static_cast<char>(u & 0xFF);
            else
                word += u16_bytes(u);
        }
        // A compressed piece stores twice its byte offset with bit 30 set: text at 1536 becomes
        // 0x40000C00.
        fcs.push_back(p.compressed ? (static_cast<std::uint32_t>(at * 2) | 0x40000000u)
                                   : static_cast<std::uint32_t>(at));
        cps.push_back(cps.back() + static_cast<std::uint32_t>(p.text.size()));
    }
    // fcMin and fcMac, ccpText and the character count, as older tools read them.
    put_u32(word, 0x18, kTextStart);
    // Taken before any padding, so it marks the end of the text, not of the stream.
    put_u32(word, 0x1C, static_cast<std::uint32_t>(word.size()));
    put_u32(word, 0x4C, cps.back());

    std::string clx = doc.clx;
    // A CLX given by the caller replaces the built one entirely, and `prc` is then ignored.
    if (clx.empty()) {
        std::string plc;
        for (std::uint32_t cp : cps) plc += u32_bytes(cp);
        // Each piece descriptor is 8 bytes with the offset in the middle, so two pieces make a
        // table of 12 + 16 = 28 bytes.
        for (std::uint32_t fc : fcs) plc += u16_bytes(0) + u32_bytes(fc) + u16_bytes(0);
        clx = doc.prc + std::string(1, '\x02') + u32_bytes(static_cast<std::uint32_t>(plc.size())) +
              plc;
    }
    // The padding puts the CLX at offset 16, so a reader has to follow the offset stored in the
    // header.
    std::string table(16, '\0');
    const std::uint32_t fc_clx = static_cast<std::uint32_t>(table.size());
    table += clx;
    put_u32(word, 0x01A2, fc_clx);
    put_u32(word, 0x01A6, static_cast<std::uint32_t>(clx.size()));

    if (word.size() < doc.word_size) word.resize(doc.word_size, '\0');
    // Patches may overwrite any header field set above, and one that reaches past the end extends
    // the stream.
    for (const auto& [at, bytes] : doc.word_patches) {
        if (word.size() < at + bytes.size()) word.resize(at + bytes.size(), '\0');
        word.replace(at, bytes.size(), bytes);
    }
    if (doc.word_truncate) word.resize(doc.word_truncate);
    std::vector<std::pair<std::string, std::string>> streams = {{"WordDocument", word},
                                                                {doc.table_name, table}};
    if (!doc.extra_stream_name.empty()) streams.push_back({doc.extra_stream_name, "extra"});
    return make_compound_file(streams).bytes;
}

}  // namespace quenlo::testing_fixtures
