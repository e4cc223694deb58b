/*
 * Checks that a folder has one running instance: the first claim listens on instance.sock there,
 * and later claims pass it their arguments and working folder instead of starting. Most tests go
 * through SingleInstance::claim; the last two also write raw bytes to the socket, to reach the
 * listener with input a real claim would not send. The listener calls the handler on its own
 * thread, so what it received is kept in a mutex-guarded Received that the test thread reads.
 */
#include "platform/shell/single_instance.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/temp_dir.h"

namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the first instance's handler was given, from its listener thread.
struct Received {
    // Guards `starts`, which the listener thread fills while the test thread reads it.
    std::mutex mutex;
    std::vector<std::pair<std::vector<std::string>, fs::path>> starts;

    // The handler keeps a pointer to this object, so a Received must outlive the instance it is
    // given to. The tests declare it before the instance, which is therefore destroyed first.
    SingleInstance::Handler handler() {
        return [this](std::vector<std::string> argv, fs::path cwd) {
            std::lock_guard lock(mutex);
            starts.emplace_back(std::move(argv), std::move(cwd));
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return starts.size();
    }
};

// For claims that should hand over, fail, or become first with nobody following; a call to it
// fails the test.
SingleInstance::Handler unused() {
    return [](std::vector<std::string>, fs::path) {
        ADD_FAILURE() << "a later start was handed over";
    };
}

// Gives null when the claim failed. ASSERT macros need a function returning void, so the failure
// is noted here with EXPECT and the calling test stops on its own check of the pointer.
std::unique_ptr<SingleInstance> claim_first(const fs::path& dir, Received& received) {
    auto claim = SingleInstance::claim(dir, {"studio"}, "/", received.handler());
    EXPECT_TRUE(claim) << claim.error().chain();
    if (!claim) return nullptr;
    EXPECT_FALSE(claim->handed_over());
    return std::move(claim->instance);
}

// The struct starts zeroed and at most size - 1 bytes are copied, so the path always ends in a
// zero byte. A longer path would be cut, so callers pass only short ones.
sockaddr_un address_of(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// Connects to the listener, sends `bytes` and gives what comes back before it closes.
std::string send_raw(const fs::path& socket_path, const std::string& bytes) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = address_of(socket_path);
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(s, SHUT_WR);
    // Sending is shut down by now, so a listener still waiting for the rest of a short message
    // sees its end. Reading goes on until the listener closes; an empty reply means it closed
    // without answering.
    std::string reply;
    char buf[16];
    ssize_t n;
    while ((n = ::read(s, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    ::close(s);
    return reply;
}

// The hand-over message, built here independently of the code under test: "QSI1", the payload's
// length, then the argument count, each argument and the working folder as length and bytes, all
// numbers 32-bit little-endian.
std::string message(const std::vector<std::string>& argv, const std::string& cwd) {
    // Lowest byte first: 258 becomes 02 01 00 00.
    auto u32 = [](std::uint32_t v) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
        return s;
    };
    std::string payload = u32(static_cast<std::uint32_t>(argv.size()));
    for (const auto& a : argv) payload += u32(static_cast<std::uint32_t>(a.size())) + a;
    payload += u32(static_cast<std::uint32_t>(cwd.size())) + cwd;
    // The length counts the payload only, not these first 8 bytes. For {"studio", "a"} and "/w" it
    // is 4 + (4 + 6) + (4 + 1) + (4 + 2) = 25, and the whole message has 33 bytes.
    return "QSI1" + u32(static_cast<std::uint32_t>(payload.size())) + payload;
}

TEST(SingleInstance, LaterStartsHandOverArgumentsAndFolder) {
    // A folder whose socket path fits sun_path and one whose path does not.
    auto base = fresh_test_dir();
    // The two names and their slashes add 122 bytes, more than the 108 that sun_path holds on
    // Linux.
    auto long_dir = base / std::string(60, 'd') / std::string(60, 'e');
    fs::create_directories(long_dir);
    for (const auto& dir : {base, long_dir}) {
        SCOPED_TRACE(dir.string());
        Received received;
        auto first = claim_first(dir, received);
        ASSERT_TRUE(first);

        // A space, an empty argument, bytes that are not UTF-8, and quotes: each must arrive byte
        // for byte, with no splitting or re-encoding.
        const std::vector<std::string> argv = {"/opt/quenlo/studio", "--hidden",   "a b", "",
                                               "\xff\xfe",           "grüße \"q\""};
        // Twice, to show that the listener goes on serving after its first hand-over.
        for (int i = 0; i < 2; ++i) {
            auto second = SingleInstance::claim(dir, argv, "/some where/ü", unused());
            ASSERT_TRUE(second) << second.error().chain();
            EXPECT_TRUE(second->handed_over());
        }
        // The acknowledgement comes after the handler, so both starts are in.
        std::lock_guard lock(received.mutex);
        ASSERT_EQ(received.starts.size(), 2u);
        for (const auto& [got_argv, got_cwd] : received.starts) {
            EXPECT_EQ(got_argv, argv);
            EXPECT_EQ(got_cwd, "/some where/ü");
        }
    }
}

TEST(SingleInstance, SocketOfACrashedInstanceIsReplaced) {
    auto dir = fresh_test_dir();
    // A socket bound and closed without unlinking: its name stays and refuses connections.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto addr = address_of(dir / "instance.sock");
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
    { std::ofstream(dir / "instance.lock") << "left over"; }

    // Both names exist now, but no process holds a lock on instance.lock, so this claim has to
    // become the first.
    Received received;
    auto first = claim_first(dir, received);
    ASSERT_TRUE(first);
    // Shows that the new socket is really listening, not just that the claim succeeded.
    auto second = SingleInstance::claim(dir, {"studio", "x"}, "/", unused());
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_TRUE(second->handed_over());
    EXPECT_EQ(received.count(), 1u);
}

TEST(SingleInstance, DroppingTheFirstFreesTheName) {
    auto dir = fresh_test_dir();
    Received received;
    auto first = claim_first(dir, received);
    ASSERT_TRUE(first);
    // The mask keeps the nine permission bits, which must be 0600: no access for group or others.
    EXPECT_EQ(fs::status(dir / "instance.sock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    first.reset();
    EXPECT_FALSE(fs::exists(dir / "instance.sock"));
    auto next = claim_first(dir, received);
    EXPECT_TRUE(next);
    // Neither claim was a later start, so the handler never ran: an instance is not told of its
    // own start.
    EXPECT_EQ(received.count(), 0u);
}

TEST(SingleInstance, AHolderThatNeverListensIsAnErrorAfterTheWait) {
    auto dir = fresh_test_dir();
    // A flock belongs to the open file, not to the process, so this descriptor shuts out a claim
    // made from the same process.
    int held = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto claim = SingleInstance::claim(dir, {"studio"}, "/", unused(), 200ms);
    ASSERT_FALSE(claim);
    EXPECT_EQ(claim.error().chain(), "the running instance does not answer");

    // Once the holder is gone, the waiting start becomes the first.
    std::thread release([&] {
        // Well inside the 5 s the claim may wait. Closing the only descriptor releases the lock.
        std::this_thread::sleep_for(100ms);
        ::close(held);
    });
    auto later = SingleInstance::claim(dir, {"studio"}, "/", unused(), 5s);
    // Joined before the assertion: an early return with the thread still joinable would end the
    // whole test program.
    release.join();
    ASSERT_TRUE(later) << later.error().chain();
    EXPECT_FALSE(later->handed_over());
}

TEST(SingleInstance, MalformedMessagesAreDroppedAndServingGoesOn) {
    auto dir = fresh_test_dir();
    Received received;
    auto first = claim_first(dir, received);
    ASSERT_TRUE(first);
    auto sock = dir / "instance.sock";
    // Bytes 0 to 3 are "QSI1", 4 to 7 the length and 8 to 11 the count, so the last junk entry
    // changes the count alone and its length still matches.
    auto valid = message({"studio", "a"}, "/w");
    const std::string junk[] = {
        "hello, is anyone there",
        "QSI1\xff\xff\xff\xff",                                      // a payload past the limit
        valid.substr(0, valid.size() - 1),                           // cut short
        valid.substr(0, 8) + "\xff\xff\xff\x7f" + valid.substr(12),  // an absurd count
    };
    for (std::size_t i = 0; i < std::size(junk); ++i) EXPECT_EQ(send_raw(sock, junk[i]), "") << i;
    EXPECT_EQ(received.count(), 0u);
    // The same listener still answers after four bad messages, and "K" is its whole
    // acknowledgement.
    EXPECT_EQ(send_raw(sock, valid), "K");
    ASSERT_EQ(received.count(), 1u);
    EXPECT_EQ(received.starts[0].first, (std::vector<std::string>{"studio", "a"}));
    EXPECT_EQ(received.starts[0].second, "/w");
}

TEST(SingleInstance, APeerOfAnotherUserIsClosedUnanswered) {
    auto dir = fresh_test_dir();
    Received received;
    auto first = claim_first(dir, received);
    ASSERT_TRUE(first);
    auto sock = dir / "instance.sock";
    auto valid = message({"studio", "--from-another-user"}, "/tmp");
    // The same bytes from this user are answered.
    ASSERT_EQ(send_raw(sock, valid), "K");
    ASSERT_EQ(received.count(), 1u);

    // Open the way to the socket, so only the listener's own check stands between.
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
    // Connecting to a Unix socket on Linux needs write permission on its file, and search
    // permission on the folder, which 0711 gives.
    ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);
    auto addr = address_of(sock);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit, so its copies of the parent's objects, `first` among
    // them, are not destroyed and GoogleTest does not report twice. Its findings travel in the
    // exit code.
    if (child == 0) {
        const gid_t nogroup = 65534;
        const uid_t nobody = 65534;
        // Groups go before the user: once the user id is given up, the right to change groups is
        // gone too.
        if (::setgroups(1, &nogroup) != 0 || ::setresgid(nogroup, nogroup, nogroup) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0)
            ::_exit(3);
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
        ::send(s, valid.data(), valid.size(), MSG_NOSIGNAL);
        char c;
        ::_exit(::read(s, &c, 1) > 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Switching users needs privileges, so an ordinary test run ends here as skipped.
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot become another user here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: could not connect";
    // Still only this user's message from above; the other user's never reached the handler.
    EXPECT_EQ(received.count(), 1u);
}

}  // namespace
}  // namespace quenlo::platform
