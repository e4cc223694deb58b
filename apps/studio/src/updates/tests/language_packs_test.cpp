/*
 * Tests the voice-pack installer from download to unpacked clips, against a local HTTP server and
 * real ZIP archives. The fixture puts an archive into the served folder, points a one-row pack
 * table at it and starts an install, which runs on its own thread. The test then waits for the
 * last event in the recording sink and looks at what lies on disk. The server and its folder are
 * shared by the suite, while the scratch folder, the table and the app belong to one test, so
 * tear-down must wait for running installs before those go.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apps/studio/src/testing/model_server.h"
#include "apps/studio/src/testing/odd_files.h"
#include "apps/studio/src/testing/pack_fixture.h"
#include "apps/studio/src/state/i18n.h"
#include "apps/studio/src/updates/language_pack_install.h"
#include "base/json.h"
#include "platform/system/files.h"
#include "platform/system/process.h"
#include "platform/system/tests/small_disk.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Before the fixtures start their threads, so that a small disk mounted later is seen by them.
const std::optional<std::string> kPrivateMounts = enter_private_mounts();

std::string sha256_hex(const std::string& bytes) {
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // Two hex digits for each of the 32 bytes plus the terminating NUL, 65 in all; sodium writes
    // that NUL, so the buffer can be returned as a string.
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, out, sizeof out);
    return hex;
}

// Writes a ZIP archive with Python's zipfile: each entry is {name, content}; a content starting
// with "->" makes a Unix symbolic link to the rest, a name ending in "/" a folder.
void make_zip(const fs::path& out,
              const std::vector<std::pair<std::string, std::string>>& entries) {
    // The entries reach Python through a JSON file, with contents as hex, because clip bytes are
    // rarely valid UTF-8. "AAA" travels as "414141".
    Json list = Json::array();
    for (const auto& [name, content] : entries) {
        std::string hex;
        // Unsigned, so that a byte such as 0xFF prints as "ff" and not as a negative number.
        for (unsigned char c : content) hex += fmt::format("{:02x}", c);
        list.push_back(Json::array({name, hex}));
    }
    const fs::path spec = out.string() + ".json";
    ASSERT_TRUE(write_file(spec, write_json(list, false)));
    // The upper 16 bits of external_attr hold the Unix mode: 0o120777 is a symbolic link, 0o40755
    // a folder, and the low 0x10 is the DOS folder bit. create_system 3 says Unix, so that a
    // reader takes the mode into account.
    const char* script = R"(
import json, sys, zipfile
entries = json.load(open(sys.argv[2]))
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for name, content in entries:
        content = bytes.fromhex(content)
        info = zipfile.ZipInfo(name)
        if content.startswith(b"->"):
            info.create_system = 3
            info.external_attr = (0o120777 << 16)
            z.writestr(info, content[2:])
        elif name.endswith("/"):
            info.external_attr = (0o40755 << 16) | 0x10
            z.writestr(info, b"")
        else:
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, content)
)";
    auto rc =
        platform::run_program({"/usr/bin/python3", "-c", script, out.string(), spec.string()});
    // A failed ASSERT leaves only this helper. The calling test is marked as failed but runs on.
    ASSERT_TRUE(rc && *rc == 0);
    fs::remove(spec);
}

// Lists one level, without descending. A folder that does not exist gives an empty set, because
// the iterator made with an error code is then already at its end.
std::set<std::string> folder_names(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

// The fixed seed gives the same bytes on every run. Random bytes hardly deflate, so the archive
// stays about as large as the clip and its download takes many reads.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

// The pack events of a sink, parsed.
std::vector<Json> pack_events(const RecordingSink& sink) {
    // A payload that does not parse is left out, so a malformed event shows up in the tests as a
    // missing one.
    std::vector<Json> out;
    for (const auto& [name, payload] : sink.events()) {
        if (name != "language-pack") continue;
        auto parsed = parse_json(payload);
        if (parsed) out.push_back(*parsed);
    }
    return out;
}

// Waits (up to 30 s) for the install's last event, among the pack events after the first `skip`.
std::optional<Json> wait_for_end(const RecordingSink& sink, std::size_t skip = 0) {
    // Polls every 5 ms and takes the first state other than "downloading" as the end, whether that
    // is "ready" or "failed". A test that installs twice passes the earlier event count as `skip`,
    // or it would get the first install's end again.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        const auto events = pack_events(sink);
        for (std::size_t i = skip; i < events.size(); ++i)
            if (events[i]["state"] != "downloading") return events[i];
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

// The test's name is part of its addresses and the key of its entries in the server's log, which
// keeps the request counts of tests apart although they share one server.
class LanguagePacks : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // sodium_init gives 1 when the library was set up before, so any value from 0 up is good.
        ASSERT_GE(sodium_init(), 0);
        // The process id keeps test processes that run side by side out of each other's folder.
        served_ = new fs::path(fs::path(testing::TempDir()) /
                               ("packs_served_" + std::to_string(getpid())));
        fs::create_directories(*served_);
        server_ = new ModelServer(*served_);
        ASSERT_NE(server_->port(), 0);
    }
    static void TearDownTestSuite() {
        // The server goes first, since it reads from the folder that is removed next.
        delete server_;
        fs::remove_all(*served_);
        delete served_;
    }

    void SetUp() override {
        ::unsetenv("QUENLO_MODEL_URL");
        token_ = testing::UnitTest::GetInstance()->current_test_info()->name();
        // The test's own files, apart from those of the same test in another process.
        scratch_ =
            fs::path(testing::TempDir()) / fmt::format("pack_archives_{}_{}", getpid(), token_);
        fs::remove_all(scratch_);
        fs::create_directories(scratch_);
        // Waits that the download asks for return at once, which keeps the tests with failing
        // servers fast.
        env_.download.sleep = [](std::chrono::seconds, const std::stop_token&) {};
        // No figure for the free space, so the outcome does not depend on the machine's own disk.
        env_.download.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    }
    // An install thread goes on briefly after its last event; the state it uses dies with us.
    void TearDown() override {
        wait_for_language_pack_installs();
        fs::remove_all(scratch_);
    }

    // Serves `bytes` as `name` and makes the pack table of one row for `lang` that points at it.
    void serve(const std::string& lang, const std::string& name, const std::string& bytes,
               const std::string& mode = "ok") {
        ASSERT_TRUE(write_file(*served_ / name, bytes));
        // Digest and size are computed from the very bytes served, so the archive passes
        // verification even when it is no valid ZIP. Tests of unpacking failures depend on that.
        rows_ = {LanguagePack{
            lang, ModelFile{name, sha256_hex(bytes), server_->base() + token_ + "/" + mode + "/",
                            bytes.size()}}};
        // The environment needs the table again after each change to rows_; a test that edits a
        // row repeats this line.
        env_.packs = rows_;
    }
    void serve_zip(const std::string& lang,
                   const std::vector<std::pair<std::string, std::string>>& entries,
                   const std::string& mode = "ok") {
        const fs::path zip = scratch_ / "pack.zip";
        make_zip(zip, entries);
        auto bytes = read_file(zip);
        ASSERT_TRUE(bytes);
        // The name follows the pattern of the real packs: "voices-fr-1.zip" must unpack into
        // "voices-fr-1".
        serve(lang, "voices-" + lang + "-1.zip", *bytes, mode);
    }
    std::size_t requests() const { return server_->log(token_).size(); }

    static fs::path* served_;
    static ModelServer* server_;
    std::string token_;
    fs::path scratch_;
    // The one-row table made by serve(). Tests also read the expected size from it.
    std::vector<LanguagePack> rows_;
    PackInstallEnv env_;
    // The callback leaves the folder it is given as it is, so this app has no preset previews and
    // an install has something to fetch.
    PackApp app_{testing::UnitTest::GetInstance()->current_test_info()->name(),
                 [](const fs::path&) {}};
};
fs::path* LanguagePacks::served_ = nullptr;
ModelServer* LanguagePacks::server_ = nullptr;

// Of the eleven entries only "voices/a.mp3" lands, as "a.mp3" without its folder. The capital
// extension, the text file, the folder, the climbing, absolute and drive paths, the bare ".mp3"
// and the link are passed over, and the install still ends in "ready".
TEST_F(LanguagePacks, OnlyTopLevelNamedMp3EntriesAreUnpacked) {
    serve_zip("fr", {{"voices/a.mp3", "AAA"},
                     {"b.MP3", "B"},
                     {"readme.txt", "read me"},
                     {"sub/", ""},
                     {"../x.mp3", "X"},
                     {"..\\y.mp3", "Y"},
                     {"/abs.mp3", "Z"},
                     {"C:\\drive.mp3", "D"},
                     {"c:drive2.mp3", "D"},
                     {".mp3", "dot"},
                     {"link.mp3", "->/etc/passwd"}});
    // A work folder left by an earlier failed install is made anew.
    fs::create_directories(app_.languages() / "voices-fr-1.unpacking");
    ASSERT_TRUE(write_file(app_.languages() / "voices-fr-1.unpacking" / "old.mp3", "old"));

    install_language_pack(app_.handle(), "fr", env_);
    auto end = wait_for_end(app_.events());
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["state"], "ready");
    EXPECT_EQ(folder_names(app_.languages() / "voices-fr-1"), std::set<std::string>{"a.mp3"});
    EXPECT_EQ(read_file(app_.languages() / "voices-fr-1" / "a.mp3").value_or(""), "AAA");
    // The archive is gone; nothing but the pack folder is left.
    EXPECT_EQ(folder_names(app_.languages()), std::set<std::string>{"voices-fr-1"});
    EXPECT_FALSE(fs::exists(app_.root() / "x.mp3"));
    EXPECT_FALSE(fs::exists(app_.root() / "data" / "x.mp3"));
    // "../x.mp3" joined to the work folder would land here, one level up.
    EXPECT_FALSE(fs::exists(app_.languages() / "x.mp3"));
    // The lookup by language and clip name must find what the install has just put there.
    EXPECT_EQ(language_pack_file(app_.languages(), "fr", "a.mp3"),
              app_.languages() / "voices-fr-1" / "a.mp3");
}

TEST_F(LanguagePacks, EventsRunFromDownloadingToReadyAtMostFourASecond) {
    // A clock that moves on 40 ms at every reading, whatever the real time: the throttle alone
    // decides which progress calls make an event, and each event records the reading it followed.
    auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
    const auto base = std::chrono::steady_clock::now();
    env_.clock = [ticks, base] { return base + std::chrono::milliseconds(40 * ++*ticks); };
    // Random bytes and the slow mode spread the download over many reads, which gives the throttle
    // something to hold back.
    serve_zip("de", {{"a.mp3", random_bytes(600'000, 3)}}, "slow");

    install_language_pack(app_.handle(), "de", env_);
    auto end = wait_for_end(app_.events());
    ASSERT_TRUE(end);
    const auto events = pack_events(app_.events());
    const std::uint64_t size = rows_[0].file.size;
    // The start, the end and at least one progress event between them.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(),
              Json::parse(R"({"lang":"de","state":"downloading","done":0,"total":)" +
                          std::to_string(size) + "}"));
    // Compared as text, unlike the first event, so the order of the keys counts here too.
    EXPECT_EQ(write_json(events.back(), false),
              fmt::format(R"({{"lang":"de","state":"ready","done":{0},"total":{0}}})", size));
    std::uint64_t last_done = 0;
    // Leaves out the first and the last event, which are checked above.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["state"], "downloading");
        EXPECT_EQ(events[i]["total"], size);
        EXPECT_GE(events[i]["done"].get<std::uint64_t>(), last_done);
        last_done = events[i]["done"].get<std::uint64_t>();
    }
    // Progress calls came at every network read; at 40 ms a reading, an event needs seven.
    const std::int64_t readings = ticks->load();
    // Six readings make 240 ms, which is too little; seven make 280 ms, which is more than 250. So
    // 70 readings allow at most 70 / 7 + 1 = 11 progress events.
    EXPECT_LE(static_cast<std::int64_t>(events.size() - 2), readings / 7 + 1);
}

TEST(PackProgress, EmitsOnlyAfterMoreThan250Milliseconds) {
    PackApp app("progress", [](const fs::path&) {});
    // The progress function reads this variable through the clock lambda, so the loop below moves
    // time on by changing it. Its first value also serves as the time of the last event.
    std::chrono::steady_clock::time_point now{};
    auto progress = pack_progress(
        app.handle(), "it", [&] { return now; }, now);
    const int steps_ms[] = {100, 150, 1, 250, 251, 0, 300};
    std::uint64_t done = 0;
    for (int ms : steps_ms) {
        now += std::chrono::milliseconds(ms);
        // `done` grows by one a call, so each emitted number tells which call got through.
        progress(++done, 10);
    }
    // 100+150 = 250 is not more than 250; +1 passes (done 3); 250 since then does not; 251 more
    // passes (done 5); 0 and 300 later: 300 passes (done 7).
    std::vector<std::uint64_t> emitted;
    for (const Json& e : pack_events(app.events())) emitted.push_back(e["done"]);
    EXPECT_EQ(emitted, (std::vector<std::uint64_t>{3, 5, 7}));
}

TEST_F(LanguagePacks, ACorruptArchiveFailsIsDeletedAndIsFetchedAgainNextTime) {
    // 5000 letters with a matching digest: the download verifies, and the failure comes from the
    // unpacking.
    serve("pt", "voices-pt-1.zip", std::string(5000, 'x'));
    install_language_pack(app_.handle(), "pt", env_);
    auto end = wait_for_end(app_.events());
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["state"], "failed");
    // A failed install reports 0 bytes done although the whole archive had arrived.
    EXPECT_EQ((*end)["done"], 0);
    EXPECT_FALSE(fs::exists(app_.languages() / "voices-pt-1.zip"));
    EXPECT_FALSE(fs::exists(app_.languages() / "voices-pt-1"));
    EXPECT_EQ(requests(), 1u);

    const std::size_t before = app_.events().count();
    install_language_pack(app_.handle(), "pt", env_);
    // Two more events are the start and the end of the second install.
    ASSERT_TRUE(app_.events().wait_for(before + 2, 30s));
    // The second request shows that the bad archive was not used again and that a failed install
    // does not block the next one.
    EXPECT_EQ(requests(), 2u);
}

TEST_F(LanguagePacks, AnEncryptedEntryFailsTheInstall) {
    const fs::path& dir = scratch_;
    ASSERT_TRUE(write_file(dir / "a.mp3", "secret clip"));
    // The zip tool adds to an archive that is already there, so an old one has to go first.
    fs::remove(dir / "e.zip");
    // -P encrypts with the given password and -j drops the folder, so the entry is a plain
    // "a.mp3". Apart from the encryption it would be unpacked.
    auto rc = platform::run_program({"/usr/bin/zip", "-q", "-j", "-P", "pw",
                                     (dir / "e.zip").string(), (dir / "a.mp3").string()});
    ASSERT_TRUE(rc && *rc == 0);
    auto bytes = read_file(dir / "e.zip");
    ASSERT_TRUE(bytes);
    serve("ru", "voices-ru-1.zip", *bytes);

    install_language_pack(app_.handle(), "ru", env_);
    auto end = wait_for_end(app_.events());
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["state"], "failed");
    EXPECT_FALSE(fs::exists(app_.languages() / "voices-ru-1"));
    EXPECT_FALSE(fs::exists(app_.languages() / "voices-ru-1.zip"));
}

// The first install fails on a server that cuts its answers and leaves a part file. The second
// uses the same name and digest at a working address, so the part still fits and the missing bytes
// complete it.
TEST_F(LanguagePacks, ACutDownloadResumesFromItsPartFile) {
    const std::string clip = random_bytes(200'000, 5);
    serve_zip("it", {{"a.mp3", clip}}, "cutalways");
    install_language_pack(app_.handle(), "it", env_);
    auto end = wait_for_end(app_.events());
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["state"], "failed");
    std::error_code ec;
    // This length is where the second request must begin: a part of 70,000 bytes has to give the
    // range "bytes=70000-".
    const auto part = fs::file_size(app_.languages() / "voices-it-1.zip.part", ec);
    ASSERT_FALSE(ec);
    ASSERT_GT(part, 0u);

    // The next trigger asks for the rest only.
    rows_[0].file.url = server_->base() + token_ + "/ok/";
    env_.packs = rows_;
    const std::size_t before = app_.events().count();
    // Counts pack events alone, as wait_for_end does. With it the "failed" event of the first
    // install is not taken for the end of the second.
    const std::size_t earlier = pack_events(app_.events()).size();
    install_language_pack(app_.handle(), "it", env_);
    // Waits for the end itself: how many progress events come first depends on the machine's speed.
    auto last = wait_for_end(app_.events(), earlier);
    ASSERT_TRUE(last);
    EXPECT_GE(app_.events().count(), before + 2);
    EXPECT_EQ((*last)["state"], "ready");
    auto log = server_->log(token_);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["range"], fmt::format("bytes={}-", part));
    // Equal bytes show that the old part and the new rest were joined at the right place.
    EXPECT_EQ(read_file(app_.languages() / "voices-it-1" / "a.mp3").value_or(""), clip);
}

TEST_F(LanguagePacks, TwoQuickTriggersMakeOneInstall) {
    // The slow mode keeps the first install busy while the second trigger comes.
    serve_zip("es", {{"a.mp3", random_bytes(300'000, 9)}}, "slow");
    install_language_pack(app_.handle(), "es", env_);
    install_language_pack(app_.handle(), "es", env_);
    auto end = wait_for_end(app_.events());
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["state"], "ready");
    // The pack is installed now: a third trigger starts nothing either.
    install_language_pack(app_.handle(), "es", env_);
    // Waiting for one event more than there are must time out; a new install would announce itself
    // within moments.
    EXPECT_FALSE(app_.events().wait_for(app_.events().count() + 1, 300ms));
    // An install opens with a "downloading" event at 0 bytes, so counting those counts the
    // installs.
    int starts = 0;
    for (const Json& e : pack_events(app_.events()))
        if (e["state"] == "downloading" && e["done"] == 0) ++starts;
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(requests(), 1u);
}

TEST_F(LanguagePacks, CodesWithoutAPackFetchNothing) {
    serve_zip("fr", {{"a.mp3", "A"}});
    // The table holds "fr" alone. "fra" and "FR" show that neither a longer code nor other
    // capitals match it.
    for (const char* code : {"en", "xx", "fra", "", "FR"}) {
        install_language_pack(app_.handle(), code, env_);
    }
    EXPECT_FALSE(app_.events().wait_for(1, 300ms));
    EXPECT_EQ(requests(), 0u);
    // Not even the folder for packs is made when there is nothing to install.
    EXPECT_FALSE(fs::exists(app_.languages()));
}

TEST_F(LanguagePacks, PresetsHoldingThePreviewsFetchNothing) {
    // A second app, since the fixture's own has no previews. Its presets are written with the
    // French ones included.
    PackApp with_french("presets_hold_fr",
                        [](const fs::path& dir) { write_english_presets(dir, "fr"); });
    serve_zip("fr", {{"a.mp3", "A"}});
    install_language_pack(with_french.handle(), "fr", env_);
    EXPECT_FALSE(with_french.events().wait_for(1, 300ms));
    EXPECT_EQ(requests(), 0u);
}

TEST_F(LanguagePacks, UnpackFailuresAreSaveErrors) {
    // The download works; the archive is no ZIP at all.
    serve("ja", "voices-ja-1.zip", "not a zip");
    // Called directly, without the install thread, because the events carry only language, state
    // and byte counts, not the error itself.
    auto result = download_and_unpack_pack(app_.languages(), rows_[0].file, {}, env_.download);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::save_failed);
    // Just the start is compared; the cause in the parentheses comes from deeper down.
    EXPECT_TRUE(result.error().message().starts_with("Couldn't save the voice model ("))
        << result.error().message();
    EXPECT_FALSE(fs::exists(app_.languages() / "voices-ja-1.zip"));
    // The work folder stays until the next install.
    EXPECT_TRUE(fs::is_directory(app_.languages() / "voices-ja-1.unpacking"));
}

// A full disk while a pack is unpacked keeps its cause and kind under the save error: the disk
// is told full, not "write …: No space left on device" as one flat text.
TEST_F(LanguagePacks, AFullDiskWhileUnpackingIsTheDiskFull) {
    // The optional holds the reason why private mounts failed, so a value means skipping, not
    // success.
    if (kPrivateMounts)
        GTEST_SKIP() << "no mount namespace of the test's own (" << *kPrivateMounts << ")";
    const fs::path disk = scratch_ / "small";
    if (auto why = mount_small_disk(disk, 64 * 1024))
        GTEST_SKIP() << "no small disk could be mounted (" << *why << ")";
    // Local to the test, so it is gone before TearDown removes scratch_, which holds the mount
    // point.
    SmallDiskUnmount unmount{disk};
    // 256 KiB of clip cannot fit on a disk of 64 KiB. The archive itself lies outside the small
    // disk, so the unpacking is what runs out of room.
    make_zip(scratch_ / "full.zip", {{"a.mp3", random_bytes(256 * 1024, 3)}});
    auto unpacked = unpack_mp3_entries(scratch_ / "full.zip", disk);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().kind(), ErrorKind::disk_full) << unpacked.error().chain();
    EXPECT_EQ(unpacked.error().message(), "write " + (disk / "a.mp3").string());

    // The save error wraps the cause and must take over its kind; the kind is what adds the
    // sentence about the full disk below.
    const Error saved = model_save_error(unpacked.error());
    EXPECT_EQ(saved.kind(), ErrorKind::disk_full);
    EXPECT_EQ(saved.message(),
              "Couldn't save the voice model (write " + (disk / "a.mp3").string() + ").");
    EXPECT_EQ(i18n::plain_chain(saved, i18n::translator()),
              "Couldn't save the voice model (write " + (disk / "a.mp3").string() +
                  "). The disk is full.");
}

TEST_F(LanguagePacks, AnArchiveThatIsNoRegularFileIsRefusedAtOnce) {
    testing_support::OddFiles odd(app_.root() / "odd", "voices-fr-1.zip");
    for (const auto& file : odd.files) {
        const fs::path work = app_.root() / "work" / file.kind;
        fs::create_directories(work);
        auto unpacked = unpack_mp3_entries(file.path, work);
        ASSERT_FALSE(unpacked) << file.kind;
        // A folder is reported with the system's own error, the other kinds with the unpacker's
        // message.
        EXPECT_EQ(unpacked.error().chain(),
                  fmt::format("open {}: {}", file.path.string(),
                              file.kind == "folder" ? "Is a directory (os error 21)"
                                                    : "not a regular file"));
    }
    EXPECT_FALSE(odd.freed);
}

TEST_F(LanguagePacks, WhatEntriesUnpackIntoIsBounded) {
    // Runs of zeros deflate a thousandfold: a few KiB of archive that would unpack to MiBs.
    const std::string mib(1 << 20, '\0');
    // In `limits` the first number bounds a single entry and the second the sum of them.
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;
        UnpackLimits limits;
        std::string error;  // empty: unpacks
    } cases[] = {
        {"entry at its cap", {{"a.mp3", mib}}, {1 << 20, 4 << 20}, ""},
        {"entry past its cap",
         {{"a.mp3", mib + "x"}},
         {1 << 20, 4 << 20},
         "entry 0 unpacks to more than 1048576 bytes"},
        {"three MiB in one entry",
         {{"a.mp3", mib + mib + mib}},
         {1 << 20, 4 << 20},
         "entry 0 unpacks to more than 1048576 bytes"},
        {"entries past the total",
         {{"a.mp3", mib}, {"b.mp3", mib}, {"c.mp3", "x"}},
         {1 << 20, 2 << 20},
         "the pack unpacks to more than 2097152 bytes"},
        {"entries at the total",
         {{"a.mp3", mib}, {"b.mp3", mib}, {"c.mp3", ""}},
         {1 << 20, 2 << 20},
         ""},
    };
    // In the case past the total, a.mp3 and b.mp3 fill the 2 MiB exactly and the single byte of
    // c.mp3 goes over. With an empty c.mp3 the sum stays at the limit, which is allowed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = scratch_ / "bound";
        fs::remove_all(dir);
        fs::create_directories(dir / "work");
        make_zip(dir / "p.zip", c.entries);
        // Less than 64 KiB of archive, though the entries hold one to three MiB: the archive's
        // size says little about what comes out.
        ASSERT_LT(fs::file_size(dir / "p.zip"), 64u << 10);
        auto unpacked = unpack_mp3_entries(dir / "p.zip", dir / "work", c.limits);
        std::uint64_t on_disk = 0;
        for (const auto& f : fs::directory_iterator(dir / "work")) on_disk += f.file_size();
        if (c.error.empty()) {
            // The message after << is evaluated only when the check fails, so error() is not
            // called on a success.
            EXPECT_TRUE(unpacked) << unpacked.error().chain();
        } else {
            ASSERT_FALSE(unpacked);
            EXPECT_EQ(unpacked.error().chain(), c.error);
        }
        // Holds for the failing cases as well: what was written before the refusal may stay, but
        // never more than the total.
        EXPECT_LE(on_disk, c.limits.total_bytes);
        fs::remove_all(dir);
    }
}

TEST_F(LanguagePacks, ARowWithoutDigestNeverVerifies) {
    serve_zip("fr", {{"a.mp3", "A"}});
    rows_[0].file.digest = "";
    auto result = download_and_unpack_pack(app_.languages(), rows_[0].file, {}, env_.download);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::download_damaged);
    // An archive that does not verify is not unpacked.
    EXPECT_FALSE(fs::exists(app_.languages() / "voices-fr-1"));
}

// The build's own packs, served as the download host would: the table matches them, and the
// default install path (QUENLO_MODEL_URL replacing the base address) unpacks the clips.
TEST_F(LanguagePacks, TheBuildsPacksInstallThroughTheModelUrl) {
    // Reads the packs the build made, so those must exist before the test runs.
    const fs::path built = QUENLO_BUILD_PACKS;
    for (const LanguagePack& pack : LANGUAGE_PACKS) {
        auto bytes = read_file(built / pack.file.name);
        ASSERT_TRUE(bytes) << pack.file.name;
        EXPECT_EQ(bytes->size(), pack.file.size) << pack.lang;
        EXPECT_EQ(sha256_hex(*bytes), pack.file.digest) << pack.lang;
        ASSERT_TRUE(write_file(*served_ / pack.file.name, *bytes));
    }
    ::setenv("QUENLO_MODEL_URL", (server_->base() + token_ + "/ok/").c_str(), 1);
    // A fresh environment keeps the default pack table; just the download hooks are taken over
    // from the fixture.
    PackInstallEnv env;
    env.download = env_.download;
    install_language_pack(app_.handle(), "fr", env);
    // The variable stays set until the end has come, because the install goes on while the test
    // waits.
    auto end = wait_for_end(app_.events());
    ::unsetenv("QUENLO_MODEL_URL");
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["state"], "ready");
    std::set<std::string> expected;
    // The expected names come from the presets folder, where a French clip ends in ".fr.mp3", so
    // the list needs no care when clips are added.
    for (const auto& e : fs::directory_iterator(fs::path(QUENLO_PRESETS_DIR) / "voices")) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(".fr.mp3")) expected.insert(name);
    }
    // Without this, an empty presets folder would match an empty pack and prove nothing.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(folder_names(app_.languages() / "voices-fr-1"), expected);
}

}  // namespace
}  // namespace quenlo
