#include "docread/zip.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/system/files.h"

namespace quenlo {

namespace {

Error zip_code_error(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    Error out(zip_error_strerror(&err));
    zip_error_fini(&err);
    return out;
}

}  // namespace

ZipEntry::ZipEntry(ZipEntry&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), declared_(other.declared_) {}

ZipEntry& ZipEntry::operator=(ZipEntry&& other) noexcept {
    if (this != &other) {
        if (file_) zip_fclose(file_);
        file_ = std::exchange(other.file_, nullptr);
        declared_ = other.declared_;
    }
    return *this;
}

ZipEntry::~ZipEntry() {
    if (file_) zip_fclose(file_);
}

Result<std::uint64_t> ZipEntry::read_pieces(std::uint64_t cap,
                                            const std::function<void(std::string_view)>& piece) {
    if (declared_ > cap) return std::unexpected(too_large_error(declared_));
    std::uint64_t size = 0;
    char buf[1 << 16];
    for (;;) {
        zip_int64_t n = zip_fread(file_, buf, sizeof buf);
        if (n < 0) return fail(zip_error_strerror(zip_file_get_error(file_)));
        if (n == 0) break;
        // The directory's size may lie; the cap holds whatever the data unpacks into.
        size += static_cast<std::uint64_t>(n);
        if (size > cap) return std::unexpected(too_large_error(std::max(declared_, size)));
        piece(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    return size;
}

Result<std::string> ZipEntry::read_all(ReadBudget& budget) {
    const std::uint64_t cap = budget.entry_cap();
    std::string out;
    if (declared_ <= cap) out.reserve(static_cast<std::size_t>(declared_));
    auto size = read_pieces(cap, [&](std::string_view piece) { out.append(piece); });
    if (!size) return std::unexpected(std::move(size.error()));
    if (auto charged = budget.charge(out.size()); !charged) return std::unexpected(charged.error());
    return out;
}

Result<ZipArchive> ZipArchive::open(const std::filesystem::path& path,
                                    std::string_view damaged_message) {
    auto file = File::open_read(path);
    if (!file) return std::unexpected(std::move(file.error()));
    int code = 0;
    zip_t* archive = zip_fdopen(file->descriptor(), ZIP_RDONLY, &code);
    if (!archive) return std::unexpected(zip_code_error(code).context(std::string(damaged_message)));
    file->release();  // the archive owns the descriptor from here on
    return ZipArchive(archive);
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
    if (this != &other) {
        if (archive_) zip_discard(archive_);
        archive_ = std::exchange(other.archive_, nullptr);
    }
    return *this;
}

ZipArchive::~ZipArchive() {
    if (archive_) zip_discard(archive_);
}

Result<ZipEntry> ZipArchive::open_entry(std::string_view name) {
    std::string key(name);
    zip_int64_t index = zip_name_locate(archive_, key.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return fail(zip_error_strerror(zip_get_error(archive_)));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &st) != 0)
        return fail(zip_error_strerror(zip_get_error(archive_)));
    zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
    if (!file) return fail(zip_error_strerror(zip_get_error(archive_)));
    std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    return ZipEntry(file, declared);
}

}  // namespace quenlo
