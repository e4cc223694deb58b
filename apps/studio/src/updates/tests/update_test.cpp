/*
 * Tests the update check, its timer and the installation against a local HTTPS server, with shell
 * scripts as installers, signed by the minisign tool. The suite shares the certificate, the server
 * and two key pairs; a test builds its own updater over them and controls its clock, sleep and
 * exit. The usual path is to serve a manifest, check, which leaves a pending update and status
 * events, and then install. Results are read from the events, the status, the pending update and
 * the busy flag, and from a marker file that an installer writes when it really runs.
 */
#include "apps/studio/src/updates/update.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apps/studio/src/testing/fake_engine.h"
#include "apps/studio/src/testing/model_server.h"
#include "apps/studio/src/testing/pack_fixture.h"
#include "base/json.h"
#include "platform/audio/test_device.h"
#include "platform/system/files.h"
#include "platform/system/process.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Passed to the app as its translator. The quotes around a text prove that it went through
// translation; a message that skipped it would not compare equal.
std::string mark(std::string_view t) { return "‹" + std::string(t) + "›"; }

std::string base64(std::string_view bytes) {
    // The length macro counts the terminating NUL: three bytes give 5, of which 4 characters
    // remain after the resize below.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

void run(const std::vector<std::string>& argv) {
    auto out = platform::program_output(argv, 1 << 20, {.no_input = true});
    // A failure is recorded with the program's name and ends this helper alone; the caller goes
    // on.
    ASSERT_TRUE(out) << argv[0] << ": " << out.error().chain();
    ASSERT_EQ(out->exit_code, 0) << argv[0] << ": " << out->err;
}

// Everything the suite shares: a certificate the client trusts through CURL_CA_BUNDLE, the HTTPS
// server, two minisign key pairs made by the minisign tool, and the served folder.
struct World {
    fs::path root;
    // The server hands out what lies here, so tests publish a file simply by writing it.
    fs::path served;
    std::unique_ptr<ModelServer> server;
    std::string pubkey;        // base64 of the first key's public-key file
    std::string other_pubkey;  // of the second key
};
// Exists from SetUpTestSuite to TearDownTestSuite; the fixture's helpers need it in between.
World* world = nullptr;

class Updating : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_GE(sodium_init(), 0);
        world = new World;
        world->root = fs::path(testing::TempDir()) / ("update_test_" + std::to_string(getpid()));
        // A folder left by an earlier process with the same id would mix old keys with new ones.
        fs::remove_all(world->root);
        world->served = world->root / "served";
        fs::create_directories(world->served);
        const fs::path cert = world->root / "cert.pem", key = world->root / "key.pem";
        run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
             key.string(), "-out", cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
             "subjectAltName=IP:127.0.0.1"});
        ::setenv("CURL_CA_BUNDLE", cert.c_str(), 1);
        ModelServer::Tls tls{cert, key};
        world->server = std::make_unique<ModelServer>(world->served, &tls);
        ASSERT_NE(world->server->port(), 0);
        // Key "a" is the one the updater trusts by default. Key "b" makes signatures that are
        // valid but come from a stranger.
        for (const char* name : {"a", "b"}) {
            const fs::path dir = world->root / name;
            fs::create_directories(dir);
            // -W makes a key pair without a password, so that signing later asks for nothing.
            run({"/usr/bin/minisign", "-G", "-W", "-p", (dir / "key.pub").string(), "-s",
                 (dir / "key.sec").string()});
            // The whole key file, comment line included, is encoded, not just the key line.
            auto pub = read_file(dir / "key.pub");
            ASSERT_TRUE(pub);
            (std::string(name) == "a" ? world->pubkey : world->other_pubkey) = base64(*pub);
        }
        // 152 characters are the base64 of 112 to 114 bytes, the size of a comment line and a key
        // line. Another length means the tool wrote something else.
        ASSERT_EQ(world->pubkey.size(), 152u);
    }
    static void TearDownTestSuite() {
        // The server stops before the folder it reads from is removed.
        world->server.reset();
        fs::remove_all(world->root);
        delete world;
        world = nullptr;
    }

    void SetUp() override {
        ::unsetenv("QUENLO_UPDATE_URL");
        // The test's name goes into its addresses and file names, which keeps the request counts
        // and manifests of tests apart.
        token_ = testing::UnitTest::GetInstance()->current_test_info()->name();
        install_dir_ = app_.root() / "installers";
        marker_ = app_.root() / "marker.txt";
    }
    void TearDown() override { ::unsetenv("QUENLO_UPDATE_URL"); }

    // The updater state over a configuration of the first key and the given endpoint.
    Updates& make_updates(std::vector<std::string> endpoints = {}) {
        // The version 1.2.0 is what manifests are compared with throughout, and "passive" is the
        // mode that reaches the installer as --passive.
        UpdateEnv env = UpdateEnv::system({.endpoints = std::move(endpoints),
                                           .pubkey = world->pubkey,
                                           .install_mode = "passive",
                                           .current_version = "1.2.0"});
        // Time comes from now_, so a test moves the clock by changing that field.
        env.unix_now = [this] { return std::optional<std::uint64_t>(now_.load()); };
        env.install.folder = install_dir_;
        // Counts instead of ending the program, which would end the test run too.
        env.install.exit = [this] { ++exits_; };
        env.audiobook_busy = [this](const AppHandle&) { return audiobook_busy_.load(); };
        // False tells the timer to stop, so a timer started with this default ends at its first
        // wait.
        env.sleep = [](std::chrono::seconds) { return false; };
        // Runs after the defaults above, so whatever a test sets here wins.
        env_customise_(env);
        // Replaces and destroys the updater of an earlier call, so a reference from that call must
        // not be used any more. The handle is built next because it keeps a pointer to the new
        // one.
        updates_ = std::make_unique<Updates>("1.2.0", std::move(env));
        handle_.emplace(AppHandle{app_.state(), app_.events(), mark, {}, nullptr, updates_.get()});
        return *updates_;
    }
    const AppHandle& app() const { return *handle_; }

    // The middle part picks how the server answers, such as "ok", "slow", "nolength" or
    // "status-503". The test's name before it is what requests() counts by.
    std::string url(const std::string& mode, const std::string& name) const {
        return world->server->base() + token_ + "/" + mode + "/" + name;
    }
    // Serves a manifest under `name` offering `version` with the package `package` signed by
    // `signature` (the .minisig text).
    void serve_manifest(const std::string& name, const std::string& version,
                        const std::string& package_url, const std::string& signature,
                        std::optional<std::string> notes = "Faster start.") {
        Json m = Json::object();
        m["version"] = version;
        // Without notes the key stays, with null as its value.
        m["notes"] = notes ? Json(*notes) : Json(nullptr);
        m["pub_date"] = "2026-12-01T00:00:00Z";
        // The signature travels as base64 of the whole .minisig text, as the public key does of
        // its file.
        m["platforms"] = {
            {"linux-x86_64", {{"url", package_url}, {"signature", base64(signature)}}}};
        ASSERT_TRUE(write_file(world->served / name, write_json(m, false)));
    }
    // A fixture installer that writes its arguments into the marker file, signed with key `key`
    // (legacy "Ed" when `legacy`); the .minisig text.
    std::string make_installer(const std::string& name, const std::string& key = "a",
                               bool legacy = false) {
        const fs::path file = world->served / name;
        // The script prints its arguments one to a line, so a single --passive leaves "--passive"
        // and a newline in the marker.
        std::string script =
            fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{}'\n", marker_.string());
        // EXPECT and not ASSERT here, since ASSERT can't be used in a function that returns a
        // value.
        EXPECT_TRUE(write_file(file, script));
        // The signature lies outside the served folder; it reaches the updater only inside the
        // manifest.
        const fs::path sig = world->root / (token_ + name + ".minisig");
        std::vector<std::string> argv = {
            "/usr/bin/minisign", "-S", "-s",        (world->root / key / "key.sec").string(), "-m",
            file.string(),       "-x", sig.string()};
        // -l asks minisign for the older kind of signature, made over the file itself instead of
        // its hash.
        if (legacy) argv.push_back("-l");
        run(argv);
        auto text = read_file(sig);
        EXPECT_TRUE(text);
        return text.value_or("");
    }
    std::vector<Json> status_events() const {
        std::vector<Json> out;
        for (const auto& [name, payload] : app_.events().events()) {
            if (name != "update-status") continue;
            auto parsed = parse_json(payload);
            if (parsed) out.push_back(*parsed);
        }
        return out;
    }
    // Payloads are returned as they were sent, still in JSON, so a text keeps its quotation marks.
    std::vector<std::string> notices() const {
        std::vector<std::string> out;
        for (const auto& [name, payload] : app_.events().events())
            if (name == "notice") out.push_back(payload);
        return out;
    }
    std::size_t requests() const { return world->server->log(token_).size(); }
    bool wait_for_marker() const {
        // Up to 500 turns of 10 ms, about 5 s, since the installer runs as a process of its own
        // and may finish after install_update has returned.
        for (int i = 0; i < 500 && !fs::exists(marker_); ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(20ms);  // the script's write has ended
        return fs::exists(marker_);
    }
    std::string connection_message() const {
        return mark(fmt::format("Couldn't reach {}. Check your connection and try again.",
                                QUENLO_WEB_DOMAIN));
    }
    std::string install_message() const {
        return mark(
            fmt::format("The update couldn't be installed. Try again, or download it from {}.",
                        QUENLO_WEB_DOMAIN));
    }

    PackApp app_{testing::UnitTest::GetInstance()->current_test_info()->name(),
                 [](const fs::path&) {}};
    std::string token_;
    fs::path install_dir_;
    fs::path marker_;
    // Unix seconds. The round start value is what the tests expect to find in checked_at. Atomic,
    // as are the other fields that hooks read or change.
    std::atomic<std::uint64_t> now_{1'000'000};
    std::atomic<int> exits_{0};
    std::atomic<bool> audiobook_busy_{false};
    // Applied by every later make_updates until it is replaced, so a test with several rounds sets
    // it anew for each.
    std::function<void(UpdateEnv&)> env_customise_ = [](UpdateEnv&) {};
    // Declared before handle_, which points to it, and after the fields its hooks use, so that
    // destruction runs in a fitting order.
    std::unique_ptr<Updates> updates_;
    std::optional<AppHandle> handle_;
};

