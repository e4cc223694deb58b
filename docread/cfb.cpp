/*
 * Reads compound files, which hold named streams in a tree of storages, from one copy of the file
 * kept in memory. load must succeed before anything else: it checks the header, then builds the
 * allocation table, the directory and the mini stream, each of which needs the one before.
 * open_stream turns a path into a start sector and a size, and read_stream or stream_view follows
 * the sector chain from there. Small streams lie in the mini stream with a table of their own. Ids
 * and sizes from the file are checked before they are used to reach its bytes.
 */
#include "docread/cfb.h"

#include <fmt/format.h>

#include <cstring>

#include "base/utf.h"
#include "docread/limits.h"
#include "platform/system/files.h"

namespace quenlo {

namespace {

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
constexpr std::size_t kHeaderBytes = 512;
constexpr std::size_t kHeaderDifatEntries = 109;
constexpr std::size_t kEntryBytes = 128;
constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;
// A file that does not open with these bytes gets kNotCompoundFile, which differs from the
// "damaged" errors for files that do.
constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Little-endian: the bytes 34 12 give 0x1234. The caller must have checked that both bytes exist.
// The casts keep a byte of 0x80 or more from being widened as a negative number.
std::uint16_t u16_at(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      (static_cast<unsigned char>(b[at + 1]) << 8));
}

std::uint32_t u32_at(std::string_view b, std::size_t at) {
    return std::uint32_t{u16_at(b, at)} | (std::uint32_t{u16_at(b, at + 2)} << 16);
}

std::uint64_t u64_at(std::string_view b, std::size_t at) {
    return std::uint64_t{u32_at(b, at)} | (std::uint64_t{u32_at(b, at + 4)} << 32);
}

std::unexpected<Error> damaged(std::string_view what) {
    return fail(fmt::format("damaged compound file ({})", what));
}

char16_t ascii_upper(char16_t c) { return c >= u'a' && c <= u'z' ? c - 32 : c; }

// Ignores case for ASCII letters only; other characters must be equal unit by unit.
bool same_name(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (ascii_upper(a[k]) != ascii_upper(b[k])) return false;
    return true;
}

// Directory names are stored in 16-bit units, so a path part is converted before it is compared.
// Characters from 0x10000 up become a surrogate pair: 0x1F600 gives D83D and DE00.
std::u16string to_u16(std::string_view s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = next_char(s, i);
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

}  // namespace

Result<CompoundFile> CompoundFile::open(const std::filesystem::path& path,
                                        std::uint64_t max_bytes) {
    std::error_code ec;
    std::uint64_t size = std::filesystem::file_size(path, ec);
    // Refuses a large file before it is read into memory. If the size cannot be had, reading goes
    // on, and the check after it catches what this one missed.
    if (!ec && size > max_bytes) return std::unexpected(too_large_error(size));
    ASSIGN_OR_RETURN(auto bytes, read_file(path));
    if (bytes.size() > max_bytes) return std::unexpected(too_large_error(bytes.size()));
    return from_bytes(std::move(bytes));
}

Result<CompoundFile> CompoundFile::from_bytes(std::string bytes) {
    CompoundFile cf;
    cf.bytes_ = std::move(bytes);
    RETURN_IF_ERROR(cf.load());
    return cf;
}

Status CompoundFile::load() {
    std::string_view b = bytes_;
    if (b.size() < kHeaderBytes || std::memcmp(b.data(), kSignature, sizeof kSignature) != 0)
        return fail(std::string(kNotCompoundFile));
    std::uint16_t major = u16_at(b, 0x1A);
    std::uint16_t shift = u16_at(b, 0x1E);
    // Version 3 goes with sectors of 512 bytes and version 4 with 4,096. Other shifts are refused
    // before one is used to compute a size.
    if (!((major == 3 && shift == 9) || (major == 4 && shift == 12)))
        return damaged("version or sector size");
    if (u16_at(b, 0x20) != 6) return damaged("mini sector size");
    sector_size_ = 1u << shift;
    // The header fills a whole sector, which in version 4 is more than the 512 bytes checked so
    // far. The subtraction below would also wrap around without this.
    if (b.size() < sector_size_) return damaged("header");

    // The last sector may be cut short; it reads as if padded with zeros.
    sector_count_ = (b.size() - sector_size_ + sector_size_ - 1) / sector_size_;
    // Sector `id` starts at (id + 1) * sector_size_, since the header takes the first place. A
    // version 3 file of 1,300 bytes has 2 sectors and is padded to 1,536 bytes, so any id below
    // sector_count_ can be read in full.
    bytes_.resize((sector_count_ + 1) * sector_size_, '\0');
    // The resize may have moved the bytes, so the view must be taken again.
    b = bytes_;
    const std::uint32_t per_sector = sector_size_ / 4;

    // Only the table sectors that describe sectors of this file matter; a header that claims more
    // is not believed.
    std::uint64_t fat_sectors =
        std::min<std::uint64_t>(u32_at(b, 0x2C), (sector_count_ + per_sector - 1) / per_sector);
    std::vector<std::uint32_t> fat_ids;
    fat_ids.reserve(fat_sectors);
    // The header holds the first 109 ids; starting at 0x4C, they end exactly at byte 512.
    for (std::size_t k = 0; k < kHeaderDifatEntries && fat_ids.size() < fat_sectors; ++k)
        fat_ids.push_back(u32_at(b, 0x4C + 4 * k));
    std::uint32_t difat = u32_at(b, 0x44);
    // Further ids come from a chain of index sectors, each with its last slot naming the next one.
    // The chain is not looked at when the header's ids are enough, and the step count stops one
    // that runs in circles.
    for (std::uint64_t steps = 0; fat_ids.size() < fat_sectors; ++steps) {
        if (difat >= sector_count_ || steps >= sector_count_) return damaged("allocation index");
        std::size_t at = (std::size_t{difat} + 1) * sector_size_;
        for (std::uint32_t k = 0; k + 1 < per_sector && fat_ids.size() < fat_sectors; ++k)
            fat_ids.push_back(u32_at(b, at + 4 * k));
        difat = u32_at(b, at + 4 * (per_sector - 1));
    }
    fat_.reserve(std::size_t{fat_sectors} * per_sector);
    // The order matters: entry s of fat_ is the successor of sector s, so the table sectors must
    // be appended in the order of their ids in the index.
    for (std::uint32_t id : fat_ids) {
        if (id >= sector_count_) return damaged("allocation table sector");
        std::size_t at = (std::size_t{id} + 1) * sector_size_;
        for (std::uint32_t k = 0; k < per_sector; ++k) fat_.push_back(u32_at(b, at + 4 * k));
    }

    ASSIGN_OR_RETURN(auto dir, chain(fat_, u32_at(b, 0x30), sector_count_));
    for (std::uint32_t id : dir) {
        std::size_t at = (std::size_t{id} + 1) * sector_size_;
        for (std::size_t e = 0; e < sector_size_ / kEntryBytes; ++e) {
            std::size_t p = at + e * kEntryBytes;
            Entry entry;
            // The length is in bytes and includes the closing zero: "Book" has 10, of which 4
            // units are read. A length out of range leaves the name empty.
            std::uint16_t name_bytes = u16_at(b, p + 0x40);
            if (name_bytes >= 2 && name_bytes <= 64)
                for (std::size_t k = 0; k + 1 < name_bytes / 2u; ++k)
                    entry.name += static_cast<char16_t>(u16_at(b, p + 2 * k));
            entry.type = static_cast<std::uint8_t>(b[p + 0x42]);
            entry.left = u32_at(b, p + 0x44);
            entry.right = u32_at(b, p + 0x48);
            entry.child = u32_at(b, p + 0x4C);
            entry.start = u32_at(b, p + 0x74);
            entry.size = u64_at(b, p + 0x78);
            if (major == 3) entry.size &= 0xFFFFFFFF;  // the high half is undefined in version 3
            // Unused entries are added too, because left, right and child are positions in this
            // list.
            entries_.push_back(std::move(entry));
        }
    }
    // Path lookup starts from entry 0 and relies on its being the root.
    if (entries_.empty() || entries_[0].type != 5) return damaged("no root entry");

    std::uint32_t mini_fat_start = u32_at(b, 0x3C);
    // Either marker means that the file has no mini table, which is no error.
    if (mini_fat_start != kEndOfChain && mini_fat_start != kFreeSector) {
        ASSIGN_OR_RETURN(auto mini, chain(fat_, mini_fat_start, sector_count_));
        mini_fat_.reserve(mini.size() * per_sector);
        for (std::uint32_t id : mini) {
            std::size_t at = (std::size_t{id} + 1) * sector_size_;
            for (std::uint32_t k = 0; k < per_sector; ++k)
                mini_fat_.push_back(u32_at(b, at + 4 * k));
        }
    }
    const Entry& root = entries_[0];
    // The root entry's start and size describe the mini stream, which itself lies in ordinary
    // sectors and is read through fat_.
    if (root.size > 0) {
        ASSIGN_OR_RETURN(auto mini_stream, read_chain(root.start, root.size));
        mini_stream_ = std::move(mini_stream);
    }
    return {};
}

// The sectors of the chain from `start`, through `table`, up to ENDOFCHAIN. A chain is never
// longer than `limit` (the number of sectors the table can name), so a loop ends as an error.
Result<std::vector<std::uint32_t>> CompoundFile::chain(const std::vector<std::uint32_t>& table,
                                                       std::uint32_t start,
                                                       std::uint64_t limit) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t s = start; s != kEndOfChain; s = table[s]) {
        // Tested before table[s] is read. Markers other than the end of the chain, such as a free
        // sector, are larger than any valid id and end here as well.
        if (s >= table.size() || s >= limit) return damaged("sector chain leaves the file");
        if (out.size() >= limit) return damaged("sector chain loops");
        out.push_back(s);
    }
    return out;
}

