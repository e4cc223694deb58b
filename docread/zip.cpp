/*
 * Reads entries out of ZIP archives through libzip, whose functions are looked up at run time and
 * called through one shared table. ZipArchive::open loads that table first, and everything after
 * it relies on that. An archive hands out entries by name, and an entry unpacks in pieces under a
 * size cap; reading a whole entry is built on the piecewise read. Archive and entry each own one
 * libzip handle, passed on by move and released on destruction. An entry reads through its
 * archive, so the archive has to stay open meanwhile.
 */
#include "docread/zip.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>
#include <utility>

#include "platform/system/dynlib.h"
#include "platform/system/files.h"

namespace quenlo {

namespace {

// The archive library's functions, loaded the first time an archive is opened: a program that
// reads no archive (a PDF, a Word 97-2003 file) never loads it, nor the libraries it needs in
// turn, and so starts faster.
struct ZipLibrary {
    // The types are taken from libzip's own declarations. decltype does not evaluate its operand,
    // so naming the functions here needs no link against the library.
    decltype(&::zip_error_init_with_code) error_init_with_code = nullptr;
    decltype(&::zip_error_strerror) error_strerror = nullptr;
    decltype(&::zip_error_fini) error_fini = nullptr;
    decltype(&::zip_fdopen) fdopen = nullptr;
    decltype(&::zip_discard) discard = nullptr;
    decltype(&::zip_name_locate) name_locate = nullptr;
    decltype(&::zip_stat_init) stat_init = nullptr;
    decltype(&::zip_stat_index) stat_index = nullptr;
    decltype(&::zip_fopen_index) fopen_index = nullptr;
    decltype(&::zip_fread) fread = nullptr;
    decltype(&::zip_fclose) fclose = nullptr;
    decltype(&::zip_get_error) get_error = nullptr;
    decltype(&::zip_file_get_error) file_get_error = nullptr;
};

// The static is initialised once, even with several threads calling, and a failed load is kept as
// well: later calls return the same error without trying again.
const Result<ZipLibrary>& load_zip_library() {
    static const Result<ZipLibrary> loaded = []() -> Result<ZipLibrary> {
        ASSIGN_OR_RETURN(auto library, platform::DynamicLibrary::open(QUENLO_LIBZIP_NAME),
                         "load the ZIP library");
        ZipLibrary z;
        bool complete = true;
        auto bind = [&](auto& function, const char* name) {
            function =
                reinterpret_cast<std::remove_reference_t<decltype(function)>>(library.symbol(name));
            // One missing symbol clears the flag for good, so the check after the last bind covers
            // the whole table.
            complete = complete && function;
        };
        bind(z.error_init_with_code, "zip_error_init_with_code");
        bind(z.error_strerror, "zip_error_strerror");
        bind(z.error_fini, "zip_error_fini");
        bind(z.fdopen, "zip_fdopen");
        bind(z.discard, "zip_discard");
        bind(z.name_locate, "zip_name_locate");
        bind(z.stat_init, "zip_stat_init");
        bind(z.stat_index, "zip_stat_index");
        bind(z.fopen_index, "zip_fopen_index");
        bind(z.fread, "zip_fread");
        bind(z.fclose, "zip_fclose");
        bind(z.get_error, "zip_get_error");
        bind(z.file_get_error, "zip_file_get_error");
        if (!complete) return fail("load the ZIP library: a function is missing");
        // The pointers in z outlive the local library object, so the code they point to must stay
        // loaded after it is gone.
        library.keep_loaded();
        return z;
    }();
    return loaded;
}

// Only called once an archive is open, so the library has loaded.
const ZipLibrary& zip() { return *load_zip_library(); }

// libzip picks up errno here for codes of the system kind, so nothing that may change errno should
// run between the failed call and this one.
Error zip_code_error(int code) {
    zip_error_t err;
    zip().error_init_with_code(&err, code);
    // The message belongs to err, so it has to be used before error_fini releases it.
    Error out(zip().error_strerror(&err));
    zip().error_fini(&err);
    // What the archive's contents cause, as opposed to reading it from the disk.
    if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS || code == ZIP_ER_CRC ||
        code == ZIP_ER_COMPNOTSUPP)
        out.with_kind(ErrorKind::damaged_archive);
    return out;
}

}  // namespace

