#include "apps/studio/src/stores/models.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "apps/studio/src/stores/model_table.h"  // generated from the build's model files
#include "platform/system/files.h"
#include "platform/system/freespace.h"
#include "base/utf.h"

namespace quenlo {

namespace fs = std::filesystem;

const std::array<ModelFile, 3> MODEL_FILES = {
    ModelFile{model_table::kTalker.name, model_table::kTalker.digest, model_table::kSpeechUrl,
              model_table::kTalker.size},
    ModelFile{model_table::kTokenizer.name, model_table::kTokenizer.digest, model_table::kSpeechUrl,
              model_table::kTokenizer.size},
    ModelFile{model_table::kGenerator.name, model_table::kGenerator.digest,
              model_table::kWatermarkUrl, model_table::kGenerator.size},
};

const ModelFile DETECTOR_MODEL_FILE{model_table::kDetector.name, model_table::kDetector.digest,
                                    model_table::kWatermarkUrl, model_table::kDetector.size};

Error model_no_space_error(std::uint64_t needed, std::uint64_t free) {
    return Error(fmt::format("Not enough disk space: the voice model needs {:.1f} GB free and "
                             "there's {:.1f} GB.",
                             static_cast<double>(needed) / 1e9, static_cast<double>(free) / 1e9))
        .with_kind(ErrorKind::no_space);
}
Error model_download_error(std::string detail) {
    return Error(fmt::format("Couldn't download the voice model ({}).", detail))
        .with_kind(ErrorKind::download_failed);
}
Error model_cancelled_error() {
    return Error("Couldn't download the voice model (cancelled).").with_kind(ErrorKind::cancelled);
}
Error model_damaged_error() {
    return Error("The downloaded voice model was damaged.").with_kind(ErrorKind::download_damaged);
}
Error model_save_error(std::string detail) {
    return Error(fmt::format("Couldn't save the voice model ({}).", detail))
        .with_kind(ErrorKind::save_failed);
}

Error model_save_error(Error cause) {
    const ErrorKind kind = cause.kind();
    std::string outer = fmt::format("Couldn't save the voice model ({}).", cause.message());
    Error out = std::move(cause).context(std::move(outer));
    if (!names_a_cause(kind)) out.with_kind(ErrorKind::save_failed);
    return out;
}

DownloadEnv DownloadEnv::system() {
    DownloadEnv env;
    env.free_space = [](const fs::path& folder) { return platform::free_space(folder); };
    env.sleep = [](std::chrono::seconds s, const std::stop_token& cancel) {
        std::mutex m;
        std::condition_variable_any woken;
        std::unique_lock lock(m);
        woken.wait_for(lock, cancel, s, [] { return false; });
    };
    return env;
}

fs::path model_folder(const fs::path& program_base, const fs::path& user_base) {
    if (const char* env = std::getenv("QUENLO_MODELS")) return fs::path(env);
    fs::path beside = program_base / "models" / "gguf";
    std::error_code ec;
    if (fs::is_regular_file(beside / MODEL_FILES[0].name, ec)) return beside;
    return user_base / "models";
}

bool model_file_ok(const fs::path& folder, const ModelFile& file) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(folder / file.name, ec);
    return !ec && size == file.size;
}

bool model_file_missing(const fs::path& folder, const ModelFile& file) {
    return !model_file_ok(folder, file);
}

namespace {

// Space kept free on the volume beyond the download itself.
constexpr std::uint64_t kKeepFree = 209'715'200;
constexpr std::size_t kHashReadBytes = 1'048'576;
constexpr long kNetReadBytes = 262'144;
constexpr long kMaxRedirects = 5;
constexpr int kMaxTransferRetries = 4;
// The longest a transfer waits for its sockets before it looks at the cancel and the speed floor
// again; a cancel also wakes the wait at once.
constexpr int kPollMillis = 100;

std::string system_text(int err) { return errno_error(err).message(); }
std::string system_text(const std::error_code& ec) { return system_text(ec.value()); }

fs::path part_path(const fs::path& folder, const ModelFile& file) {
    return folder / (file.name + ".part");
}

bool plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

class Sha256 {
  public:
    Sha256() { reset(); }
    void reset() { crypto_hash_sha256_init(&state_); }
    void update(const void* data, std::size_t n) {
        crypto_hash_sha256_update(&state_, static_cast<const unsigned char*>(data), n);
    }
    std::string hex() {
        unsigned char out[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&state_, out);
        char hex[crypto_hash_sha256_BYTES * 2 + 1];
        sodium_bin2hex(hex, sizeof hex, out, sizeof out);
        return hex;
    }

