// What the updater reads off the network before any signature is checked: the manifest (first
// byte even, the rest its text) and a minisign signature with its public key (first byte odd, the
// rest the signed bytes, the .minisig text and the public-key file, split at NUL bytes). An
// update always has an HTTPS package above the running version, and a signature that holds for
// the bytes holds for no other bytes.
#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz/check.h"
#include "platform/shell/updater.h"

namespace {

using namespace quenlo;
using namespace quenlo::shell;
using quenlo::fuzz::require;

void manifest(std::string_view text) {
    UpdaterConfig config;
    config.endpoints = {"https://quenlo.example/latest.json"};
    config.current_version = "1.2.0";
    auto update = read_manifest(config.endpoints[0], text, config, std::chrono::seconds(5));
    if (!update || !*update) return;
    const Update& u = **update;
    // A scheme is read without regard to case ("Https://" is HTTPS too).
    std::string scheme = u.url.substr(0, 8);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    require(scheme == "https://", "the package address is HTTPS");
    const auto order = compare_versions(u.version, config.current_version);
    require(order && *order > 0, "an update is above the running version");
}

void signature(std::string_view input) {
    const std::size_t a = input.find('\0');
    if (a == std::string_view::npos) return;
    const std::size_t b = input.find('\0', a + 1);
    if (b == std::string_view::npos) return;
    const std::string_view bytes = input.substr(0, a);
    const std::string_view sig = input.substr(a + 1, b - a - 1);
    const std::string_view key = input.substr(b + 1);
    if (!verify_minisign(bytes, sig, key)) return;
    std::string other(bytes);
    if (other.empty())
        other = "x";
    else
        other.back() ^= 1;
    require(!verify_minisign(other, sig, key), "a signature holds for its bytes alone");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0)
        manifest(input);
    else
        signature(input);
    return 0;
}
