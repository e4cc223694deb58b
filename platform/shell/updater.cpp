/*
 * Looks for a newer program version over HTTPS, fetches its package and starts it once its
 * minisign signature has passed. UpdaterBuilder checks the settings and makes an Updater, whose
 * check() asks the endpoints in turn and hands the first answer to read_manifest. The resulting
 * Update carries the address, key, signature and limits that download() and install() need, so the
 * two run in that order without the Updater. A Package owns the folder of the downloaded file and
 * deletes it unless install() has started the program from it.
 */
#include "platform/shell/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "platform/system/process.h"
#include "platform/system/runtime_dir.h"

namespace quenlo::shell {

namespace {

namespace fs = std::filesystem;

// Caps the manifest at 1 MiB, since check() holds the whole answer in memory.
constexpr std::size_t kMaxManifestBytes = 1 << 20;
constexpr std::size_t kHashPiece = 1 << 20;  // read at a time when a package file is hashed
constexpr long kMaxRedirects = 5;
// With a 32-byte Ed25519 key this is 42 bytes, and with a 64-byte signature the next one is 74. In
// both blobs the payload starts at byte 10, the offset check_minisign relies on.
constexpr std::size_t kKeyBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;  // "Ed", key id, key
constexpr std::size_t kSigBytes = 2 + 8 + crypto_sign_BYTES;           // algorithm, key id, sig
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

bool starts_with_https(std::string_view url) {
    if (url.size() < 8) return false;
    std::string scheme(url.substr(0, 8));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "https://" && url.size() > 8;
}

// Strict base64 (the original alphabet with padding): the whole text, nothing else.
std::optional<std::string> base64_decode(std::string_view text) {
    // Four characters decode to at most three bytes, and the extra 3 leave room for a partial
    // group. A 56-character key line gets a 45-byte buffer for its 42 bytes, and the resize below
    // trims the rest.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // Given an end pointer, libsodium stops at the first character outside the alphabet and still
    // reports success. Without this comparison, text with trailing junk would decode as if the
    // junk were not there.
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(len);
    return out;
}

// The lines of a text, each without its "\n" or "\r\n"; a final line break adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and
    // "b", while "a\n\n" gives "a" and an empty line.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t cut = text.find('\n');
        std::string_view line = text.substr(0, cut);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (cut == std::string_view::npos) break;
        text.remove_prefix(cut + 1);
    }
    return out;
}

// --- Semantic versions ---------------------------------------------------------------------------

struct Version {
    // Each number stays below 10^18, because number() takes at most 18 digits.
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers; empty for a release
};

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Refuses a leading zero, so "0" passes and "01" does not. The limit of 18 digits keeps the value
// within 64 bits, so strtoull cannot overflow; the copy gives it the terminating null that a view
// lacks.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 18) return std::nullopt;
    return std::strtoull(std::string(s).c_str(), nullptr, 10);
}

std::optional<Version> parse_version(std::string_view text) {
    // The build part is cut first because it may itself contain a dash, which would otherwise be
    // taken for the start of a pre-release. "1.2.3-rc.1+b-7" leaves "1.2.3" and "rc.1". Build text
    // must not be empty but has no part in the order.
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        const std::string_view build = text.substr(plus + 1);
        if (build.empty()) return std::nullopt;
        text = text.substr(0, plus);
    }
    std::string_view pre;
    // The first dash splits, so later ones stay inside the pre-release: "1.0.0-a-b" has the single
    // identifier "a-b".
    if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        if (pre.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    Version v;
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto n = number(text.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    while (!pre.empty()) {
        const std::size_t dot = pre.find('.');
        std::string_view id = pre.substr(0, dot);
        if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn"
                                               "opqrstuvwxyz-") != std::string_view::npos)
            return std::nullopt;
        // compare_identifier ranks numbers by their length first, which holds only without leading
        // zeros. "0" and "0a" are still accepted.
        if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
        v.pre.emplace_back(id);
        if (dot == std::string_view::npos) break;
        pre.remove_prefix(dot + 1);
        // A trailing dot, as in "1.0.0-rc.", would otherwise end the loop quietly and pass as
        // "rc".
        if (pre.empty()) return std::nullopt;
    }
    return v;
}

