/*
 * Starts a real AssetServer on loopback and checks which files and byte ranges it hands out, and
 * to whom. The fixture writes the same 1000 bytes to two files, allows one of them in an
 * AssetScope and starts the server with that scope. Most requests go through httplib with the
 * server as HTTP proxy; where the user behind the socket matters, a forked child sends the request
 * by hand and reports the status line over a pipe. Some tests replace or truncate the allowed file
 * between requests, so an answer has to reflect the file as it is at that moment.
 */
#include "platform/shell/asset_server.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace quenlo::shell {
namespace {

namespace fs = std::filesystem;

class AssetServerTest : public ::testing::Test {
  protected:
    // The process id in the folder's name keeps test processes running side by side apart. The
    // blank in the subfolder makes each request for the allowed file depend on URL decoding.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quenlo_asset_server_" + std::to_string(getpid()));
        fs::create_directories(dir_ / "with blank");
        // Because 7 is odd, the byte values repeat only after 256 bytes, so a range shifted by one
        // byte gives a different body. Byte 100, for example, is 700 mod 256 = 188, and byte 101
        // is 195.
        for (int i = 0; i < 1000; ++i) content_ += static_cast<char>(i * 7);
        // The path is assigned inside the constructor's argument. The temporary stream closes at
        // the end of the statement, so the bytes are in the file before the server starts.
        std::ofstream(allowed_ = dir_ / "with blank" / "a.wav", std::ios::binary) << content_;
        std::ofstream(other_ = dir_ / "b.wav", std::ios::binary) << content_;
        // The other file has the same bytes but stays out of the scope, so a refusal of it can
        // only come from its path.
        scope_.allow(allowed_);
        auto server = AssetServer::start(scope_);
        ASSERT_TRUE(server);
        server_ = std::move(*server);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A request as the webview sends it through its proxy: the whole URL of asset.localhost.
    httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
        // The connection goes to the proxy address, so the name asset.localhost needs no lookup.
        httplib::Client client("asset.localhost", 80);
        client.set_proxy("127.0.0.1", server_->port());
        return client.Get(path, headers);
    }
    // Escapes blanks only, which suffices for the names used here; a name holding a percent sign
    // would need that escaped too.
    static std::string encoded(const fs::path& p) {
        std::string out;
        for (char c : p.string()) out += c == ' ' ? std::string("%20") : std::string(1, c);
        return out;
    }

    fs::path dir_, allowed_, other_;
    std::string content_;
    AssetScope scope_;
    // Declared after the scope, so it is destroyed first and the scope outlives the server.
    std::unique_ptr<AssetServer> server_;
};

TEST_F(AssetServerTest, ServesAllowedFilesWholeAndByRange) {
    auto whole = get(encoded(allowed_));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, content_);
    EXPECT_EQ(whole->get_header_value("Content-Type"), "audio/wav");
    EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");

    auto part = get(encoded(allowed_), {{"Range", "bytes=100-199"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, content_.substr(100, 100));
    EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 100-199/1000");

    // With no end given, the range runs to the last byte: 900 to 999, 100 bytes.
    auto tail = get(encoded(allowed_), {{"Range", "bytes=900-"}});
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->body, content_.substr(900));
}

TEST_F(AssetServerTest, RangesOutsideTheFileAre416AndOthersServeTheirBytes) {
    struct Case {
        std::string range;
        int status;
        std::string content_range;
        std::string body;
    };
    // An end past the file is cut to the last byte, so 990-5000 gives 990-999. A suffix counts
    // from the end, and one longer than the file gives all of it. Only a start at or past byte
    // 1000, or a suffix of zero, leaves nothing to serve.
    const Case cases[] = {
        {"bytes=1000-", 416, "bytes */1000", ""},
        {"bytes=1000-1000", 416, "bytes */1000", ""},
        {"bytes=5000-6000", 416, "bytes */1000", ""},
        {"bytes=-0", 416, "bytes */1000", ""},
        // A header that does not parse is refused before it reaches the file, without the size.
        {"bytes=x-y", 416, "", ""},
        {"bytes=999-", 206, "bytes 999-999/1000", content_.substr(999)},
        {"bytes=990-5000", 206, "bytes 990-999/1000", content_.substr(990)},
        {"bytes=-10", 206, "bytes 990-999/1000", content_.substr(990)},
        {"bytes=-5000", 206, "bytes 0-999/1000", content_},
        {"bytes=0-0", 206, "bytes 0-0/1000", content_.substr(0, 1)},
    };
    for (const auto& c : cases) {
        auto r = get(encoded(allowed_), {{"Range", c.range}});
        ASSERT_TRUE(r) << c.range;
        EXPECT_EQ(r->status, c.status) << c.range;
        // A missing header reads as an empty string, which is how the unparsable case expects no
        // size.
        EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << c.range;
        EXPECT_EQ(r->body, c.body) << c.range;
    }
    // An empty file has no byte to give.
    std::ofstream(allowed_, std::ios::binary | std::ios::trunc).flush();
    auto empty = get(encoded(allowed_), {{"Range", "bytes=0-"}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 416);
    EXPECT_EQ(empty->get_header_value("Content-Range"), "bytes */0");
    auto whole = get(encoded(allowed_));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, "");
}

