/*
 * Keeps a port and a key in agent.json. Loading returns the stored record if it can be read and
 * its key is long enough; otherwise it makes a new key, pairs it with the default port, saves both
 * and returns them. The source of randomness is a parameter, so a caller can supply its own.
 */
#include "apps/studio/src/agents/agent_info.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "base/json.h"
#include "platform/system/files.h"
#include "platform/system/private_files.h"
#include "platform/system/random.h"

namespace quenlo {

namespace {

// The reader asks for these by position, 0 for the port and 1 for the key, so the order matters.
constexpr std::array<std::string_view, 2> kKeys = {"port", "key"};
constexpr std::size_t kKeyRandomBytes = 24;
// A generated key has 3 + 2 × 24 = 51 bytes and passes this check when it is loaded again.
constexpr std::size_t kMinKeyBytes = 32;
// agent.json is a few dozen bytes; anything far larger is not ours.
constexpr std::size_t kMaxAgentJsonBytes = 64 * 1024;

}  // namespace

Result<AgentInfo> read_agent_info_json(std::string_view bytes) {
    auto doc = parse_json(bytes);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object()) return fail("agent.json is not an object");
    auto members = record_members(*doc, kKeys);
    if (!members) return std::unexpected(members.error());
    auto port = required(*members, kKeys, 0);
    if (!port) return std::unexpected(port.error());
    auto key = required(*members, kKeys, 1);
    if (!key) return std::unexpected(key.error());
    auto port_value = json_u64(**port, "port");
    if (!port_value) return std::unexpected(port_value.error());
    // Checked while still 64 bits wide: the cast below would quietly turn 70000 into 4464.
    if (*port_value > std::numeric_limits<std::uint16_t>::max())
        return fail(fmt::format("port {} out of range", *port_value));
    auto key_value = json_string(**key, "key");
    if (!key_value) return std::unexpected(key_value.error());
    return AgentInfo{static_cast<std::uint16_t>(*port_value), std::move(*key_value)};
}

std::string write_agent_info_json(const AgentInfo& info) {
    JsonWriter w(true);
    w.begin_object();
    w.member("port", std::uint64_t{info.port});
    w.member("key", info.key);
    w.end_object();
    return w.take();
}

Result<AgentInfo> load_agent_info(const std::filesystem::path& data_dir) {
    return load_agent_info(data_dir, platform::random_bytes);
}

Result<AgentInfo> load_agent_info(const std::filesystem::path& data_dir,
                                  const RandomSource& random) {
    const auto path = data_dir / "agent.json";
    if (auto bytes = read_file(path, kMaxAgentJsonBytes)) {
        // A file that is missing, too large, malformed or short of key is not an error; control
        // falls through and a new record replaces it, its port included.
        if (auto info = read_agent_info_json(*bytes); info && info->key.size() >= kMinKeyBytes) {
            // A key left readable by others (an older copy wrote it 0644) is made private; the
            // record stands either way.
            (void)platform::restrict_to_owner(path);
            return info;
        }
    }
    std::array<std::byte, kKeyRandomBytes> raw{};
    if (auto ok = random(raw); !ok)
        return fail(fmt::format("no randomness for the agent key: {}", error_chain(ok.error())));
    std::string key = "qn-";
    // Two digits for each byte, so 0x0a gives "0a" and the length stays the same.
    for (std::byte b : raw) key += fmt::format("{:02x}", static_cast<unsigned>(b));
    AgentInfo info{kDefaultAgentPort, std::move(key)};
    // A key that could not be saved is not handed out, since the next load would make a different
    // one.
    if (auto written = platform::write_atomic_private(path, write_agent_info_json(info)); !written)
        return std::unexpected(
            std::move(written.error()).context(fmt::format("write {}", path.string())));
    return info;
}

}  // namespace quenlo