// Returns -1, 0 or 1. Numeric identifiers are never converted, so their length has no limit: the
// shorter one is smaller ("9" before "10"), and digits of equal length sort as text.
int compare_identifier(const std::string& a, const std::string& b) {
    const bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a == b ? 0 : (a < b ? -1 : 1);
    }
    if (na != nb) return na ? -1 : 1;  // numeric identifiers come first
    // Text sorts by byte value, so capitals come before small letters: "RC" is lower than "beta".
    return a == b ? 0 : (a < b ? -1 : 1);
}

int compare(const Version& a, const Version& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
        if (x != y) return x < y ? -1 : 1;
    // A pre-release comes before its release.
    if (a.pre.empty() || b.pre.empty()) {
        // Two releases with the same three numbers are equal. Otherwise the side without
        // identifiers wins, so 1.0.0 comes after 1.0.0-rc.1.
        if (a.pre.empty() == b.pre.empty()) return 0;
        return a.pre.empty() ? 1 : -1;
    }
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
        if (int c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
    // All shared identifiers are equal here, so the longer list is the later version: "alpha"
    // comes before "alpha.1".
    if (a.pre.size() == b.pre.size()) return 0;
    return a.pre.size() < b.pre.size() ? -1 : 1;
}

// --- HTTPS ---------------------------------------------------------------------------------------

// Starts libcurl and libsodium once; false when libsodium could not start, so nothing is verified.
bool global_init() {
    // Threads that arrive during the first start wait in call_once, so none sees sodium_ready
    // before it is set.
    static std::once_flag once;
    static bool sodium_ready = false;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // sodium_init returns 1 when the library was already started, which counts as ready; only
        // a negative result is a failure.
        sodium_ready = sodium_init() >= 0;
    });
    return sodium_ready;
}

// Where an answer's body goes: into `body`, or written to `fd` when that is open.
struct Fetch {
    // Holds the state of one request. The caller sets the target and limit, https_get adds the
    // handle, and on_body fills in the rest, so each request needs a fresh one.
    std::string body;
    int fd = -1;
    // Counts only bytes that were stored; download() takes it as the package's size.
    std::uint64_t received = 0;
    std::uint64_t limit = 0;  // 0: none
    bool too_big = false;
    int write_error = 0;  // errno of a failed write to `fd`
    CURL* curl = nullptr;
    // Borrowed from the caller, so it must live until the transfer ends.
    const DownloadChunk* on_chunk = nullptr;

    // One write may take only part of the data, so it repeats until nothing is left. An
    // interrupted call is retried, and errno is saved at once because later calls may overwrite
    // it.
    bool write_all(const char* data, std::size_t len) {
        while (len > 0) {
            const ssize_t n = ::write(fd, data, len);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                write_error = errno;
                return false;
            }
            data += n;
            len -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Called by libcurl for each piece of the body. Returning less than len aborts the transfer,
    // and too_big or write_error then tells https_get why. No exception may pass through the C
    // library, so one from append or from the progress callback ends the transfer too.
    static std::size_t on_body(char* data, std::size_t one, std::size_t n, void* self) noexcept {
        auto* f = static_cast<Fetch*>(self);
        const std::size_t len = one * n;
        try {
            // Checked before anything is stored, so the target never exceeds the limit. With a
            // limit of 1048576 and 1048000 bytes received, a piece of 576 still fits and one of
            // 577 is refused. This also covers answers that announce no length.
            if (f->limit != 0 && f->received + len > f->limit) {
                f->too_big = true;
                return 0;
            }
            if (f->fd >= 0) {
                if (!f->write_all(data, len)) return 0;
            } else {
                f->body.append(data, len);
            }
            f->received += len;
            if (f->on_chunk != nullptr && *f->on_chunk && len > 0) {
                // Stays negative when the server announced no length; the callback then gets an
                // empty total.
                curl_off_t announced = -1;
                curl_easy_getinfo(f->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
                std::optional<std::uint64_t> total;
                if (announced >= 0) total = static_cast<std::uint64_t>(announced);
                (*f->on_chunk)(len, total);
            }
            return len;
        } catch (...) {
            return 0;
        }
    }
};

// One GET over HTTPS to the end of its body, at most `fetch.limit` bytes of it. `whole` limits the
// whole request; otherwise the limit is the longest the transfer may go without receiving anything.
Status https_get(const std::string& url, std::chrono::milliseconds limit, bool whole,
                 Fetch& fetch) {
    if (!starts_with_https(url)) return fail(fmt::format("not an https address: {}", url));
    // The result is not needed here: it speaks for libsodium, and check_minisign asks for it
    // again.
    global_init();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return fail("the HTTP client failed to start");
    fetch.curl = curl;
    // libcurl writes its detailed message here during the transfer, so the buffer must live until
    // the handle is gone. It may stay empty, hence the fallback to curl_easy_strerror.
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // The first check of the address sees only the starting one. This keeps a redirect from
    // leaving HTTPS.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process and
    // its other threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Fetch::on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetch);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
    // An announced length past the limit is refused before the body comes.
    if (fetch.limit != 0)
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(fetch.limit));
    if (whole) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    } else {
        // Together the two options abort when the rate stays below one byte per second for the
        // given number of seconds. A large package may thus take as long as it needs while data
        // keeps coming.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // The option counts whole seconds and zero would turn it off, so 500 ms becomes 1 second;
        // 2500 ms becomes 2.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                         std::max(1L, static_cast<long>(limit.count() / 1000)));
    }
    // As the curl tool does: CURL_CA_BUNDLE names the trusted certificates.
    if (const char* bundle = std::getenv("CURL_CA_BUNDLE"); bundle != nullptr && *bundle)
        curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    // Must be read before the cleanup below, which frees the handle.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    curl_easy_cleanup(curl);
    // The callback's own reasons are tested before rc, because libcurl reports a refused piece
    // only as a general write error.
    if (fetch.too_big || rc == CURLE_FILESIZE_EXCEEDED)
        return fail(fmt::format("{}: the answer is larger than {} bytes", url, fetch.limit));
    if (fetch.write_error != 0)
        return fail(
            fmt::format("{}: writing the answer: {}", url, std::strerror(fetch.write_error)));
    if (rc != CURLE_OK) return fail(fmt::format("{}: {}", url, detail));
    // libcurl counts a 404 as a completed transfer, so the status needs its own test. The body of
    // such an answer may already be stored; check() and download() discard it on failure.
    if (status < 200 || status >= 300)
        return fail(fmt::format("{}: the server answered {}", url, status));
    return {};
}