  private:
    crypto_hash_sha256_state state_;
};

// Feeds the whole part file into the digest; returns the bytes read.
Result<std::uint64_t> hash_part(const fs::path& part, Sha256& sha, const std::stop_token& cancel) {
    auto file = File::open_read(part);
    if (!file) return std::unexpected(model_save_error(file.error().message()));
    std::vector<char> buf(kHashReadBytes);
    std::uint64_t total = 0;
    for (;;) {
        if (cancel.stop_requested()) return std::unexpected(model_cancelled_error());
        auto r = file->read(buf);
        if (!r) return std::unexpected(model_save_error(r.error().message()));
        if (*r == 0) return total;
        sha.update(buf.data(), *r);
        total += *r;
    }
}

// The short name of a transfer that got no answer at all.
std::string no_answer_name(CURL* curl, CURLcode rc) {
    long connect_code = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (connect_code == 407) return "Provided proxy credentials are incorrect";
    if (connect_code >= 300) return "Proxy failed to connect";
    switch (rc) {
        case CURLE_URL_MALFORMAT:
            return "Bad URL";
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "Unknown Scheme";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "Dns Failed";
        case CURLE_COULDNT_CONNECT:
            return "Connection Failed";
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected = 0;
            curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
            return connected == 0 ? "Connection Failed" : "Network Error";
        }
        case CURLE_TOO_MANY_REDIRECTS:
            return "Too Many Redirects";
        case CURLE_WEIRD_SERVER_REPLY:
            return "Bad Status";
        case CURLE_BAD_CONTENT_ENCODING:
            return "Bad Header";
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_PROXY:
            return "Proxy failed to connect";
        default:
            return "Network Error";
    }
}

// The speed floor of one request: it has stalled when the bytes received over the last window
// average fewer than `min_speed` a second. Samples are kept at least a sixteenth of the window
// apart, so a fast transfer that asks thousands of times a second keeps only a few.
class SpeedFloor {
  public:
    using Clock = std::chrono::steady_clock;

    SpeedFloor(std::uint64_t min_speed, std::chrono::milliseconds window, Clock::time_point start)
        : min_speed_(min_speed), window_(window) {
        samples_.push_back({start, 0});
    }

    bool stalled(std::uint64_t received, Clock::time_point now) {
        if (min_speed_ == 0 || window_.count() <= 0) return false;
        if (now - samples_.back().at >= window_ / 16) samples_.push_back({now, received});
        // The oldest sample kept is the newest one that lies a whole window back.
        while (samples_.size() > 1 && now - samples_[1].at >= window_) samples_.pop_front();
        const Sample& from = samples_.front();
        const std::chrono::duration<double> span = now - from.at;
        if (span < window_) return false;  // not yet a whole window
        return static_cast<double>(received - from.received) <
               static_cast<double>(min_speed_) * span.count();
    }

  private:
    struct Sample {
        Clock::time_point at;
        std::uint64_t received;
    };
    std::uint64_t min_speed_;
    std::chrono::milliseconds window_;
    std::deque<Sample> samples_;
};

// The detail of a transfer that the speed floor dropped, worded as the client words its own
// read time-out.
std::string stall_text(const DownloadEnv& env) {
    return fmt::format(
        "Operation too slow. Less than {} bytes/sec transferred the last {:g} seconds",
        env.min_speed, static_cast<double>(env.speed_window.count()) / 1000.0);
}