TEST_F(AssetServerTest, AFileSwappedForALinkAfterItWasOfferedIsRefused) {
    const std::string secret = "not for the page";
    const fs::path elsewhere = dir_ / "secret.txt";
    std::ofstream(elsewhere, std::ios::binary) << secret;
    // The allowed path itself never changes, so checking the name alone would let these through.
    // One target even holds the same bytes as the allowed file.
    for (const fs::path& target : {elsewhere, other_, fs::path("/etc/passwd")}) {
        // Removing a link deletes the link and not its target. It has to go first, as creating a
        // symlink fails when the name exists.
        fs::remove(allowed_);
        fs::create_symlink(target, allowed_);
        // The empty string means no Range header; both the whole and the partial answer must
        // refuse.
        for (const auto& range : {std::string(), std::string("bytes=0-3")}) {
            httplib::Headers headers;
            if (!range.empty()) headers.emplace("Range", range);
            auto r = get(encoded(allowed_), headers);
            ASSERT_TRUE(r) << target;
            EXPECT_EQ(r->status, 403) << target << " " << range;
            EXPECT_TRUE(r->body.empty()) << target << " " << range;
        }
    }
    // Put back as a file, it is served again.
    fs::remove(allowed_);
    // The link is removed before this write, as opening it for writing would overwrite its target
    // instead.
    std::ofstream(allowed_, std::ios::binary) << content_;
    auto back = get(encoded(allowed_));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 200);
    EXPECT_EQ(back->body, content_);
}

TEST_F(AssetServerTest, RefusesOtherFilesAndHosts) {
    // Joining paths keeps the "..", so that request starts in the allowed file's folder and ends
    // at the other file.
    for (const auto& path : {encoded(other_), std::string("/etc/passwd"), encoded(dir_),
                             encoded(dir_ / "with blank" / ".." / "b.wav"), std::string("/")}) {
        auto r = get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 403) << path;
        EXPECT_TRUE(r->body.empty()) << path;
    }
    // Asks for the allowed path, so only the host can be the reason for the refusal.
    httplib::Client other_host("example.com", 80);
    other_host.set_proxy("127.0.0.1", server_->port());
    auto r = other_host.Get(encoded(allowed_));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
}

// The status line of the answer to a proxy GET of `path`, sent from a forked child that first
// becomes `uid` (when given) over a socket of `family`; "" when the server closed unanswered,
// "cannot drop" when the child may not change its user.
std::string status_from_child(int port, const std::string& path, std::optional<uid_t> uid,
                              int family = AF_INET) {
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        // Only async-signal-safe calls below: the parent has threads.
        auto say = [&](const char* text) {
            (void)!write(out[1], text, strlen(text));
            // Leaves without running exit handlers or flushing output buffers copied from the
            // parent.
            _exit(0);
        };
        // Groups are dropped before the user, because after the user change the process would lack
        // the right to change them.
        if (uid && (setgroups(0, nullptr) != 0 || setresgid(*uid, *uid, *uid) != 0 ||
                    setresuid(*uid, *uid, *uid) != 0))
            say("cannot drop");
        int s = socket(family, SOCK_STREAM, 0);
        sockaddr_in v4{};
        sockaddr_in6 v6{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr);
        int connected = family == AF_INET ? connect(s, reinterpret_cast<sockaddr*>(&v4), sizeof v4)
                                          : connect(s, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
        if (connected != 0) say("cannot connect");
        char request[4096];
        int n = snprintf(request, sizeof request,
                         "GET http://asset.localhost%s HTTP/1.1\r\nHost: asset.localhost\r\n"
                         "Connection: close\r\n\r\n",
                         path.c_str());
        (void)!write(s, request, n);
        char answer[64] = {};
        size_t got = 0;
        ssize_t r;
        // One read may return only part of the status line. The loop stops at 63 bytes, end of
        // stream or error, which leaves a zero byte to end the text.
        while (got < sizeof answer - 1 && (r = read(s, answer + got, sizeof answer - 1 - got)) > 0)
            got += static_cast<size_t>(r);
        if (char* end = strstr(answer, "\r\n")) *end = 0;
        say(answer);
    }
    // Without closing this end the parent would hold the pipe open itself, and the read loop below
    // would never see its end.
    close(out[1]);
    std::string text;
    char buf[256];
    ssize_t r;
    while ((r = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(r));
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

TEST_F(AssetServerTest, AnswersOnlySocketsOfOurOwnUser) {
    const std::string path = encoded(allowed_);
    EXPECT_EQ(status_from_child(server_->port(), path, std::nullopt), "HTTP/1.1 200 OK");
    // An IPv6 socket reaching the IPv4 listener holds the connection in its IPv4-mapped form.
    EXPECT_EQ(status_from_child(server_->port(), path, std::nullopt, AF_INET6), "HTTP/1.1 200 OK");

    constexpr uid_t kNobody = 65534;
    // As that user, the child would count as our own user and no refusal could be expected.
    if (geteuid() == kNobody) GTEST_SKIP() << "the tests already run as the other user";
    auto other = status_from_child(server_->port(), path, kNobody);
    // Changing user takes privileges, so an ordinary run ends here with the two checks above
    // already made.
    if (other == "cannot drop") GTEST_SKIP() << "this process may not become another user";
    EXPECT_EQ(other, "HTTP/1.1 403 Forbidden");
}

}  // namespace
}  // namespace quenlo::shell