Result<std::string> text_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return fail(fmt::format("the manifest has no text \"{}\"", key));
    return it->get<std::string>();
}

}  // namespace

// --- Versions and signatures
// ----------------------------------------------------------------------

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    // An empty result means that at least one side is not a semantic version, which callers must
    // keep apart from 0 for equal.
    auto va = parse_version(a);
    auto vb = parse_version(b);
    if (!va || !vb) return std::nullopt;
    return compare(*va, *vb);
}

namespace {

// A minisign signature checked for shape against its public key, ready to verify a message.
struct Minisig {
    // Both blobs keep their 10-byte header after decoding; check_minisign skips it.
    std::string key;         // "Ed", key id, public key
    std::string signature;   // algorithm, key id, signature
    std::string global;      // over the signature and the trusted comment
    std::string trusted;     // the trusted comment's text
    bool prehashed = false;  // "ED": the signature is over the BLAKE2b-512 digest
};

// Checks form and key id only. Nothing is proven until check_minisign has run on the result.
Result<Minisig> parse_minisign(std::string_view signature_text, std::string_view pubkey_text) {
    global_init();
    Minisig m;
    const auto key_lines = lines_of(pubkey_text);
    // A key has exactly two lines, the untrusted comment and the base64 data. The comment's text
    // is not looked at.
    if (key_lines.size() != 2 || !key_lines[0].starts_with(kUntrustedPrefix))
        return fail("the public key is not a minisign public key");
    auto key = base64_decode(key_lines[1]);
    if (!key || key->size() != kKeyBytes || key->compare(0, 2, "Ed") != 0)
        return fail("the public key is not a minisign public key");
    m.key = std::move(*key);

    const auto sig_lines = lines_of(signature_text);
    if (sig_lines.size() != 4 || !sig_lines[0].starts_with(kUntrustedPrefix) ||
        !sig_lines[2].starts_with(kTrustedPrefix))
        return fail("the signature is not a minisign signature");
    auto sig = base64_decode(sig_lines[1]);
    auto global = base64_decode(sig_lines[3]);
    if (!sig || sig->size() != kSigBytes || !global || global->size() != crypto_sign_BYTES)
        return fail("the signature is not a minisign signature");
    const std::string algorithm = sig->substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED")
        return fail("the signature is not a minisign signature");
    // Bytes 2 to 9 hold the key id in both blobs. Comparing them gives a clearer message than a
    // failed verification would; the id itself proves nothing.
    if (sig->compare(2, 8, m.key, 2, 8) != 0)
        return fail("the signature was made with another key");
    m.signature = std::move(*sig);
    m.global = std::move(*global);
    // The signed text excludes the prefix, so it must be cut off before the global signature can
    // match.
    m.trusted = std::string(sig_lines[2].substr(kTrustedPrefix.size()));
    m.prehashed = algorithm == "ED";
    return m;
}

// `message` is the package's bytes, or their digest for a prehashed signature.
Status check_minisign(const Minisig& m, std::string_view message) {
    // Both signatures must pass under the same key: the first ties the message to the key, the
    // second ties the trusted comment to that signature.
    if (!global_init()) return fail("the signature library failed to start");
    const auto* pk = reinterpret_cast<const unsigned char*>(m.key.data() + 10);
    const auto* signature = reinterpret_cast<const unsigned char*>(m.signature.data() + 10);
    if (crypto_sign_verify_detached(signature,
                                    reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), pk) != 0)
        return fail("the signature does not match the package");
    // The global signature covers the signature and the trusted comment's text.
    std::string covered = m.signature.substr(10);
    // The order is fixed by the format: the 64 raw signature bytes without their header, then the
    // comment's text.
    covered += m.trusted;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(m.global.data()),
                                    reinterpret_cast<const unsigned char*>(covered.data()),
                                    covered.size(), pk) != 0)
        return fail("the trusted comment's signature does not match");
    return {};
}