// One HTTP client for a whole call: a single handle in a multi handle that keeps the connection
// pool, so connections are reused from one request to the next.
class HttpClient {
  public:
    explicit HttpClient(const DownloadEnv& env) {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        multi_ = curl_multi_init();
        curl_ = curl_easy_init();
        if (multi_ == nullptr || curl_ == nullptr) return;
        // The program adds no header of its own but Range; curl's default Accept is removed.
        headers_ = curl_slist_append(nullptr, "Accept:");
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT,
                         static_cast<long>(env.connect_timeout.count()));
        // A read time-out: fail when under one byte a second arrives for the whole period.
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(env.read_timeout.count()));
        curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, kMaxRedirects);
        curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, kNetReadBytes);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf_);
        // Proxy settings come from the environment (http_proxy, https_proxy, no_proxy), which is
        // libcurl's own behaviour when no proxy is set here.
    }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    ~HttpClient() {
        if (curl_ != nullptr) curl_easy_cleanup(curl_);
        if (multi_ != nullptr) curl_multi_cleanup(multi_);
        curl_slist_free_all(headers_);
    }

    // Null when the client failed to start.
    CURL* handle() const { return multi_ != nullptr ? curl_ : nullptr; }

    // Runs the request set up on handle() to its end. Once `cancel` asks to stop, the transfer is
    // left where it is and the result is CURLE_ABORTED_BY_CALLBACK.
    CURLcode perform(const std::stop_token& cancel) {
        if (cancel.stop_requested()) return CURLE_ABORTED_BY_CALLBACK;
        if (curl_multi_add_handle(multi_, curl_) != CURLM_OK) return CURLE_FAILED_INIT;
        // The cancel may come from any thread; it wakes the wait for the sockets at once.
        std::stop_callback wake(cancel, [this] { curl_multi_wakeup(multi_); });
        CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi_, &running) != CURLM_OK) {
                rc = CURLE_RECV_ERROR;
                break;
            }
            int queued = 0;
            if (const CURLMsg* msg = curl_multi_info_read(multi_, &queued);
                msg != nullptr && msg->msg == CURLMSG_DONE) {
                rc = msg->data.result;
                break;
            }
            if (cancel.stop_requested()) break;
            if (curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr) != CURLM_OK) {
                rc = CURLE_RECV_ERROR;
                break;
            }
        }
        curl_multi_remove_handle(multi_, curl_);
        return rc;
    }
    // The client's description of the last failure.
    std::string error_text(CURLcode rc) const {
        return errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(rc);
    }
    void clear_error() { errbuf_[0] = '\0'; }

  private:
    CURLM* multi_ = nullptr;
    CURL* curl_ = nullptr;
    curl_slist* headers_ = nullptr;
    char errbuf_[CURL_ERROR_SIZE] = {};
};

// The state of one GET, shared with the callbacks.
struct Transfer {
    explicit Transfer(const DownloadEnv& env)
        : cancel(env.cancel), floor(env.min_speed, env.speed_window, SpeedFloor::Clock::now()) {}

    CURL* curl = nullptr;
    std::stop_token cancel;
    SpeedFloor floor;
    std::uint64_t received = 0;  // header and body bytes of every answer of this request
    bool cancelled = false;      // the cancel stopped the transfer
    bool stalled = false;        // the speed floor stopped the transfer
    fs::path part;
    std::uint64_t size = 0;
    std::uint64_t length = 0;  // bytes in the part file
    bool resuming = false;     // the request asked for a range
    Sha256* sha = nullptr;
    File fd;
    bool opened = false;
    bool overrun = false;          // more bytes arrived than the file has
    long error_status = 0;         // an answer of 400 or more
    std::optional<Error> failure;  // a file-system failure inside the callback
    const DownloadProgress* progress = nullptr;
    std::uint64_t finished = 0;
    std::uint64_t total = 0;