ZipEntry::ZipEntry(ZipEntry&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), declared_(other.declared_) {}

// The handle already held is closed before the new one is taken. Without the self check, a
// self-move would close the file and then keep the dead handle.
ZipEntry& ZipEntry::operator=(ZipEntry&& other) noexcept {
    if (this != &other) {
        if (file_) zip().fclose(file_);
        file_ = std::exchange(other.file_, nullptr);
        declared_ = other.declared_;
    }
    return *this;
}

ZipEntry::~ZipEntry() {
    if (file_) zip().fclose(file_);
}

// With a cap of 100000, a declared size of 0 and reads that fill the buffer, the first 65536 bytes
// are handed on; the second read makes 131072, which fails before its piece is delivered. A caller
// may therefore have received pieces of an entry that ends in an error.
Result<std::uint64_t> ZipEntry::read_pieces(std::uint64_t cap,
                                            const std::function<void(std::string_view)>& piece) {
    if (declared_ > cap) return std::unexpected(too_large_error(declared_));
    std::uint64_t size = 0;
    char buf[1 << 16];
    for (;;) {
        zip_int64_t n = zip().fread(file_, buf, sizeof buf);
        if (n < 0) return fail(zip().error_strerror(zip().file_get_error(file_)));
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
    // Memory is reserved only for a claim within the cap; a larger one is refused by read_pieces
    // before anything is unpacked.
    if (declared_ <= cap) out.reserve(static_cast<std::size_t>(declared_));
    RETURN_IF_ERROR(read_pieces(cap, [&](std::string_view piece) { out.append(piece); }));
    // The charge is for the bytes actually unpacked, not the declared size, and if it fails the
    // text is dropped.
    RETURN_IF_ERROR(budget.charge(out.size()));
    return out;
}

Result<ZipArchive> ZipArchive::open(const std::filesystem::path& path,
                                    std::string_view damaged_message) {
    // This comes before any use of zip(), which dereferences the result unchecked.
    RETURN_IF_ERROR(load_zip_library());
    ASSIGN_OR_RETURN(auto file, File::open_read(path));
    int code = 0;
    zip_t* archive = zip().fdopen(file.descriptor(), ZIP_RDONLY, &code);
    if (!archive)
        return std::unexpected(zip_code_error(code).context(std::string(damaged_message)));
    file.release();  // the archive owns the descriptor from here on
    return ZipArchive(archive);
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
    if (this != &other) {
        if (archive_) zip().discard(archive_);
        archive_ = std::exchange(other.archive_, nullptr);
    }
    return *this;
}

ZipArchive::~ZipArchive() {
    if (archive_) zip().discard(archive_);
}

Result<ZipEntry> ZipArchive::open_entry(std::string_view name) {
    // libzip wants a NUL-terminated name, which a string_view does not promise.
    std::string key(name);
    // The raw flag compares the name with the stored bytes, with no character set conversion.
    zip_int64_t index = zip().name_locate(archive_, key.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return fail(zip().error_strerror(zip().get_error(archive_)));
    zip_stat_t st;
    zip().stat_init(&st);
    if (zip().stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &st) != 0)
        return fail(zip().error_strerror(zip().get_error(archive_)));
    zip_file_t* file = zip().fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
    if (!file) return fail(zip().error_strerror(zip().get_error(archive_)));
    // An unknown size becomes 0, which passes the early check in read_pieces and leaves the
    // running count to enforce the cap.
    std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    return ZipEntry(file, declared);
}

}  // namespace quenlo