using Digest = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

// The view borrows the digest's 64 bytes and must not outlive it.
std::string_view digest_view(const Digest& d) {
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// Closes a descriptor when it goes.
struct Fd {
    // Negative means nothing to close. download() puts -1 back when it closes the file itself.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Status verify_minisign(std::string_view bytes, std::string_view signature_text,
                       std::string_view pubkey_text) {
    ASSIGN_OR_RETURN(auto m, parse_minisign(signature_text, pubkey_text));
    // A legacy signature covers the bytes directly; a prehashed one covers their 64-byte digest,
    // computed below.
    if (!m.prehashed) return check_minisign(m, bytes);
    Digest digest;
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr,
                       0);
    return check_minisign(m, digest_view(digest));
}

// Gives the same verdict as verify_minisign without loading the file onto the heap.
Status verify_minisign_file(const fs::path& path, std::string_view signature_text,
                            std::string_view pubkey_text) {
    ASSIGN_OR_RETURN(auto m, parse_minisign(signature_text, pubkey_text));
    // A symbolic link as the last part of the path is refused, and the descriptor is not passed on
    // to started programs.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (file.fd < 0) return fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
    // Asks the open descriptor, not the path, so the file examined is the one read below. Folders,
    // pipes and devices are refused.
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail(fmt::format("{} is not a readable file", path.string()));
    if (m.prehashed) {
        crypto_generichash_state state;
        // The output length is part of the BLAKE2b computation, so it must be the same here and in
        // the final call.
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<unsigned char> piece(kHashPiece);
        for (;;) {
            const ssize_t n = ::read(file.fd, piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
            if (n == 0) break;
            crypto_generichash_update(&state, piece.data(), static_cast<std::size_t>(n));
        }
        Digest digest;
        crypto_generichash_final(&state, digest.data(), digest.size());
        return check_minisign(m, digest_view(digest));
    }
    // A legacy signature is over the bytes themselves: they are mapped, not read into memory.
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file is checked as an empty message.
    if (size == 0) return check_minisign(m, {});
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (mapped == MAP_FAILED)
        return fail(fmt::format("map {}: {}", path.string(), std::strerror(errno)));
    // The result is kept in a variable so that the mapping is released on success and failure
    // alike, and only after the check has read it.
    auto ok = check_minisign(m, {static_cast<const char*>(mapped), size});
    ::munmap(mapped, size);
    return ok;
}

// --- Check
// ----------------------------------------------------------------------------------------

Updater::Updater(std::vector<std::string> endpoints, UpdaterConfig config,
                 std::chrono::milliseconds timeout)
    : endpoints_(std::move(endpoints)), config_(std::move(config)), timeout_(timeout) {}

UpdaterBuilder::UpdaterBuilder(UpdaterConfig config) : config_(std::move(config)) {}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::milliseconds limit) {
    timeout_ = limit;
    return *this;
}