Result<std::string> CompoundFile::read_chain(std::uint32_t start, std::uint64_t size) const {
    // Comes before the reserve, so a false size in the directory cannot ask for more memory than
    // the file itself takes.
    if (size > sector_count_ * sector_size_) return damaged("stream larger than the file");
    ASSIGN_OR_RETURN(auto sectors, chain(fat_, start, sector_count_));
    if (sectors.size() * std::uint64_t{sector_size_} < size)
        return damaged("stream shorter than its size");
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    for (std::uint32_t id : sectors) {
        // The last sector is taken in part: 1,200 bytes come as 512, 512 and 176. Sectors of the
        // chain beyond the size are left alone.
        std::size_t want = std::min<std::uint64_t>(sector_size_, size - out.size());
        out.append(bytes_, (std::size_t{id} + 1) * sector_size_, want);
        if (out.size() == size) break;
    }
    return out;
}

Result<std::string_view> CompoundFile::stream_view(const Stream& stream,
                                                   std::string& storage) const {
    // Large streams may be viewed in place. Small ones, and those with an impossible size, go on
    // to read_stream, which copies them or reports the error.
    if (stream.size >= mini_cutoff_ && stream.size <= sector_count_ * sector_size_) {
        ASSIGN_OR_RETURN(auto sectors, chain(fat_, stream.start, sector_count_));
        if (sectors.size() * std::uint64_t{sector_size_} < stream.size)
            return damaged("stream shorter than its size");
        const std::uint64_t needed = (stream.size + sector_size_ - 1) / sector_size_;
        // Only the sectors the size needs must follow each other: 7, 8, 9 can be viewed directly,
        // 7, 9, 10 must be copied into `storage`. The view stays valid only while this object's
        // bytes, or `storage`, are unchanged.
        bool contiguous = true;
        for (std::uint64_t k = 1; k < needed && contiguous; ++k)
            contiguous = sectors[k] == sectors[0] + k;
        // Every sector id is below sector_count_, and the bytes are padded to whole sectors.
        if (contiguous)
            return std::string_view(bytes_).substr((std::size_t{sectors[0]} + 1) * sector_size_,
                                                   static_cast<std::size_t>(stream.size));
    }
    ASSIGN_OR_RETURN(auto copy, read_stream(stream));
    storage = std::move(copy);
    return std::string_view(storage);
}

