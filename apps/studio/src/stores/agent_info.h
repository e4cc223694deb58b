// agent.json: the local speech service's port and access key, kept in the data folder so that the
// console companion finds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quenlo {

// The service's identity. The key is "qn-" and 48 lower-case hexadecimal digits when this program
// made it; a kept one may be any text of at least 32 bytes.
struct AgentInfo {
    std::uint16_t port = 0;
    std::string key;
    bool operator==(const AgentInfo&) const = default;
};

inline constexpr std::uint16_t kDefaultAgentPort = 47821;

// One JSON object with "port" (an integer that fits 16 bits unsigned) and "key" (a string without
// control characters, which would break the request head it is sent in), both required; other
// members are skipped, a member given twice is refused.
Result<AgentInfo> read_agent_info_json(std::string_view bytes);
// Whether the text holds a control character: U+0000 to U+001F or U+007F to U+009F.
bool has_control_character(std::string_view text);
// Pretty-printed, "port" before "key", without a final line break.
std::string write_agent_info_json(const AgentInfo& info);

// Fills its span from the system's secure random source.
using RandomSource = std::function<Status(std::span<std::byte>)>;

// The record of <data>/agent.json when it reads and its key has at least 32 bytes (the file then
// loses any access for group and others); otherwise a new key with port 47821, written 0600
// through agent.tmp and a rename. Errors: "no randomness for the agent key: …", or the failed
// write.
Result<AgentInfo> load_agent_info(const std::filesystem::path& data_dir);
Result<AgentInfo> load_agent_info(const std::filesystem::path& data_dir,
                                  const RandomSource& random);

}  // namespace quenlo