// All addresses are tested before the list is replaced, so a failure leaves the earlier endpoints
// in place.
Status UpdaterBuilder::endpoints(std::vector<std::string> urls) {
    for (const std::string& url : urls)
        if (!starts_with_https(url)) return fail(fmt::format("the endpoint {} is not https", url));
    config_.endpoints = std::move(urls);
    return {};
}

Result<Updater> UpdaterBuilder::build() const {
    if (config_.endpoints.empty()) return fail("no update endpoint is configured");
    // Repeated here because endpoints given through the constructor's config have not passed
    // endpoints().
    for (const std::string& url : config_.endpoints)
        if (!starts_with_https(url)) return fail(fmt::format("the endpoint {} is not https", url));
    // Tested up front so that a failed comparison in read_manifest can be blamed on the manifest's
    // version.
    if (!parse_version(config_.current_version))
        return fail(
            fmt::format("the running version {} is no semantic version", config_.current_version));
    // The members are copied, so the builder can be changed and used again.
    return Updater(config_.endpoints, config_, timeout_);
}

// Has three outcomes: an error for an unusable manifest, an empty optional when nothing newer is
// offered, and otherwise a filled Update.
Result<std::optional<Update>> read_manifest(std::string_view endpoint, std::string_view text,
                                            const UpdaterConfig& config,
                                            std::chrono::milliseconds timeout) {
    // With exceptions turned off, malformed text yields a discarded value, tested next.
    nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object())
        return fail(fmt::format("{}: the manifest is not a JSON object", endpoint));
    ASSIGN_OR_RETURN(auto version, text_member(manifest, "version"));
    // A view into version, which must stay alive and unchanged while it is used. One leading "v"
    // is dropped, so "v1.4.0" is compared and stored as "1.4.0".
    std::string_view shown = version;
    if (shown.starts_with('v')) shown.remove_prefix(1);
    auto order = compare_versions(shown, config.current_version);
    if (!order)
        return fail(fmt::format("the manifest's version {} is no semantic version", version));
    // An equal or older version is no update, so a manifest never leads to a downgrade. This comes
    // before the platforms are read, so a missing package for this target is no error when nothing
    // newer exists.
    if (*order <= 0) return std::optional<Update>();

    Update update;
    update.version = std::string(shown);
    // Notes and date are optional; a value of another type is ignored, not reported.
    if (auto it = manifest.find("notes"); it != manifest.end() && it->is_string())
        update.notes = it->get<std::string>();
    if (auto it = manifest.find("pub_date"); it != manifest.end() && it->is_string())
        update.pub_date = it->get<std::string>();
    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object())
        return fail("the manifest has no platforms");
    auto entry = platforms->find(config.target);
    if (entry == platforms->end() || !entry->is_object())
        return fail(fmt::format("the manifest has no package for {}", config.target));
    ASSIGN_OR_RETURN(auto url, text_member(*entry, "url"));
    ASSIGN_OR_RETURN(auto signature, text_member(*entry, "signature"));
    if (!starts_with_https(url))
        return fail(fmt::format("the package address {} is not https", url));
    update.url = std::move(url);
    update.signature = std::move(signature);
    update.pubkey = config.pubkey;
    update.install_mode = config.install_mode;
    update.current_version = config.current_version;
    update.timeout = timeout;
    update.max_bytes = config.max_package_bytes;
    return std::optional<Update>(std::move(update));
}

Result<std::optional<Update>> Updater::check() const {
    std::string last_error;
    // Only a failed request moves on to the next endpoint. The first one that answers decides,
    // even if its manifest is malformed or offers nothing newer. The timeout applies to each
    // request, so three dead endpoints can take three times as long.
    for (const std::string& endpoint : endpoints_) {
        Fetch fetch;
        fetch.limit = kMaxManifestBytes;
        if (auto got = https_get(endpoint, timeout_, true, fetch); !got) {
            last_error = got.error().message();
            continue;  // the next endpoint, if any
        }
        return read_manifest(endpoint, fetch.body, config_, timeout_);
    }
    // Only the last endpoint's failure is reported. An Updater from build() has at least one, so a
    // message is present.
    return fail(last_error);
}

// --- Download and install
// -------------------------------------------------------------------------

Package::Package(fs::path parent, fs::path folder)
    : parent_(std::move(parent)), folder_(std::move(folder)), file_(folder_ / "installer") {}