Result<std::uint32_t> CompoundFile::find_child(std::uint32_t storage,
                                               std::u16string_view name) const {
    // The children form a tree through left and right; walk all of it (damaged files break the
    // tree's order), visiting no more nodes than there are entries.
    std::vector<std::uint32_t> pending{entries_[storage].child};
    std::size_t visited = 0;
    while (!pending.empty()) {
        std::uint32_t id = pending.back();
        pending.pop_back();
        // Missing neighbours and ids outside the directory are passed over, so the rest of a
        // damaged tree can still be searched.
        if (id == kNoEntry || id >= entries_.size()) continue;
        // In a sound tree each entry comes up at most once, so a higher count means that links
        // lead back.
        if (++visited > entries_.size()) return damaged("directory loops");
        const Entry& e = entries_[id];
        if (e.type != 0 && same_name(e.name, name)) return id;
        pending.push_back(e.left);
        pending.push_back(e.right);
    }
    return fail("not found");
}

Result<CompoundFile::Stream> CompoundFile::open_stream(std::string_view path) const {
    std::uint32_t current = 0;
    bool any = false;
    // Each part is looked up among the children of the entry found before it, starting at the
    // root. Empty parts are skipped, so "/a//b" means the same as "a/b". After the last part, pos
    // passes the end and stops the loop.
    for (std::size_t pos = 0; pos <= path.size();) {
        std::size_t slash = path.find('/', pos);
        std::string_view part =
            path.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
        pos = slash == std::string_view::npos ? path.size() + 1 : slash + 1;
        if (part.empty()) continue;
        // Only a storage (1) or the root (5) can have children, so a path that goes on below a
        // stream fails.
        if (any && entries_[current].type != 1 && entries_[current].type != 5)
            return fail(fmt::format("no stream {}", path));
        auto found = find_child(current, to_u16(part));
        if (!found) return fail(fmt::format("no stream {}", path));
        current = *found;
        any = true;
    }
    // The path must name something, and that must be a stream (2); an empty path or a storage is
    // refused.
    if (!any || entries_[current].type != 2) return fail(fmt::format("no stream {}", path));
    return Stream{entries_[current].start, entries_[current].size};
}

Result<std::string> CompoundFile::read_stream(const Stream& stream) const {
    // Settled before any chain is followed, so the start sector of an empty stream does not
    // matter.
    if (stream.size == 0) return std::string();
    // The size alone decides which table `start` belongs to; using the other one would read
    // unrelated sectors.
    if (stream.size >= mini_cutoff_) return read_chain(stream.start, stream.size);

    // Counts whole mini sectors only, so each id the chain lets through has all its bytes in
    // mini_stream_.
    const std::uint64_t mini_count = mini_stream_.size() / mini_sector_size_;
    ASSIGN_OR_RETURN(auto sectors, chain(mini_fat_, stream.start, mini_count));
    if (sectors.size() * std::uint64_t{mini_sector_size_} < stream.size)
        return damaged("stream shorter than its size");
    std::string out;
    out.reserve(static_cast<std::size_t>(stream.size));
    for (std::uint32_t id : sectors) {
        std::size_t want = std::min<std::uint64_t>(mini_sector_size_, stream.size - out.size());
        // No sector is skipped here as in the file, because the mini stream has no header in
        // front.
        out.append(mini_stream_, std::size_t{id} * mini_sector_size_, want);
        if (out.size() == stream.size) break;
    }
    return out;
}

}  // namespace quenlo