// --- Status ------------------------------------------------------------------------------------

TEST_F(Updating, EachSetterMakesItsTransitionAndOneEvent) {
    // The rows work on one state, so each begins with what the row before left. The 700 bytes and
    // the error "Broke." live on through "installing", and only the next download start clears
    // them.
    make_updates();
    struct Row {
        std::function<void()> set;
        const char* json;
    };
    const std::string conn = connection_message();
    const Row rows[] = {
        {[&] { set_update_checking(app()); },
         R"({"state":"checking","current":"1.2.0","version":null,"notes":null,"done":0,"total":0,"checked_at":0,"error":null})"},
        {[&] { set_update_available(app(), "1.3.0", "New.\n"); },
         R"({"state":"available","current":"1.2.0","version":"1.3.0","notes":"New.\n","done":0,"total":0,"checked_at":1000000,"error":null})"},
        {[&] { set_update_downloading(app()); },
         R"({"state":"downloading","current":"1.2.0","version":"1.3.0","notes":"New.\n","done":0,"total":0,"checked_at":1000000,"error":null})"},
        {[&] { set_update_progress(app(), 500, 2000); },
         R"({"state":"downloading","current":"1.2.0","version":"1.3.0","notes":"New.\n","done":500,"total":2000,"checked_at":1000000,"error":null})"},
        {[&] { set_update_progress(app(), 700, std::nullopt); },
         R"({"state":"downloading","current":"1.2.0","version":"1.3.0","notes":"New.\n","done":700,"total":0,"checked_at":1000000,"error":null})"},
        {[&] { set_update_retry(app(), "Broke."); },
         R"({"state":"available","current":"1.2.0","version":"1.3.0","notes":"New.\n","done":700,"total":0,"checked_at":1000000,"error":"Broke."})"},
        {[&] { set_update_installing(app()); },
         R"({"state":"installing","current":"1.2.0","version":"1.3.0","notes":"New.\n","done":700,"total":0,"checked_at":1000000,"error":"Broke."})"},
        {[&] {
             // Moves the clock 500 s on before the failure, so that a failed check which touched
             // checked_at would be noticed.
             now_ = 1'000'500;
             set_update_failed(app(), true);
         },
         nullptr},  // error: the connection message; the rest unchanged
        {[&] { set_update_failed(app(), false); }, nullptr},
        {[&] { set_update_up_to_date(app()); }, nullptr},
        {[&] { set_update_downloading(app()); },
         R"({"state":"downloading","current":"1.2.0","version":null,"notes":null,"done":0,"total":0,"checked_at":1000500,"error":null})"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const std::size_t before = app_.events().count();
        rows[i].set();
        // Exactly one more event: a setter that stayed silent, or spoke twice, fails here.
        ASSERT_EQ(app_.events().count(), before + 1) << "row " << i;
        const auto [name, payload] = app_.events().events().back();
        EXPECT_EQ(name, "update-status");
        // The event must show the state as it is after the change, so the window and a later
        // snapshot agree.
        EXPECT_EQ(payload, update_status_json(updates_->snapshot())) << "row " << i;
        if (rows[i].json != nullptr) {
            EXPECT_EQ(payload, rows[i].json) << "row " << i;
        }
    }
    // The three rows without a literal, checked by their fields.
    auto events = status_events();
    // The last four events are the manual failure, the failure without a user, "up-to-date" and
    // the new download, at n - 4 to n - 1.
    const std::size_t n = events.size();
    EXPECT_EQ(events[n - 4]["state"], "error");
    EXPECT_EQ(events[n - 4]["error"], conn);
    EXPECT_EQ(events[n - 4]["version"], "1.3.0");
    // Still the time of the last check that succeeded, although the clock stood at 1000500.
    EXPECT_EQ(events[n - 4]["checked_at"], 1000000);
    // The same failure reported without a user asking gives "idle", not "error".
    EXPECT_EQ(events[n - 3]["state"], "idle");
    EXPECT_EQ(events[n - 2]["state"], "up-to-date");
    EXPECT_TRUE(events[n - 2]["version"].is_null());
    EXPECT_EQ(events[n - 2]["checked_at"], 1000500);
    EXPECT_EQ(events[n - 2]["error"], conn);  // left alone
}

// Pins the order of the keys and the nulls for a status that no check has touched.
TEST(UpdateStatusJson, BeforeAnyCheck) {
    UpdateStatus fresh;
    fresh.current = "1.2.0";
    EXPECT_EQ(update_status_json(fresh),
              R"({"state":"idle","current":"1.2.0","version":null,"notes":null,"done":0,)"
              R"("total":0,"checked_at":0,"error":null})");
}

// Parts are compared as numbers, so 10 is above 9. A pre-release is below its release, a numeric
// identifier below a worded one, and build metadata does not count. A missing part, a leading zero
// or an empty pre-release makes the text no version.
TEST(UpdateVersions, SemanticVersionOrder) {
    struct Row {
        const char* a;
        const char* b;
        // The sign of a compared with b, and no value when one of them is no valid version.
        std::optional<int> order;
    } rows[] = {
        {"1.10.0", "1.9.0", 1},
        {"1.3.0", "1.2.0", 1},
        {"1.2.0", "1.2.0", 0},
        {"1.2.1", "1.2.0", 1},
        {"2.0.0", "1.99.99", 1},
        {"1.3.0-beta", "1.3.0", -1},
        {"1.3.0-beta", "1.2.0", 1},
        {"1.2.0-rc.1", "1.2.0", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-rc.1", "1.0.0-beta.11", 1},
        {"1.2.0+build.5", "1.2.0", 0},
        {"1.2", "1.2.0", std::nullopt},
        {"01.2.0", "1.2.0", std::nullopt},
        {"1.2.0-", "1.2.0", std::nullopt},
        {"x", "1.2.0", std::nullopt},
    };
    for (const Row& r : rows)
        EXPECT_EQ(shell::compare_versions(r.a, r.b), r.order) << r.a << " vs " << r.b;
}

// --- Checks ------------------------------------------------------------------------------------

TEST_F(Updating, ANewerVersionIsAvailableAndNoneDropsThePendingUpdate) {
    // The manifest need not exist yet; it is read at the check and not here.
    make_updates({url("ok", token_ + ".json")});
    const std::string sig = make_installer(token_ + ".sh");
    serve_manifest(token_ + ".json", "1.10.0", url("ok", token_ + ".sh"), sig);

    UpdateStatus found = check_for_update(app(), true);
    EXPECT_EQ(found.state, "available");
    EXPECT_EQ(found.version, "1.10.0");
    EXPECT_EQ(found.notes, "Faster start.");
    EXPECT_EQ(found.checked_at, 1'000'000u);
    // The pending update is what install_update works from; without it there is nothing to
    // install.
    ASSERT_TRUE(updates_->pending.copy().has_value());
    EXPECT_FALSE(updates_->busy.load());
    auto events = status_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["state"], "checking");
    EXPECT_EQ(events[1]["state"], "available");
    EXPECT_TRUE(notices().empty());  // a manual check announces nothing
    EXPECT_EQ(app_.state().settings.lock()->update_announced, "");

    now_ = 1'000'100;
    // Now the manifest offers the running version. Equal is not newer, so the update found before
    // must be forgotten.
    serve_manifest(token_ + ".json", "1.2.0", url("ok", token_ + ".sh"), sig);
    UpdateStatus none = check_for_update(app(), true);
    EXPECT_EQ(none.state, "up-to-date");
    EXPECT_FALSE(none.version.has_value());
    EXPECT_FALSE(none.notes.has_value());
    // Finding nothing new is a success as well, so the time of the check moves on.
    EXPECT_EQ(none.checked_at, 1'000'100u);
    EXPECT_FALSE(updates_->pending.copy().has_value());
}

TEST_F(Updating, NotesOfBlanksAreNoneAndAPreReleaseIsBelowItsRelease) {
    make_updates({url("ok", token_ + ".json")});
    // "sig" is no signature, yet the check succeeds: signatures are verified when the update is
    // installed.
    serve_manifest(token_ + ".json", "1.3.0-beta.1", url("ok", "x.sh"), "sig", " \n\t ");
    UpdateStatus s = check_for_update(app(), true);
    EXPECT_EQ(s.state, "available");
    EXPECT_FALSE(s.notes.has_value());
    // The release candidate of the running version is older than the version itself.
    serve_manifest(token_ + ".json", "1.2.0-rc.2", url("ok", "x.sh"), "sig");
    EXPECT_EQ(check_for_update(app(), true).state, "up-to-date");
}

TEST_F(Updating, FailedChecksGiveTheConnectionMessageAndKeepWhatWasFound) {
    // Makes the stalled answer below end after 1.5 s, where the server would hold it for 30.
    env_customise_ = [](UpdateEnv& env) { env.timeout = 1500ms; };
    make_updates();
    ASSERT_TRUE(write_file(world->served / (token_ + ".json"), "{not json"));
    const std::string sig = make_installer(token_ + ".sh");
    serve_manifest(token_ + "-good.json", "1.3.0", url("ok", token_ + ".sh"), sig);
    ::setenv("QUENLO_UPDATE_URL", url("ok", token_ + "-good.json").c_str(), 1);
    // A good check comes first, so that the failing ones have a version, a time and a pending
    // update to keep.
    ASSERT_EQ(check_for_update(app(), true).state, "available");

    // The right host and port with the wrong scheme, so the refusal is about the address and not
    // about a connection.
    const std::string plain_http =
        "http://127.0.0.1:" + std::to_string(world->server->port()) + "/" + token_ + "/ok/x.json";
    struct Row {
        const char* what;
        std::string endpoint;  // QUENLO_UPDATE_URL
        const char* detail;    // part of the standard-error line
    } rows[] = {
        {"503", url("status-503", token_ + "-good.json"), "503"},
        {"cut", url("cutalways", token_ + "-good.json"), "update check: "},
        {"slow", "", "update check: "},
        {"bad JSON", url("ok", token_ + ".json"), "not a JSON object"},
        {"http", plain_http, "not https"},
        {"empty", "", "QUENLO_UPDATE_URL: "},
        {"relative", "latest.json", "QUENLO_UPDATE_URL: "},
    };
    // A manual failure shows as "error", while the timer's stays "idle". The message and all that
    // was found before are the same in both.
    for (bool manual : {true, false}) {
        // A stalled answer: the headers, then nothing for 30 s (once per address).
        rows[2].endpoint = world->server->base() + token_ + (manual ? "-m" : "-t") + "/stallonce/" +
                           token_ + "-good.json";
        for (const Row& r : rows) {
            ::setenv("QUENLO_UPDATE_URL", r.endpoint.c_str(), 1);
            testing::internal::CaptureStderr();
            UpdateStatus s = check_for_update(app(), manual);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(s.state, manual ? "error" : "idle") << r.what;
            EXPECT_EQ(s.error, connection_message()) << r.what;
            // The window gets one general sentence; the true reason goes to standard error under
            // this prefix.
            EXPECT_TRUE(err.starts_with("update check: ")) << r.what << ": " << err;
            EXPECT_NE(err.find(r.detail), std::string::npos) << r.what << ": " << err;
            EXPECT_EQ(s.version, "1.3.0") << r.what;
            EXPECT_EQ(s.checked_at, 1'000'000u) << r.what;
            EXPECT_TRUE(updates_->pending.copy().has_value()) << r.what;
            // A failed check has to release the flag, or no further check and no installation
            // could start.
            EXPECT_FALSE(updates_->busy.load()) << r.what;
        }
    }
}

TEST_F(Updating, WithoutAnAddressNoCheckRunsAndSettingsSayWhy) {
    make_updates();  // the default build: no endpoint, and no QUENLO_UPDATE_URL
    ASSERT_FALSE(updates_configured(app()));
    const std::string note = mark("Updates aren't set up in this build.");
    // The answer is the same for the user and the timer: "idle" with a note, and no time of a
    // check, because none took place.
    for (bool manual : {true, false}) {
        UpdateStatus s = check_for_update(app(), manual);
        EXPECT_EQ(s.state, "idle") << manual;
        EXPECT_EQ(s.error, note) << manual;
        EXPECT_NE(s.error, connection_message());
        EXPECT_EQ(s.checked_at, 0u);
    }
    // The timer sets the note at once and never waits for a first check.
    int waits = 0;
    env_customise_ = [&](UpdateEnv& env) {
        // Counts a wait and then returns false, so even a timer that did wait would end.
        env.sleep = [&](std::chrono::seconds) { return ++waits, false; };
    };
    make_updates();
    update_timer_thread(app());
    EXPECT_EQ(waits, 0);
    EXPECT_EQ(updates_->snapshot().error, note);
    // No event but the note's: nothing ever said "checking".
    for (const Json& e : status_events()) EXPECT_NE(e["state"], "checking") << e.dump();

    // The variable alone is an address to check.
    ::setenv("QUENLO_UPDATE_URL", "", 1);
    EXPECT_TRUE(updates_configured(app()));
}

TEST_F(Updating, ABusyCheckReturnsAtOnceAndChangesNothing) {
    make_updates({url("ok", token_ + ".json")});
    // Set by hand, as if an installation were running.
    updates_->busy.store(true);
    set_update_downloading(app());
    const std::size_t before = app_.events().count();
    UpdateStatus s = check_for_update(app(), true);
    EXPECT_EQ(s.state, "downloading");
    EXPECT_EQ(app_.events().count(), before);
    // The refused check leaves the flag alone, for it belongs to the work that set it.
    EXPECT_TRUE(updates_->busy.load());
    EXPECT_EQ(requests(), 0u);
}

// --- Timer -------------------------------------------------------------------------------------

class UpdateTimer : public Updating {
  protected:
    // Runs the timer for `turns` waits; each wait moves the clock on by its length.
    std::vector<std::int64_t> run_timer(int turns) {
        std::vector<std::int64_t> waits;
        env_customise_ = [&, turns](UpdateEnv& env) {
            // Gives true for the first `turns` waits and false for the next, so run_timer(81)
            // records 82 waits. The hook refers to locals of this function, which holds because
            // the timer runs to its end inside it.
            env.sleep = [&, turns](std::chrono::seconds s) {
                waits.push_back(s.count());
                // The clock jumps by the length asked for, so half a day passes without any real
                // waiting.
                now_ += static_cast<std::uint64_t>(s.count());
                return static_cast<int>(waits.size()) <= turns;
            };
        };
        make_updates({url("ok", token_ + ".json")});
        update_timer_thread(app());
        return waits;
    }
};

TEST_F(UpdateTimer, ChecksAt90SecondsThen12HoursAfterASuccessAndAnnouncesOnce) {
    const std::string sig = make_installer(token_ + ".sh");
    serve_manifest(token_ + ".json", "1.3.0", url("ok", token_ + ".sh"), sig);
    // 90 s, then 80 turns of 600 s: checks at 90 s and at the first turn 12 hours later.
    auto waits = run_timer(81);
    ASSERT_EQ(waits.size(), 82u);
    EXPECT_EQ(waits[0], 90);
    for (std::size_t i = 1; i < waits.size(); ++i) EXPECT_EQ(waits[i], 600);
    // 12 hours are 43,200 s, or 72 turns of 600 s. The second check falls 72 turns after the
    // first, and a third would need 144, where only 80 are run.
    EXPECT_EQ(requests(), 2u);
    EXPECT_EQ(updates_->snapshot().state, "available");
    // Announced once, and kept in settings.json.
    ASSERT_EQ(notices().size(), 1u);
    // Title and text are translated one by one and then joined. The outer quotation marks are
    // those of the JSON string.
    EXPECT_EQ(notices()[0],
              "\"" + mark("Tallowby update") + ". " +
                  mark("Version 1.3.0 is ready to install. Open Tallowby to update.") + "\"");
    // Read back from the file and not from memory, because the version must survive a restart.
    EXPECT_EQ(Settings::load(app_.state().data_dir).update_announced, "1.3.0");
}

TEST_F(UpdateTimer, AnAnnouncedVersionIsNotAnnouncedAgainAfterARestartButANewerOneIs) {
    // Stands for an earlier run of the program that has already announced this version.
    app_.state().settings.lock()->update_announced = "1.3.0";
    const std::string sig = make_installer(token_ + ".sh");
    serve_manifest(token_ + ".json", "1.3.0", url("ok", token_ + ".sh"), sig);
    // One turn is the wait of 90 s and the check after it; the wait that follows ends the timer.
    run_timer(1);
    EXPECT_EQ(requests(), 1u);
    EXPECT_TRUE(notices().empty());

    serve_manifest(token_ + ".json", "1.4.0", url("ok", token_ + ".sh"), sig);
    // A second run has a new updater but the same settings, like the program started again.
    run_timer(1);
    EXPECT_EQ(notices().size(), 1u);
    EXPECT_EQ(app_.state().settings.lock()->update_announced, "1.4.0");
}

TEST_F(UpdateTimer, NeverChecksWithAutoUpdateOffAndRetriesAFailureEveryTurn) {
    app_.state().settings.lock()->auto_update = false;
    auto waits = run_timer(5);
    // Five waits that go on and the one that ends the timer. It keeps turning while the setting is
    // off, so switching it on needs no restart.
    EXPECT_EQ(waits.size(), 6u);
    EXPECT_EQ(requests(), 0u);

    app_.state().settings.lock()->auto_update = true;
    ::setenv("QUENLO_UPDATE_URL", url("status-503", token_ + ".json").c_str(), 1);
    // Takes in the expected failure lines, which would otherwise clutter the output of the test
    // run.
    testing::internal::CaptureStderr();
    run_timer(2);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(requests(), 2u);  // at 90 s and at the turn after it
    EXPECT_EQ(updates_->snapshot().state, "idle");
}

TEST_F(UpdateTimer, AManualSuccessPostponesTheTimer) {
    serve_manifest(token_ + ".json", "1.2.0", url("ok", "x.sh"), "sig");
    env_customise_ = [this](UpdateEnv& env) {
        // The hook carries its own count of turns and lets three waits go on.
        env.sleep = [this, turns = 0](std::chrono::seconds s) mutable {
            now_ += static_cast<std::uint64_t>(s.count());
            return ++turns <= 3;
        };
    };
    make_updates({url("ok", token_ + ".json")});
    ASSERT_EQ(check_for_update(app(), true).state, "up-to-date");
    update_timer_thread(app());
    // The three waits make 90 + 600 + 600 = 1,290 s, far from the 43,200 s that have to pass after
    // a success.
    EXPECT_EQ(requests(), 1u);  // only the manual one: 12 hours have not passed
}

// --- Installation ------------------------------------------------------------------------------

TEST_F(Updating, SignedInstallersOfBothKindsRun) {
    // Minisign has two kinds of signature, with the tags "Ed" for the older one over the file and
    // "ED" for the one over its hash. Both must be accepted.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "Ed" : "ED");
        // Traces of the first round would let the second pass without an installer having run.
        fs::remove(marker_);
        fs::remove(app_.state().data_dir / "updated-from.txt");
        exits_ = 0;
        const std::string name = token_ + (legacy ? "-l.sh" : ".sh");
        const std::string sig = make_installer(name, "a", legacy);
        // The tag is the start of the encoded signature line: "Ed" in base64 begins with RW and
        // "ED" with RU. This makes sure that the tool produced the kind meant.
        EXPECT_NE(sig.find(legacy ? "\nRW" : "\nRU"), std::string::npos);
        serve_manifest(token_ + ".json", "1.3.0", url("ok", name), sig);
        // A fresh updater for each round, because a successful installation leaves the busy flag
        // set.
        make_updates({url("ok", token_ + ".json")});
        ASSERT_EQ(check_for_update(app(), true).state, "available");

        auto installed = install_update(app());
        ASSERT_TRUE(installed) << installed.error().message();
        EXPECT_EQ(exits_.load(), 1);
        ASSERT_TRUE(wait_for_marker());
        EXPECT_EQ(read_file(marker_).value_or(""), "--passive\n");
        // The version being replaced is noted for the next start of the program.
        EXPECT_EQ(read_file(app_.state().data_dir / "updated-from.txt").value_or(""), "1.2.0");
        EXPECT_EQ(updates_->snapshot().state, "installing");
        EXPECT_TRUE(updates_->busy.load());  // the program ends here
        // The installer lies alone in a private folder, runnable by its owner only.
        ASSERT_TRUE(fs::is_directory(install_dir_));
        for (const auto& dir : fs::directory_iterator(install_dir_)) {
            struct stat st {};
            ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
            // The mask drops the file type and keeps the permission bits, the special ones
            // included.
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            for (const auto& f : fs::directory_iterator(dir.path())) {
                ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0700u);
            }
        }
        // The next round then finds just its own installer folder.
        fs::remove_all(install_dir_);
    }
}

