// The service's fixed ports 47821 to 47830. These tests bind the fixed range, so the executable
// first moves into a network namespace of its own, with only a loopback interface: a `studio` that
// the developer has running, or that a window test starts, holds its ports in another namespace and
// does not collide. Root enters one directly; anyone else through a new user namespace. Where
// neither is allowed the tests run on the machine's network (CTest runs each of them alone,
// RUN_SERIAL) and are skipped, saying why, when another program holds a port of the range.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "apps/studio/src/agents/agent.h"
#include "apps/studio/src/agents/tests/service_fixture.h"
#include "platform/system/files.h"
#include "platform/system/private_files.h"

namespace quenlo {
namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_proc(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// A fresh network namespace has its loopback interface down.
std::string bring_loopback_up() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return errno_text("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    std::string failure;
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
        failure = errno_text("read the flags of lo");
    } else {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) failure = errno_text("bring lo up");
    }
    ::close(s);
    return failure;
}

// Empty on success, else why the process stays on the machine's network. Runs before any thread
// starts: a new user namespace needs a single-threaded process, and every thread started later
// (the service's, libcurl's) inherits the namespace of the main thread.
std::string enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) {
        const std::string as_is = errno_text("unshare(CLONE_NEWNET)");
        const auto uid = ::getuid();
        const auto gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return as_is + "; " + errno_text("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
        // The same ids inside as outside, so the files the tests make are the user's own.
        if (!write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map",
                        std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_proc("/proc/self/gid_map",
                        std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return "map the user and group ids of a new user namespace";
    }
    return bring_loopback_up();
}

// Without a namespace of their own the tests need the whole range free of other programs.
class SharedNetworkCheck : public ::testing::Environment {
  public:
    explicit SharedNetworkCheck(std::string why) : why_(std::move(why)) {}
    void SetUp() override {
        for (std::uint32_t p = kFirstAgentPort; p <= kLastAgentPort; ++p)
            if (!platform::HttpServer::bind_local(static_cast<std::uint16_t>(p)))
                GTEST_SKIP() << "port " << p
                             << " is held by another program, and no private network "
                             << "namespace is available (" << why_ << ")";
    }

  private:
    std::string why_;
};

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

int main(int argc, char** argv) {
    const std::string why = quenlo::enter_private_network();
    ::testing::InitGoogleTest(&argc, argv);
    if (!why.empty()) ::testing::AddGlobalTestEnvironment(new quenlo::SharedNetworkCheck(why));
    return RUN_ALL_TESTS();
}