// The source's folder_ must end up empty, since its destructor would otherwise delete the folder
// that now belongs to the new object.
Package::Package(Package&& other) noexcept
    : parent_(std::move(other.parent_)),
      folder_(std::exchange(other.folder_, {})),
      file_(std::move(other.file_)),
      size_(other.size_),
      keep_(other.keep_) {}

Package::~Package() { remove(); }

void Package::remove() {
    // An empty folder_ marks a package that was moved from or already removed; keep_ marks one
    // whose installer was started. Failures below go into ec, as the destructor must not throw.
    if (folder_.empty() || keep_) return;
    std::error_code ec;
    fs::remove_all(folder_, ec);
    fs::remove(parent_, ec);  // only when empty: another installer's folder stays
    folder_.clear();
}

Result<Package> download(const Update& update, const DownloadChunk& on_chunk,
                         const InstallEnv& env) {
    fs::path parent = env.folder;
    if (parent.empty()) {
        ASSIGN_OR_RETURN(auto runtime, platform::runtime_dir());
        parent = runtime / "updates";
    }
    RETURN_IF_ERROR(platform::ensure_private_dir(parent));
    // mkdtemp replaces the six X characters in place, so pattern holds the new folder's real name
    // afterwards.
    std::string pattern = (parent / "install-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return fail(
            fmt::format("create a folder in {}: {}", parent.string(), std::strerror(errno)));
    // From here each early return deletes the folder. The descriptor is declared later and
    // therefore closed before that happens.
    Package package(parent, pattern);
    // Not runnable until its signature has passed.
    Fd out{
        ::open(package.file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (out.fd < 0)
        return fail(fmt::format("create {}: {}", package.file().string(), std::strerror(errno)));

    Fetch fetch;
    fetch.fd = out.fd;
    fetch.limit = update.max_bytes;
    fetch.on_chunk = &on_chunk;
    // The timeout here limits only silence on the line, not the whole download.
    RETURN_IF_ERROR(https_get(update.url, update.timeout, false, fetch));
    // Forces delayed write errors, such as a full disk, to show up before the package is reported
    // as complete.
    if (::fsync(out.fd) != 0)
        return fail(fmt::format("write {}: {}", package.file().string(), std::strerror(errno)));
    // Taken out of the guard so that the descriptor is closed once. This close is done by hand
    // because its result can still report a failed write.
    const int fd = std::exchange(out.fd, -1);
    if (::close(fd) != 0)
        return fail(fmt::format("write {}: {}", package.file().string(), std::strerror(errno)));
    package.size_ = fetch.received;
    return package;
}

// Takes the package by value, so a failed step deletes the download on return and a new attempt
// needs a new download.
Status install(const Update& update, Package package, const InstallEnv& env) {
    // Nothing is made runnable before the package is known to be the signed one.
    auto key = base64_decode(update.pubkey);
    // Key and signature are wrapped in base64 once more than minisign does. Decoding here gives
    // the minisign text, whose data lines parse_minisign decodes again.
    if (update.pubkey.empty() || !key) return fail("the update public key is missing or malformed");
    auto signature = base64_decode(update.signature);
    if (!signature) return fail("the update signature is not base64");
    RETURN_IF_ERROR(verify_minisign_file(package.file(), *signature, *key));
    const fs::path& file = package.file();
    // Must stay after the verification; until then the file has mode 0600. Only the owner may run
    // it.
    if (::chmod(file.c_str(), 0700) != 0)
        return fail(fmt::format("make {} runnable: {}", file.string(), std::strerror(errno)));

    std::vector<std::string> argv = {file.string()};
    if (update.install_mode == "passive") argv.emplace_back("--passive");
    // keep_ is set only after this succeeds, so an installer that fails to start is deleted with
    // its folder.
    RETURN_IF_ERROR(platform::start_program(argv, {.no_input = true}), "start the installer");
    package.keep_ = true;  // the installer runs from it
    if (env.exit) {
        // A caller's exit function may return; install then reports success and the folder stays.
        env.exit();
    } else {
        // As the tray's quit: the process ends at once, no worker is stopped or joined.
        std::fflush(nullptr);
        // Runs no destructors or exit handlers and need not write out buffered output, which is
        // why the streams are flushed first.
        std::_Exit(0);
    }
    return {};
}

}  // namespace quenlo::shell