    long status() const {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    // Opens the part file for the body of a successful answer: appended to when the server
    // resumes, otherwise written from its start with a fresh digest.
    bool open_part() {
        opened = true;
        Result<File> opened_file;
        if (resuming && status() == 206) {
            opened_file = File::open_append(part);
        } else {
            sha->reset();
            length = 0;
            opened_file = File::create(part);
        }
        if (!opened_file) {
            failure = model_save_error(opened_file.error().message());
            return false;
        }
        fd = std::move(*opened_file);
        return true;
    }

    // Returns false to stop the transfer.
    bool body(const char* data, std::size_t n) {
        received += n;
        const long code = status();
        if (code >= 400) {
            error_status = code;
            return false;
        }
        if (code < 200 || code >= 300) return true;  // an interim answer's body is not the file
        if (!opened && !open_part()) return false;
        if (n == 0) return true;
        if (auto w = fd.write({data, n}); !w) {
            failure = model_save_error(w.error().message());
            return false;
        }
        sha->update(data, n);
        length += n;
        // A server that sends more than the file holds never takes the progress past the total.
        if (*progress) (*progress)(finished + std::min(length, size), total);
        if (length > size) {
            overrun = true;
            return false;
        }
        return true;
    }

    // Returns false to stop the transfer: cancelled, or under the speed floor.
    bool keep_going() {
        if (cancel.stop_requested()) {
            cancelled = true;
            return false;
        }
        if (floor.stalled(received, SpeedFloor::Clock::now())) {
            stalled = true;
            return false;
        }
        return true;
    }

    static std::size_t on_body(char* data, std::size_t one, std::size_t n, void* self) noexcept {
        try {
            return static_cast<Transfer*>(self)->body(data, one * n) ? one * n : 0;
        } catch (...) {
            static_cast<Transfer*>(self)->failure = model_download_error("transfer interrupted");
            return 0;
        }
    }
    static std::size_t on_header(char*, std::size_t one, std::size_t n, void* self) noexcept {
        static_cast<Transfer*>(self)->received += one * n;
        return one * n;
    }
    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
        try {
            return static_cast<Transfer*>(self)->keep_going() ? 0 : 1;
        } catch (...) {
            static_cast<Transfer*>(self)->failure = model_download_error("transfer interrupted");
            return 1;
        }
    }
};

// One attempt at one file: resume or start the part file, download, verify, rename into place.
Status attempt(HttpClient& client, const fs::path& folder, const ModelFile& file,
               const std::string& address, const DownloadProgress& progress, std::uint64_t finished,
               std::uint64_t total, const DownloadEnv& env) {
    const fs::path part = part_path(folder, file);
    std::error_code ec;
    std::uint64_t length = 0;
    if (const std::uintmax_t n = fs::file_size(part, ec); !ec) length = n;

    if (length > file.size) {
        if (!fs::remove(part, ec) && ec) return std::unexpected(model_save_error(system_text(ec)));
        length = 0;
    }

    Sha256 sha;
    if (length > 0) {
        ASSIGN_OR_RETURN(auto hashed, hash_part(part, sha, env.cancel));
        length = hashed;  // what was actually there, should the file have changed meanwhile
    }

    if (length != file.size) {
        CURL* curl = client.handle();
        Transfer t(env);
        t.curl = curl;
        t.part = part;
        t.size = file.size;
        t.length = length;
        t.resuming = length > 0;
        t.sha = &sha;
        t.progress = &progress;
        t.finished = finished;
        t.total = total;

        const std::string range = fmt::format("{}-", length);
        client.clear_error();
        curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
        curl_easy_setopt(curl, CURLOPT_RANGE, t.resuming ? range.c_str() : nullptr);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        const CURLcode rc = client.perform(env.cancel);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);

        // A cancelled transfer leaves its part file as it is, for the next call to resume.
        if (t.cancelled || (rc != CURLE_OK && env.cancel.stop_requested())) {
            return std::unexpected(model_cancelled_error());
        }
        if (t.failure) return std::unexpected(*t.failure);
        const long status = t.error_status != 0 ? t.error_status : t.status();
        if (status >= 400) {
            return std::unexpected(model_download_error(fmt::format("server answered {}", status)));
        }
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.overrun)) {
            // A failure after a successful answer began is a broken body; before it, no answer.
            // The speed floor's drop reads as the client's own read time-out.
            if (status < 200 || status >= 300) {
                return std::unexpected(model_download_error(
                    no_answer_name(curl, t.stalled ? CURLE_OPERATION_TIMEDOUT : rc)));
            }
            return std::unexpected(model_download_error(fmt::format(
                "connection dropped: {}", t.stalled ? stall_text(env) : client.error_text(rc))));
        }
        if (!t.opened && !t.open_part()) return std::unexpected(*t.failure);
        if (auto synced = t.fd.sync(); !synced) {
            return std::unexpected(model_save_error(synced.error().message()));
        }
        if (auto closed = t.fd.close(); !closed) {
            return std::unexpected(model_save_error(closed.error().message()));
        }
        length = t.length;
        if (length < file.size) {
            return std::unexpected(
                model_download_error(fmt::format("stopped at {} of {} bytes", length, file.size)));
        }
    }

    if (length == file.size && sha.hex() == file.digest) {
        fs::rename(part, folder / file.name, ec);
        if (ec) return std::unexpected(model_save_error(system_text(ec)));
        return {};
    }
    fs::remove(part, ec);
    return std::unexpected(model_damaged_error());
}

