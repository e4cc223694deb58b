// The window shell's updater facility: checks an HTTPS endpoint for a JSON manifest, downloads the
// package with progress, verifies its minisign signature with the configured public key, and
// starts the installer in passive mode before the program ends.
//
// The manifest: {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url",
// "signature"}}}, where signature is the base64 of the package's .minisig text. An update is a
// version above the running one in semantic-version order. Every address must be HTTPS; curl's
// CURL_CA_BUNDLE variable names the trusted certificates as it does for the curl tool.
//
// Thread-safety: the values are plain; any function may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quenlo::shell {

// The facility's settings as the application's configuration holds them.
struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of the minisign public-key file
    std::string install_mode = "passive";
    std::string current_version;
    std::string target = "linux-x86_64";
    // The largest package a download accepts; the program's installer is tens of MiB.
    std::uint64_t max_package_bytes = std::uint64_t(512) << 20;
};

// An update a check found, with everything its installation needs.
struct Update {
    std::string version;
    std::optional<std::string> notes;
    std::string pub_date;
    std::string url;        // the package's HTTPS address
    std::string signature;  // base64 of the .minisig text
    std::string pubkey;
    std::string install_mode;
    std::string current_version;
    std::chrono::milliseconds timeout{30'000};
    std::uint64_t max_bytes = std::uint64_t(512) << 20;  // of the package
};

class Updater {
  public:
    // None when the endpoint offers nothing newer; an error for anything that goes wrong (the
    // request, its time-out, the answer's status, the manifest).
    Result<std::optional<Update>> check() const;

  private:
    friend class UpdaterBuilder;
    Updater(std::vector<std::string> endpoints, UpdaterConfig config,
            std::chrono::milliseconds timeout);
    std::vector<std::string> endpoints_;
    UpdaterConfig config_;
    std::chrono::milliseconds timeout_;
};

class UpdaterBuilder {
  public:
    explicit UpdaterBuilder(UpdaterConfig config);
    // The whole request of a check, and the longest a download may go without receiving.
    UpdaterBuilder& timeout(std::chrono::milliseconds limit);
    // Replaces the configured endpoints; an address that is not HTTPS is refused.
    Status endpoints(std::vector<std::string> urls);
    // Fails without an endpoint or with a running version that is no semantic version.
    Result<Updater> build() const;

  private:
    UpdaterConfig config_;
    std::chrono::milliseconds timeout_{30'000};
};

// The update the manifest `text` (fetched from `endpoint`, which errors name) offers: none when
// its version is not above the running one; an error when it is no manifest of the shape above,
// names no package for the configured target or a package address that is not HTTPS.
Result<std::optional<Update>> read_manifest(std::string_view endpoint, std::string_view text,
                                            const UpdaterConfig& config,
                                            std::chrono::milliseconds timeout);

// Called for every piece received with its length and the length the server announced.
using DownloadChunk = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// What installing touches of the world, replaceable in tests.
struct InstallEnv {
    // The parent of the installers' private folders; empty: the runtime folder's "updates".
    std::filesystem::path folder;
    // Ends the program once the installer runs; by default at once with exit code 0.
    std::function<void()> exit;
};

// A downloaded package: the file "installer" (mode 0600, not runnable) alone in a new mode-0700
// folder under the installers' folder. The folder goes with the value unless the installer was
// started from it; the installers' folder goes too when nothing else is left in it.
class Package {
  public:
    Package(Package&& other) noexcept;
    Package& operator=(Package&&) = delete;
    ~Package();
    const std::filesystem::path& file() const { return file_; }
    std::uint64_t size() const { return size_; }

  private:
    friend Result<Package> download(const Update&, const DownloadChunk&, const InstallEnv&);
    friend Status install(const Update&, Package, const InstallEnv&);
    Package(std::filesystem::path parent, std::filesystem::path folder);
    void remove();
    std::filesystem::path parent_, folder_, file_;
    std::uint64_t size_ = 0;
    bool keep_ = false;
};

// Streams the package to its file, at most `update.max_bytes` of it: a larger one (announced or
// received) is refused and leaves nothing behind, as does any other failure.
Result<Package> download(const Update& update, const DownloadChunk& on_chunk,
                         const InstallEnv& env = {});

// Verifies the package file against the update's signature and public key, makes it runnable by
// its owner only (mode 0700), starts it as [file, "--passive"] and calls the exit hook. An error
// when any step fails, and then the package's folder is removed (nothing runnable is ever left
// of a package whose signature fails); returns without one only when the exit hook returned (a
// test's hook).
Status install(const Update& update, Package package, const InstallEnv& env = {});

// Minisign verification: `signature_text` is the .minisig file, `pubkey_text` the public-key file
// (two lines each: an untrusted comment and base64). "Ed" signs the bytes, "ED" their BLAKE2b-512
// digest; the key ids must match and the global signature over signature and trusted comment
// must hold. Any other shape is refused.
Status verify_minisign(std::string_view bytes, std::string_view signature_text,
                       std::string_view pubkey_text);
// The same over the file at `path`: "ED" hashes it piece by piece, "Ed" maps it.
Status verify_minisign_file(const std::filesystem::path& path, std::string_view signature_text,
                            std::string_view pubkey_text);

// Semantic-version order: -1, 0 or 1; none when either text is no semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace quenlo::shell
