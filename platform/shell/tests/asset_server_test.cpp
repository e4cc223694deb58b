#include "platform/shell/asset_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quenlo::shell {
namespace {

namespace fs = std::filesystem;

class AssetServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quenlo_asset_server_" + std::to_string(getpid()));
        fs::create_directories(dir_ / "with blank");
        for (int i = 0; i < 1000; ++i) content_ += static_cast<char>(i * 7);
        std::ofstream(allowed_ = dir_ / "with blank" / "a.wav", std::ios::binary) << content_;
        std::ofstream(other_ = dir_ / "b.wav", std::ios::binary) << content_;
        scope_.allow(allowed_);
        auto server = AssetServer::start(scope_);
        ASSERT_TRUE(server);
        server_ = std::move(*server);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A request as the webview sends it through its proxy: the whole URL of asset.localhost.
    httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
        httplib::Client client("asset.localhost", 80);
        client.set_proxy("127.0.0.1", server_->port());
        return client.Get(path, headers);
    }
    static std::string encoded(const fs::path& p) {
        std::string out;
        for (char c : p.string()) out += c == ' ' ? std::string("%20") : std::string(1, c);
        return out;
    }

    fs::path dir_, allowed_, other_;
    std::string content_;
    AssetScope scope_;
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

    auto tail = get(encoded(allowed_), {{"Range", "bytes=900-"}});
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->body, content_.substr(900));
}

TEST_F(AssetServerTest, RefusesOtherFilesAndHosts) {
    for (const auto& path : {encoded(other_), std::string("/etc/passwd"), encoded(dir_),
                             encoded(dir_ / "with blank" / ".." / "b.wav"), std::string("/")}) {
        auto r = get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 403) << path;
        EXPECT_TRUE(r->body.empty()) << path;
    }
    httplib::Client other_host("example.com", 80);
    other_host.set_proxy("127.0.0.1", server_->port());
    auto r = other_host.Get(encoded(allowed_));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
}

}  // namespace
}  // namespace quenlo::shell