void wait_between_attempts(const DownloadEnv& env, std::chrono::seconds s) {
    if (env.sleep) env.sleep(s, env.cancel);
}

// Runs attempts for one file until it is in place or the retry rules give up.
Status fetch_file(HttpClient& client, const fs::path& folder, const ModelFile& file,
                  const std::string& address, const DownloadProgress& progress,
                  std::uint64_t finished, std::uint64_t total, const DownloadEnv& env) {
    int failed = 0;
    for (;;) {
        if (env.cancel.stop_requested()) return std::unexpected(model_cancelled_error());
        auto result = attempt(client, folder, file, address, progress, finished, total, env);
        if (result) return result;
        switch (result.error().kind()) {
            case ErrorKind::download_failed:
                if (failed >= kMaxTransferRetries) return result;
                ++failed;
                // 4, 8, 16, then 32 seconds
                wait_between_attempts(env, std::chrono::seconds(2 << failed));
                break;
            case ErrorKind::download_damaged:
                // A damaged file is fetched again once, and only when nothing failed before.
                if (failed != 0) return result;
                failed = 1;
                wait_between_attempts(env, std::chrono::seconds(4));
                break;
            default:
                return result;
        }
    }
}

}  // namespace

Status download_models(const fs::path& folder, std::span<const ModelFile> files,
                       const DownloadProgress& progress) {
    return download_models(folder, files, progress, DownloadEnv::system());
}

Status download_models(const fs::path& folder, std::span<const ModelFile> files,
                       const DownloadProgress& progress, const DownloadEnv& env) {
    for (const ModelFile& file : files) {
        if (!plain_file_name(file.name)) {
            return std::unexpected(
                model_save_error(fmt::format("bad file name \"{}\"", file.name)));
        }
    }

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(model_save_error(system_text(ec)));
    if (sodium_init() < 0)
        return std::unexpected(model_save_error("the hash library failed to start"));

    std::uint64_t total = 0;
    std::uint64_t present = 0;
    for (const ModelFile& file : files) {
        total += file.size;
        if (fs::is_regular_file(folder / file.name, ec)) {
            present += file.size;
        } else if (const std::uintmax_t n = fs::file_size(part_path(folder, file), ec); !ec) {
            present += std::min<std::uint64_t>(n, file.size);
        }
    }

    if (env.free_space) {
        if (const auto free = env.free_space(folder)) {
            const std::uint64_t needed = total - present + kKeepFree;
            if (*free < needed) return std::unexpected(model_no_space_error(needed, *free));
        }
    }

    std::optional<std::string> base_override;
    if (const char* env_url = std::getenv("QUENLO_MODEL_URL"); env_url && valid_utf8(env_url)) {
        base_override = env_url;
    }

    HttpClient client(env);
    if (client.handle() == nullptr) {
        return std::unexpected(model_download_error("the HTTP client failed to start"));
    }

    std::uint64_t finished = 0;
    for (const ModelFile& file : files) {
        const std::string& base = base_override ? *base_override : file.url;
        // Without an address there is nothing to retry: a build that names no download host.
        if (base.empty()) {
            return std::unexpected(model_download_error("no download address is set"));
        }
        RETURN_IF_ERROR(
            fetch_file(client, folder, file, base + file.name, progress, finished, total, env));
        finished += file.size;
        if (progress) progress(finished, total);
    }
    return {};
}

void DownloadRunner::start(fs::path folder, std::vector<ModelFile> files, DownloadProgress progress,
                           Done done, DownloadEnv env) {
    std::lock_guard lock(mutex_);
    // The run in flight ends before the new one exists, so the two never share a part file.
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    thread_ = std::jthread([folder = std::move(folder), files = std::move(files),
                            progress = std::move(progress), done = std::move(done),
                            env = std::move(env)](std::stop_token cancel) mutable {
        env.cancel = std::move(cancel);
        auto result = download_models(folder, files, progress, env);
        if (done) done(result);
    });
}

void DownloadRunner::cancel() {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

}  // namespace quenlo
