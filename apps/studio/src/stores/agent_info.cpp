#include "apps/studio/src/stores/agent_info.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <optional>

#include "base/fields.h"
#include "base/utf.h"
#include "platform/system/files.h"
#include "platform/system/private_files.h"
#include "platform/system/random.h"

namespace quenlo {

namespace {

constexpr std::size_t kKeyRandomBytes = 24;
constexpr std::size_t kMinKeyBytes = 32;
// agent.json is a few dozen bytes; anything far larger is not ours.
constexpr std::size_t kMaxAgentJsonBytes = 64 * 1024;

Status read_port(const Json& v, std::string_view key, AgentInfo& info) {
    ASSIGN_OR_RETURN(auto port, json_u64(v, key));
    if (port > std::numeric_limits<std::uint16_t>::max())
        return fail(fmt::format("port {} out of range", port));
    info.port = static_cast<std::uint16_t>(port);
    return {};
}

void write_port(JsonWriter& w, const AgentInfo& info) { w.value(std::uint64_t{info.port}); }

constexpr Field<AgentInfo> kFields[] = {
    {"port", Need::required, read_port, write_port},
    required_field<&AgentInfo::key>("key"),
};

}  // namespace

Result<AgentInfo> read_agent_info_json(std::string_view bytes) {
    ASSIGN_OR_RETURN(auto doc, parse_json(bytes));
    if (!doc.is_object()) return fail("agent.json is not an object");
    // Both members must be there before either value is looked at.
    auto info = read_record(doc, kFields, CheckOrder::required_first);
    if (info && has_control_character(info->key))
        return fail(std::string("the key holds a control character"));
    return info;
}

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_char(text, i);
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
    }
    return false;
}

std::string write_agent_info_json(const AgentInfo& info) {
    return record_text(kFields, info, true);
}

Result<AgentInfo> load_agent_info(const std::filesystem::path& data_dir) {
    return load_agent_info(data_dir, platform::random_bytes);
}

namespace {

// The stored record when the file holds a usable one; `read` tells whether any bytes were read.
std::optional<AgentInfo> stored_agent_info(const std::filesystem::path& path, bool& read) {
    auto bytes = read_file(path, kMaxAgentJsonBytes);
    read = bytes.has_value();
    if (!bytes) return std::nullopt;
    auto info = read_agent_info_json(*bytes);
    if (!info || info->key.size() < kMinKeyBytes) return std::nullopt;
    // A key left readable by others (an older copy wrote it 0644) is made private; the record
    // stands either way.
    (void)platform::restrict_to_owner(path);
    return std::move(*info);
}

}  // namespace

Result<AgentInfo> load_agent_info(const std::filesystem::path& data_dir,
                                  const RandomSource& random) {
    const auto path = data_dir / "agent.json";
    bool read = false;
    if (auto stored = stored_agent_info(path, read)) return std::move(*stored);
    std::array<std::byte, kKeyRandomBytes> raw{};
    if (auto ok = random(raw); !ok)
        return fail(fmt::format("no randomness for the agent key: {}", error_chain(ok.error())));
    std::string key = "qn-";
    for (std::byte b : raw) key += fmt::format("{:02x}", static_cast<unsigned>(b));
    AgentInfo info{kDefaultAgentPort, std::move(key)};
    const std::string text = write_agent_info_json(info);
    auto write_error = [&](Error e) {
        return std::unexpected(std::move(e).context(fmt::format("write {}", path.string())));
    };
    if (!read) {
        // Another copy sharing the data folder may be making the file at this moment: the first
        // one made wins, and every copy then uses its key. A file that is there but unusable is
        // replaced below.
        auto made = platform::create_private(path, text);
        if (!made) return write_error(std::move(made.error()));
        if (*made) return info;
        if (auto stored = stored_agent_info(path, read)) return std::move(*stored);
    }
    if (auto written = platform::write_atomic_private(path, text); !written)
        return write_error(std::move(written.error()));
    return info;
}

}  // namespace quenlo