TEST_F(Updating, InstallingStopsTheReading) {
    qt_fake_reset();
    const Language langs[] = {Language::En};
    set_languages(langs, Language::En);
    auto output = audio::TestDevice::create(0);
    PlayerOptions options;
    options.open_output = output->opener();
    auto voice = std::make_shared<Voice>();
    voice->talker = fake_engine()->name();
    voice->spk_emb = {1, 1};
    voice->num_codebooks = 16;
    voice->ref_t = 1;
    // One frame of 16 codebooks needs 16 codes, so the number must agree with num_codebooks and
    // ref_t above.
    voice->codes.assign(16, 1);
    auto player = Narrator::start(
        fake_engine(), voice, 500ms, [](auto) {}, options);
    ASSERT_TRUE(player) << player.error().chain();
    app_.state().player.lock()->emplace(std::move(*player));
    // 50 chunks of 2,400 samples are 120,000 samples. The sound is long so that the reading is
    // still going on when the installation begins.
    std::vector<qt_fake_chunk> take(50, qt_fake_chunk{2400, 0.1f});  // 5 s a piece
    qt_fake_push_takes(take.data(), static_cast<std::int32_t>(take.size()), QT_OK, nullptr, 4);
    (*app_.state().player.lock())
        ->speak(1, {"The first sentence of a long reading.", "The second one."}, std::nullopt);
    // Takes the lock anew at every call, so it is free while the loops below sleep.
    auto speaking = [&] { return (*app_.state().player.lock())->is_speaking(); };
    for (int i = 0; i < 1000 && !speaking(); ++i) std::this_thread::sleep_for(5ms);
    // Without a reading under way, the silence at the end would prove nothing.
    ASSERT_TRUE(speaking());

    const std::string sig = make_installer(token_ + ".sh");
    serve_manifest(token_ + ".json", "1.3.0", url("ok", token_ + ".sh"), sig);
    make_updates({url("ok", token_ + ".json")});
    ASSERT_EQ(check_for_update(app(), true).state, "available");
    ASSERT_TRUE(install_update(app()));
    // The playback need not end at the very moment install_update returns, so it gets up to 1000
    // turns of 5 ms.
    for (int i = 0; i < 1000 && speaking(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(speaking());
    EXPECT_TRUE(wait_for_marker());
}

TEST_F(Updating, AnythingThatFailsTheSignatureInstallsNothing) {
    const std::string good = make_installer(token_ + ".sh");
    const std::string other_key = make_installer(token_ + "-b.sh", "b");
    // One extra newline: still a working script, but no longer the bytes that were signed.
    ASSERT_TRUE(write_file(world->served / (token_ + "-tampered.sh"),
                           read_file(world->served / (token_ + ".sh")).value() + "\n"));
    std::string comment = good;
    // The searched text is 18 characters long, so the "x" becomes the first letter of the trusted
    // comment. The newline in front keeps the search from stopping at "untrusted comment: " in the
    // first line.
    comment.insert(comment.find("\ntrusted comment: ") + 18, "x");
    // Searching from size - 2 skips the final newline and finds the one before the last line, so
    // the cut removes that whole line, the signature over the trusted comment.
    const std::string truncated = good.substr(0, good.rfind('\n', good.size() - 2) + 1);
    struct Row {
        const char* what;
        std::string package;
        std::string signature;
        std::string pubkey;
        const char* detail;  // the reason on standard error
    } rows[] = {
        {"tampered package", token_ + "-tampered.sh", good, world->pubkey, "does not match"},
        {"tampered trusted comment", token_ + ".sh", comment, world->pubkey, "trusted comment"},
        {"another key", token_ + "-b.sh", other_key, world->pubkey, "another key"},
        {"truncated signature", token_ + ".sh", truncated, world->pubkey, "not a minisign sig"},
        {"empty public key", token_ + ".sh", good, "", "missing or malformed"},
        {"malformed public key", token_ + ".sh", good, "RWQ" + world->pubkey.substr(3, 40),
         "public key"},
        {"the other key's public key", token_ + ".sh", good, world->other_pubkey, "another key"},
    };
    // The check succeeds in every row, since it does not look at the signature. The refusal has to
    // come from the installation.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        env_customise_ = [&](UpdateEnv& env) { env.config.pubkey = r.pubkey; };
        serve_manifest(token_ + ".json", "1.3.0", url("ok", r.package), r.signature);
        make_updates({url("ok", token_ + ".json")});
        ASSERT_EQ(check_for_update(app(), true).state, "available");
        testing::internal::CaptureStderr();
        auto installed = install_update(app());
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(installed);
        // The user reads the same sentence in all rows; which check failed is told on standard
        // error only.
        EXPECT_EQ(installed.error().message(), install_message());
        EXPECT_TRUE(err.starts_with("update install: ")) << err;
        EXPECT_NE(err.find(r.detail), std::string::npos) << err;
        const UpdateStatus s = updates_->snapshot();
        EXPECT_EQ(s.state, "available");
        EXPECT_EQ(s.error, install_message());
        // The flag is free and the update still pending, so the user can try again without a new
        // check.
        EXPECT_FALSE(updates_->busy.load());
        EXPECT_TRUE(updates_->pending.copy().has_value());
        EXPECT_EQ(exits_.load(), 0);
        EXPECT_FALSE(fs::exists(app_.state().data_dir / "updated-from.txt"));
        // No installer folder is left behind by a package that did not verify.
        EXPECT_FALSE(fs::exists(install_dir_));
    }
    // Gives an installer started by mistake the time to write its marker, which the next line
    // would then find.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(Updating, RefusalsComeInOrderAndChangeNothing) {
    make_updates({url("ok", token_ + ".json")});
    // Set before there is an update, to show that the missing update is reported ahead of the
    // audiobook.
    audiobook_busy_ = true;
    const std::size_t before = app_.events().count();
    EXPECT_EQ(install_update(app()).error().message(),
              mark("There's no update to install. Check for updates first."));

    const std::string sig = make_installer(token_ + ".sh");
    serve_manifest(token_ + ".json", "1.3.0", url("ok", token_ + ".sh"), sig);
    ASSERT_EQ(check_for_update(app(), true).state, "available");
    const std::size_t checked = app_.events().count();
    // The two events are "checking" and "available"; the refused installation before them sent
    // none.
    EXPECT_EQ(checked, before + 2);
    // Now both reasons hold at once, and the audiobook is named first. "Already updating." comes
    // only when that reason is gone.
    updates_->busy.store(true);
    EXPECT_EQ(install_update(app()).error().message(),
              mark("An audiobook is being made. Pause it first, or install the update when it's "
                   "done."));
    audiobook_busy_ = false;
    EXPECT_EQ(install_update(app()).error().message(), mark("Already updating."));
    // A refusal must not clear the flag, as it was set by someone else.
    EXPECT_TRUE(updates_->busy.load());
    EXPECT_EQ(app_.events().count(), checked);
    EXPECT_EQ(updates_->snapshot().state, "available");
}

TEST_F(Updating, ProgressIsThrottledAndWithoutALengthTheTotalIsZero) {
    // The package: a signed script padded to 600 kB, so the download comes in many pieces.
    const std::string name = token_ + ".sh";
    const fs::path file = world->served / name;
    // The script ends at "exit 0" and the padding follows a "#", so the shell does not run any of
    // it.
    std::string script =
        fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{}'\nexit 0\n#", marker_.string());
    script += std::string(600'000, 'x') + "\n";
    ASSERT_TRUE(write_file(file, script));
    const fs::path sig = world->root / (token_ + ".minisig");
    run({"/usr/bin/minisign", "-S", "-s", (world->root / "a" / "key.sec").string(), "-m",
         file.string(), "-x", sig.string()});
    const std::string signature = read_file(sig).value();

    for (const char* mode : {"slow", "nolength"}) {
        SCOPED_TRACE(mode);
        // Each reading of the clock is 50 ms after the one before: an event every fifth piece.
        auto readings = std::make_shared<std::atomic<int>>(0);
        env_customise_ = [readings](UpdateEnv& env) {
            const auto base = std::chrono::steady_clock::now();
            env.clock = [readings, base] { return base + 50ms * ++*readings; };
        };
        serve_manifest(token_ + ".json", "1.3.0", url(mode, name), signature);
        make_updates({url("ok", token_ + ".json")});
        ASSERT_EQ(check_for_update(app(), true).state, "available");
        // Counted after the check, so that its events can be cut off and those of the installation
        // remain.
        const std::size_t before = status_events().size();
        auto installed = install_update(app());
        ASSERT_TRUE(installed) << installed.error().message();
        auto events = status_events();
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front()["state"], "downloading");
        EXPECT_EQ(events.back()["state"], "installing");
        // All but the opening "downloading" and the closing "installing". With 40 readings of the
        // clock at most 40 / 5 = 8 are allowed.
        const std::size_t progress = events.size() - 2;
        EXPECT_GE(progress, 1u);
        // The first reading starts the download; an event needs five more.
        EXPECT_LE(static_cast<int>(progress), readings->load() / 5);
        std::uint64_t last = 0;
        for (std::size_t i = 1; i + 1 < events.size(); ++i) {
            // Strictly rising: a progress event without new bytes would be a needless one.
            EXPECT_GT(events[i]["done"].get<std::uint64_t>(), last);
            last = events[i]["done"].get<std::uint64_t>();
            // In the "nolength" mode the server does not announce the size, and the total is given
            // as 0 for unknown.
            EXPECT_EQ(events[i]["total"], std::string(mode) == "slow" ? script.size() : 0u);
        }
        ASSERT_TRUE(wait_for_marker());
        // Removed so that the marker of the second mode is its own.
        fs::remove(marker_);
    }
}

// The package goes to its file as it arrives, bounded: one byte past the cap is refused whether
// the server announced its length or not, and nothing of it stays; one exactly at the cap is
// verified from its file and installed as the same bytes the server sent.
TEST_F(Updating, APackagePastTheCapIsRefusedAndLeavesNoFile) {
    const std::string name = token_ + ".sh";
    std::string script =
        fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{}'\nexit 0\n#", marker_.string());
    script += std::string(300'000, 'y') + "\n";
    ASSERT_TRUE(write_file(world->served / name, script));
    const fs::path sig_file = world->root / (token_ + ".minisig");
    run({"/usr/bin/minisign", "-S", "-s", (world->root / "a" / "key.sec").string(), "-m",
         (world->served / name).string(), "-x", sig_file.string()});
    const std::string signature = read_file(sig_file).value();

    struct Row {
        const char* mode;
        std::uint64_t cap;
        bool installs;
    };
    // A cap equal to the package's size still installs, and one byte less refuses. The modes
    // differ in when the size can be known: from the headers or only while the bytes arrive.
    const Row rows[] = {
        {"ok", script.size(), true},
        {"nolength", script.size(), true},
        {"ok", script.size() - 1, false},
        {"nolength", script.size() - 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("{}, cap {}", row.mode, row.cap));
        fs::remove(marker_);
        fs::remove(app_.state().data_dir / "updated-from.txt");
        exits_ = 0;
        std::vector<fs::path> made;  // the installer file, seen from the exit hook
        env_customise_ = [&](UpdateEnv& env) {
            env.config.max_package_bytes = row.cap;
            env.install.exit = [&] {
                ++exits_;
                // By this time the installer lies in its final place, so the test can compare it
                // with the served bytes.
                for (const auto& dir : fs::directory_iterator(install_dir_))
                    made.push_back(dir.path() / "installer");
            };
        };
        serve_manifest(token_ + ".json", "1.3.0", url(row.mode, name), signature);
        make_updates({url("ok", token_ + ".json")});
        ASSERT_EQ(check_for_update(app(), true).state, "available");
        testing::internal::CaptureStderr();
        auto installed = install_update(app());
        const std::string err = testing::internal::GetCapturedStderr();
        if (row.installs) {
            ASSERT_TRUE(installed) << installed.error().message() << err;
            EXPECT_EQ(exits_.load(), 1);
            ASSERT_EQ(made.size(), 1u);
            EXPECT_EQ(read_file(made[0]).value_or(""), script);
            ASSERT_TRUE(wait_for_marker());
            EXPECT_EQ(read_file(marker_).value_or(""), "--passive\n");
            // The rows after this one expect that the folder does not exist.
            fs::remove_all(install_dir_);
            continue;
        }
        ASSERT_FALSE(installed);
        // Going past the cap counts as a failed download, with another sentence than a package
        // that fails its signature.
        EXPECT_EQ(installed.error().message(),
                  mark("The update couldn't be downloaded. Try again in a moment."));
        EXPECT_TRUE(err.starts_with("update download: ")) << err;
        EXPECT_NE(err.find(fmt::format("larger than {} bytes", row.cap)), std::string::npos) << err;
        EXPECT_EQ(exits_.load(), 0);
        EXPECT_EQ(updates_->snapshot().state, "available");
        EXPECT_FALSE(updates_->busy.load());
        EXPECT_FALSE(fs::exists(install_dir_));
    }
    // Time for a wrongly started installer to show itself, as in the signature test.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(Updating, AFailedDownloadLeavesTheUpdateAvailable) {
    make_updates({url("ok", token_ + ".json")});
    // The manifest is served as usual and only the package's address answers 503, so the check
    // succeeds and the download fails.
    serve_manifest(token_ + ".json", "1.3.0", url("status-503", "x.sh"), "sig");
    ASSERT_EQ(check_for_update(app(), true).state, "available");
    testing::internal::CaptureStderr();
    auto installed = install_update(app());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(installed);
    const std::string message = mark("The update couldn't be downloaded. Try again in a moment.");
    EXPECT_EQ(installed.error().message(), message);
    EXPECT_TRUE(err.starts_with("update download: ")) << err;
    const UpdateStatus s = updates_->snapshot();
    // The update is offered again with the message beside it, and the version stays known.
    EXPECT_EQ(s.state, "available");
    EXPECT_EQ(s.error, message);
    EXPECT_EQ(s.version, "1.3.0");
    EXPECT_FALSE(updates_->busy.load());
    // The note about the replaced version belongs to an installation that goes ahead, not to one
    // whose download failed.
    EXPECT_FALSE(fs::exists(app_.state().data_dir / "updated-from.txt"));
}

TEST_F(Updating, APackageAddressThatIsNotHttpsIsRefusedAtTheCheck) {
    make_updates({url("ok", token_ + ".json")});
    // The manifest comes over HTTPS, but the package address in it does not use it. That alone
    // turns the check into an error.
    serve_manifest(token_ + ".json", "1.3.0", "http://127.0.0.1:1/x.sh", "sig");
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_for_update(app(), true).state, "error");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("not https"), std::string::npos);
    // Nothing is kept from such a manifest, so install_update would have nothing to work from.
    EXPECT_FALSE(updates_->pending.copy().has_value());
}

}  // namespace
}  // namespace quenlo
