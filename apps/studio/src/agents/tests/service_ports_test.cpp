// The service's fixed ports 47821 to 47830. These tests bind the fixed range, so CTest runs each of
// them alone (RUN_SERIAL), with no window test's `studio` taking a port of the range meanwhile.
#include <filesystem>
#include <memory>
#include <vector>

#include "apps/studio/src/agents/agent.h"
#include "apps/studio/src/agents/tests/service_fixture.h"
#include "platform/system/files.h"
#include "platform/system/private_files.h"

namespace quenlo {
namespace {

TEST_F(ServiceTest, ABusyStoredPortMovesTo47821AndRewritesAgentJson) {
    const std::uint16_t stored = port();
    auto blocker = platform::HttpServer::bind_local(stored);
    ASSERT_TRUE(blocker);
    // An older agent.json, open to others, with a member of its own.
    ASSERT_TRUE(write_file(data() / "agent.json", R"({"port": )" + std::to_string(stored) +
                                                      R"(, "key": ")" + kTestKey +
                                                      R"(", "extra": 1})"));
    std::filesystem::permissions(data() / "agent.json", std::filesystem::perms(0644));
    start();
    EXPECT_EQ(port(), kFirstAgentPort);
    EXPECT_EQ(*read_file(data() / "agent.json"),
              "{\n  \"port\": 47821,\n  \"key\": \"" + kTestKey + "\"\n}");
    EXPECT_EQ(platform::file_mode(data() / "agent.json"), 0600u);
    EXPECT_EQ(call("GET", "/health").status, 200);
    // The blocker, which nobody serves, does not answer as the service does.
    EXPECT_NE(http_call(stored, "GET", "/health", {}, std::nullopt).status, 200);
}

TEST_F(ServiceTest, AllElevenPortsBusyNames47830AndKeepsTheSetting) {
    std::vector<std::shared_ptr<platform::HttpServer>> busy;
    for (std::uint32_t p = kFirstAgentPort; p <= kLastAgentPort; ++p) {
        auto b = platform::HttpServer::bind_local(static_cast<std::uint16_t>(p));
        ASSERT_TRUE(b) << p;
        busy.push_back(*b);
    }
    state().agent.replace(AgentInfo{kLastAgentPort, kTestKey});
    auto on = set_agent_service(app(), true);
    ASSERT_FALSE(on);
    EXPECT_TRUE(on.error().message().starts_with(
        "no free port for the agent service: bind 127.0.0.1:47830: Address already in use"))
        << on.error().message();
    EXPECT_FALSE(state().settings.lock()->agents_enabled);
    EXPECT_FALSE(std::filesystem::exists(data() / "settings.json"));
    EXPECT_FALSE(*state().agent_server.lock());
    EXPECT_EQ(port(), kLastAgentPort);
}

TEST_F(ServiceTest, AStoredPortInTheRangeIsUsedWithoutARewrite) {
    state().agent.replace(AgentInfo{kLastAgentPort, kTestKey});
    start();
    EXPECT_EQ(call("GET", "/health").status, 200);
    EXPECT_FALSE(std::filesystem::exists(data() / "agent.json"));
}

}  // namespace
}  // namespace quenlo
