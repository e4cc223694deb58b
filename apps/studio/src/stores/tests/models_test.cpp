/*
 * Runs the model downloader against a local server whose behaviour is picked by a word in each
 * address, and checks the files, errors, waits and requests that result. The fixture builds the
 * served files and the server once per suite, then gives each test its own token, used both as its
 * target folder and as the key to its part of the server's request log. The environment passed to
 * the downloader records waits instead of sleeping, so retry schedules are compared as lists of
 * seconds. Further tests cover the runner that downloads in the background, the table of model
 * files and the choice of the model folder.
 */
#include "apps/studio/src/stores/models.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "apps/studio/src/testing/model_server.h"
#include "platform/system/files.h"
#include "base/json.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using DownloadResult = Status;

// Gives the digest as hex text, the form in which a ModelFile carries it. The buffer has one char
// beyond two per byte because sodium_bin2hex also writes a closing NUL.
std::string sha256_hex(const std::string& bytes) {
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, out, sizeof out);
    return hex;
}

// The fixed seed gives the same bytes on every run, so a failure can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

// The static members are shared by the whole suite and stay unchanged after the suite's set-up;
// the others are new for each test. A test that calls run() more than once keeps adding to waits_
// and progress_ unless it clears them itself.
class Downloads : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The process id keeps two test runs on one machine out of each other's folders.
        root_ = new fs::path(fs::temp_directory_path() /
                             ("quenlo-models-test-" + std::to_string(getpid())));
        fs::create_directories(*root_ / "served");
        for (int i = 0; i < 2; ++i) {
            // The sizes and seeds differ (300,000 bytes from seed 7, 70,001 from seed 8), so
            // mixing up the two files would show in both length and content.
            std::string bytes = random_bytes(i == 0 ? 300'000 : 70'001, 7 + i);
            std::string name = i == 0 ? "first.bin" : "second.bin";
            ASSERT_TRUE(write_file(*root_ / "served" / name, bytes));
            // The address stays empty here: served() fills it in per test, and the test for a
            // missing address relies on the gap.
            files_[i] = {name, sha256_hex(bytes), "", bytes.size()};
            contents_[i] = bytes;
        }
        server_ = new ModelServer(*root_ / "served");
        ASSERT_NE(server_->port(), 0);
    }
    static void TearDownTestSuite() {
        // The server goes before the folder it serves from. The removal takes an error code, so a
        // failed clean-up doesn't throw.
        delete server_;
        std::error_code ec;
        fs::remove_all(*root_, ec);
        delete root_;
    }

    void SetUp() override {
        ::unsetenv("QUENLO_MODEL_URL");
        // The test's name becomes a path segment and a folder name, so anything but letters and
        // digits turns into a dash.
        token_ = testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : token_) {
            // The cast matters: isalnum is undefined for a negative char.
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
        }
        folder_ = *root_ / "into" / token_;
        env_ = DownloadEnv::system();
        // Notes the length of the wait and returns at once, so a full schedule of 4, 8, 16 and 32
        // seconds costs no real minute.
        env_.sleep = [this](seconds s, const std::stop_token&) {
            waits_.push_back(static_cast<int>(s.count()));
        };
        // No figure for the free space means the space check lets the download go on; tests about
        // space put their own function here.
        env_.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    }

    // Copies the shared entry and points it at this test's token and the given mode. The address
    // ends in a slash because it is a base to which the file's name is added.
    ModelFile served(int i, const std::string& mode) const {
        ModelFile f = files_[i];
        f.url = server_->base() + token_ + "/" + mode + "/";
        return f;
    }

    Status run(std::vector<ModelFile> files) {
        return download_models(
            folder_, files,
            [this](std::uint64_t done, std::uint64_t total) {
                progress_.emplace_back(done, total);
            },
            env_);
    }

    // Lists the Range header of each request logged under this test's token, with nullopt for a
    // request that had none. The list's length therefore also tells how many requests were made.
    std::vector<std::optional<std::string>> ranges() const {
        std::vector<std::optional<std::string>> out;
        for (const auto& r : server_->log(token_)) {
            out.push_back(r["range"].is_null() ? std::nullopt
                                               : std::optional(r["range"].get<std::string>()));
        }
        return out;
    }

    // Checks that the final file holds the served bytes and that its part file is gone. An ASSERT
    // in here leaves only this helper, not the test that called it.
    void expect_in_place(int i) const {
        auto bytes = read_file(folder_ / files_[i].name);
        ASSERT_TRUE(bytes);
        // Comparing inside EXPECT_TRUE keeps up to 300,000 binary bytes out of a failure message.
        EXPECT_TRUE(*bytes == contents_[i]) << files_[i].name << " differs";
        EXPECT_FALSE(fs::exists(folder_ / (files_[i].name + ".part")));
    }
    // Plants a part file as an earlier, unfinished call would have left it.
    void write_part(int i, const std::string& bytes) const {
        fs::create_directories(folder_);
        ASSERT_TRUE(write_file(folder_ / (files_[i].name + ".part"), bytes));
    }
    fs::path part(int i) const { return folder_ / (files_[i].name + ".part"); }
    // Waits (up to 20 s) until the part file has some bytes: a transfer is under way.
    bool part_grows(int i) const {
        for (int n = 0; n < 400; ++n) {
            std::error_code ec;
            // On failure file_size returns the largest possible value, which passes the first
            // test, so the error code has to be checked too.
            if (fs::file_size(part(i), ec) > 0 && !ec) return true;
            std::this_thread::sleep_for(milliseconds(50));
        }
        return false;
    }
    // Resuming appends to the part file, so its bytes must match the start of the served file
    // exactly. An empty part fails as well, since it would prove nothing.
    void expect_part_is_a_prefix(int i) const {
        auto bytes = read_file(part(i));
        ASSERT_TRUE(bytes) << files_[i].name;
        EXPECT_FALSE(bytes->empty());
        EXPECT_TRUE(contents_[i].starts_with(*bytes)) << files_[i].name;
    }
    fs::path final_path(int i) const { return folder_ / files_[i].name; }

    static inline fs::path* root_ = nullptr;
    static inline ModelServer* server_ = nullptr;
    static inline ModelFile files_[2];
    static inline std::string contents_[2];

    std::string token_;
    fs::path folder_;
    DownloadEnv env_;
    std::vector<int> waits_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
};

TEST_F(Downloads, FetchesEveryFileWithProgressOverTheWholeCall) {
    auto r = run({served(0, "ok"), served(1, "ok")});
    ASSERT_TRUE(r) << r.error().message();
    expect_in_place(0);
    expect_in_place(1);
    EXPECT_TRUE(waits_.empty());
    // Progress covers the call, not one file: the total is 300,000 + 70,001 = 370,001 from the
    // first report on.
    const std::uint64_t total = files_[0].size + files_[1].size;
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.back(), std::pair(total, total));
    for (std::size_t i = 1; i < progress_.size(); ++i) {
        EXPECT_LE(progress_[i - 1].first, progress_[i].first);
        EXPECT_EQ(progress_[i].second, total);
    }
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

TEST_F(Downloads, CutConnectionResumesFromThePartFile) {
    auto r = run({served(0, "cut")});
    ASSERT_TRUE(r) << r.error().message();
    expect_in_place(0);
    // One entry means one retry, after the first step of the wait schedule.
    EXPECT_EQ(waits_, std::vector<int>{4});
    auto seen = ranges();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::nullopt);
    // The server cuts halfway, so the second request asks for "bytes=150000-": what arrived before
    // the cut is kept.
    EXPECT_EQ(seen[1], "bytes=" + std::to_string(files_[0].size / 2) + "-");
}

TEST_F(Downloads, PartFileOfAnEarlierCallIsResumed) {
    write_part(0, contents_[0].substr(0, 1000));
    auto r = run({served(0, "ok")});
    ASSERT_TRUE(r) << r.error().message();
    expect_in_place(0);
    // The very first request already carries the range, and with no failure there is no wait.
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{"bytes=1000-"}));
    EXPECT_TRUE(waits_.empty());
}

TEST_F(Downloads, ServerIgnoringRangeStartsTheFileAgain) {
    // A part whose bytes are wrong shows that the answer replaced it rather than being appended.
    write_part(0, std::string(5000, 'x'));
    auto r = run({served(0, "norange")});
    ASSERT_TRUE(r) << r.error().message();
    expect_in_place(0);
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{"bytes=5000-"}));
}

// A part file of full length only needs its digest checked before it gets its final name. Progress
// must still end at the total, though nothing was transferred.
TEST_F(Downloads, CompletePartFileIsPlacedWithoutARequest) {
    write_part(0, contents_[0]);
    auto r = run({served(0, "ok")});
    ASSERT_TRUE(r) << r.error().message();
    expect_in_place(0);
    EXPECT_TRUE(ranges().empty());
    EXPECT_EQ(progress_.back(), std::pair(files_[0].size, files_[0].size));
}

// With 300,001 bytes the part is longer than the file and can't be the start of it, so the request
// that follows has no range.
TEST_F(Downloads, OverlongPartFileIsDeletedAndFetchedWhole) {
    write_part(0, contents_[0] + "!");
    auto r = run({served(0, "ok")});
    ASSERT_TRUE(r) << r.error().message();
    expect_in_place(0);
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST_F(Downloads, DamagedFileIsFetchedOnceMore) {
    auto r = run({served(0, "corruptonce")});
    ASSERT_TRUE(r) << r.error().message();
    expect_in_place(0);
    EXPECT_EQ(waits_, std::vector<int>{4});
}

// The length is right, so the digest is checked before any request. The mismatch costs one wait,
// and the single request logged is for the whole file because the damaged part was dropped.
TEST_F(Downloads, CompletePartFileWithAWrongDigestIsFetchedAgain) {
    std::string wrong = contents_[0];
    // Flipping one bit leaves the length as it was, so only the digest can reveal the damage.
    wrong[10] ^= 1;
    write_part(0, wrong);
    auto r = run({served(0, "ok")});
    ASSERT_TRUE(r) << r.error().message();
    expect_in_place(0);
    EXPECT_EQ(waits_, std::vector<int>{4});
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST_F(Downloads, DamagedTwiceFailsAndLeavesNothingUnderAnyName) {
    for (const char* mode : {"corrupt", "extra"}) {
        // Both modes run in one test, so the waits of the first would otherwise be counted with
        // the second.
        waits_.clear();
        auto r = run({served(0, mode)});
        ASSERT_FALSE(r) << mode;
        EXPECT_EQ(r.error().kind(), ErrorKind::download_damaged) << mode;
        EXPECT_EQ(r.error().message(), "The downloaded voice model was damaged.");
        EXPECT_EQ(waits_, std::vector<int>{4}) << mode;
        EXPECT_FALSE(fs::exists(final_path(0))) << mode;
        EXPECT_FALSE(fs::exists(part(0))) << mode;
    }
}

// Here the cut connection takes the 4-second wait. The damage found afterwards adds no second
// wait, unlike damage on a first attempt, which earns one more fetch.
TEST_F(Downloads, DamagedAfterATransferRetryFailsAtOnce) {
    auto r = run({served(0, "cutcorrupt")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::download_damaged);
    EXPECT_EQ(waits_, std::vector<int>{4});
}

TEST_F(Downloads, TransferFailuresAreRetriedFourTimes) {
    struct Case {
        std::string base;
        std::string detail_start;
    };
    // The last mode is the one that leaves a part file behind, so no other case starts from its
    // bytes. Port 1 on the loopback address stands for a server that refuses the connection.
    const std::vector<Case> cases = {
        {served(0, "status-404").url, "server answered 404"},
        {served(0, "status-503").url, "server answered 503"},
        {served(0, "loop").url, "Too Many Redirects"},
        {"http://127.0.0.1:1/", "Connection Failed"},
        {served(0, "cutalways").url, "connection dropped: "},
    };
    for (const auto& c : cases) {
        waits_.clear();
        ModelFile f = files_[0];
        f.url = c.base;
        auto r = run({f});
        ASSERT_FALSE(r) << c.base;
        EXPECT_EQ(r.error().kind(), ErrorKind::download_failed) << c.base;
        EXPECT_TRUE(
            r.error().message().starts_with("Couldn't download the voice model (" + c.detail_start))
            << c.base << ": " << r.error().message();
        // Four waits mean five attempts, the wait doubling each time, whatever kind of transfer
        // failure it was.
        EXPECT_EQ(waits_, (std::vector<int>{4, 8, 16, 32})) << c.base;
        EXPECT_FALSE(fs::exists(final_path(0))) << c.base;
    }
    EXPECT_EQ(model_download_error("server answered 404").message(),
              "Couldn't download the voice model (server answered 404).");
}

TEST_F(Downloads, InterruptedDownloadKeepsOnlyThePartFile) {
    auto r = run({served(0, "cutalways")});
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(final_path(0)));
    ASSERT_TRUE(fs::exists(part(0)));
    auto bytes = read_file(part(0));
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(contents_[0].starts_with(*bytes));  // every resumed piece landed in its place
}

TEST_F(Downloads, SlowServerWithinTheTimeOuts) {
    auto r = run({served(0, "slow")});
    ASSERT_TRUE(r) << r.error().message();
    expect_in_place(0);
    EXPECT_TRUE(waits_.empty());
}

TEST_F(Downloads, StalledTransferTimesOutAndResumes) {
    // A one-second limit makes the stall count as a failure quickly; the retry then gets the file
    // in a second request.
    env_.read_timeout = seconds(1);
    auto r = run({served(0, "stallonce")});
    ASSERT_TRUE(r) << r.error().message();
    expect_in_place(0);
    EXPECT_EQ(waits_, std::vector<int>{4});
    EXPECT_EQ(ranges().size(), 2u);
}

TEST_F(Downloads, TricklingServerIsDroppedByTheSpeedFloor) {
    // 10 bytes a second keeps clear of the read time-out, never of the floor.
    env_.min_speed = 1000;
    // The floor and the window both come back in the expected message, as 1000 bytes/sec and 0.5
    // seconds, so changing either means changing that text.
    env_.speed_window = milliseconds(500);
    auto r = run({served(0, "trickle")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::download_failed);
    EXPECT_EQ(r.error().message(),
              "Couldn't download the voice model (connection dropped: Operation too slow. Less "
              "than 1000 bytes/sec transferred the last 0.5 seconds).");
    EXPECT_EQ(waits_, (std::vector<int>{4, 8, 16, 32}));
    // The first attempt and its four retries.
    EXPECT_EQ(ranges().size(), 5u);
    expect_part_is_a_prefix(0);  // each attempt resumed where the one before stopped
}

TEST_F(Downloads, ProgressNeverPassesTheTotal) {
    struct Case {
        std::string mode;
        std::size_t part_bytes;  // of a part file left by an earlier call
        bool ok;
    };
    const std::vector<Case> cases = {
        {"extra", 0, false},        // announces and sends 100 bytes more
        {"overflow", 0, false},     // announces nothing and sends 300,000 bytes more
        {"badresume", 1000, true},  // 206 to a range, yet the whole file: damaged, then fetched
        {"norange", 1000, true},    // 200 to a range: progress may go back, never past the end
    };
    for (const auto& c : cases) {
        progress_.clear();
        // Clears what the case before left, so that each starts with exactly the part file it
        // names, or none.
        fs::remove_all(folder_);
        if (c.part_bytes > 0) write_part(0, contents_[0].substr(0, c.part_bytes));
        auto r = run({served(0, c.mode)});
        EXPECT_EQ(r.has_value(), c.ok) << c.mode;
        ASSERT_FALSE(progress_.empty()) << c.mode;
        for (const auto& [done, total] : progress_) {
            EXPECT_EQ(total, files_[0].size) << c.mode;
            // In the "extra" case 300,100 bytes are sent for a file of 300,000, yet the reported
            // count must stop at 300,000.
            EXPECT_LE(done, total) << c.mode;
        }
        if (c.ok) expect_in_place(0);
    }
}

TEST_F(Downloads, CancelStopsARunningTransferAndKeepsThePart) {
    // Should the cancel fail, the floor still ends the call within about half a minute.
    env_.min_speed = 1000;
    env_.speed_window = seconds(5);
    std::stop_source stop;
    env_.cancel = stop.get_token();
    // The call blocks until the transfer ends, so it runs on another thread while this one cancels
    // it.
    auto call = std::async(std::launch::async, [&] {
        return download_models(folder_, std::vector{served(0, "trickle")}, {}, env_);
    });
    // If this fails, the test returns, but the future's destructor still waits for the call; the
    // speed floor is what bounds that wait.
    ASSERT_TRUE(part_grows(0));
    stop.request_stop();
    ASSERT_EQ(call.wait_for(seconds(60)), std::future_status::ready);
    auto r = call.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
    EXPECT_EQ(r.error().message(), "Couldn't download the voice model (cancelled).");
    EXPECT_TRUE(waits_.empty());  // a cancel is never retried
    EXPECT_EQ(ranges().size(), 1u);
    EXPECT_FALSE(fs::exists(final_path(0)));
    expect_part_is_a_prefix(0);

    // The next call resumes from that part file.
    env_.cancel = {};
    // Read before the next run, which turns the part file into the final one.
    const auto kept = fs::file_size(part(0));
    r = run({served(0, "ok")});
    ASSERT_TRUE(r) << r.error().message();
    expect_in_place(0);
    EXPECT_EQ(ranges().back(), "bytes=" + std::to_string(kept) + "-");
}

TEST_F(Downloads, CancelEndsTheWaitBetweenAttemptsAndPreventsAnyRequest) {
    std::stop_source stop;
    env_.cancel = stop.get_token();
    // Requesting the stop from within the wait places the cancel exactly between two attempts,
    // with no timing involved.
    env_.sleep = [&](seconds s, const std::stop_token&) {
        waits_.push_back(static_cast<int>(s.count()));
        stop.request_stop();
    };
    auto r = run({served(0, "cutalways")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
    EXPECT_EQ(waits_, std::vector<int>{4});
    EXPECT_EQ(ranges().size(), 1u);
    EXPECT_TRUE(fs::exists(part(0)));

    // Cancelled before it starts: nothing is asked of the server.
    r = run({served(1, "ok")});
    // The token is still stopped from the run above, and the request count stays at 1.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
    EXPECT_EQ(ranges().size(), 1u);

    // The program's own wait ends as soon as the cancel comes.
    std::stop_source other;
    // The real wait is tested here: 600 seconds asked, 30 allowed. The stop may come before or
    // after the wait begins, and both must end it.
    auto waiting = std::async(
        std::launch::async, [&] { DownloadEnv::system().sleep(seconds(600), other.get_token()); });
    other.request_stop();
    EXPECT_EQ(waiting.wait_for(seconds(30)), std::future_status::ready);
}

TEST_F(Downloads, RunnerRetryCancelsTheRunInFlightThenResumes) {
    env_.min_speed = 1000;
    env_.speed_window = seconds(5);
    // Declared before the runner, so they are destroyed after it: its destructor ends a running
    // download, whose callback still writes to them.
    std::promise<DownloadResult> first, second;
    DownloadRunner runner;
    runner.start(
        folder_, {served(0, "trickle")}, {}, [&](const DownloadResult& r) { first.set_value(r); },
        env_);
    ASSERT_TRUE(part_grows(0));
    runner.start(
        folder_, {served(0, "ok")}, {}, [&](const DownloadResult& r) { second.set_value(r); },
        env_);
    // The first run had ended before the retry began.
    auto cancelled = first.get_future();
    // A wait of zero seconds passes only if the callback had already run, which shows that the
    // second start waited for the first run to end.
    ASSERT_EQ(cancelled.wait_for(seconds(0)), std::future_status::ready);
    auto r = cancelled.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);

    auto retried = second.get_future();
    ASSERT_EQ(retried.wait_for(seconds(60)), std::future_status::ready);
    r = retried.get();
    ASSERT_TRUE(r) << r.error().message();
    expect_in_place(0);
    auto seen = ranges();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::nullopt);
    EXPECT_TRUE(seen[1].has_value());  // resumed from the cancelled run's part file
}

TEST_F(Downloads, RunnerCancelsAndWaitsWhenDestroyed) {
    env_.min_speed = 1000;
    env_.speed_window = seconds(5);
    std::promise<DownloadResult> ended;
    auto result = ended.get_future();
    {
        // The inner block destroys the runner in mid-transfer. The zero wait after it shows that
        // the destructor returned only once the callback had been called.
        DownloadRunner runner;
        runner.start(
            folder_, {served(1, "trickle")}, {},
            [&](const DownloadResult& r) { ended.set_value(r); }, env_);
        ASSERT_TRUE(part_grows(1));
    }
    ASSERT_EQ(result.wait_for(seconds(0)), std::future_status::ready);
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
    expect_part_is_a_prefix(1);
}

TEST_F(Downloads, RedirectIsFollowed) {
    auto r = run({served(1, "redirect")});
    ASSERT_TRUE(r) << r.error().message();
    expect_in_place(1);
}

TEST_F(Downloads, FileAlreadyInPlaceCountsAsPresentYetIsFetchedAgain) {
    fs::create_directories(folder_);
    ASSERT_TRUE(write_file(final_path(1), "old"));
    // Exactly the reserve is free: enough only because the existing file counts whole.
    env_.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(209'715'200); };
    auto r = run({served(1, "ok")});
    ASSERT_TRUE(r) << r.error().message();
    expect_in_place(1);
}

TEST_F(Downloads, NotEnoughSpaceFailsBeforeAnyTransfer) {
    std::vector<ModelFile> engine(MODEL_FILES.begin(), MODEL_FILES.end());
    // Fixed sizes keep the expected figures independent of the table's own. They add up to
    // 1,698,695,541 bytes, and the reserve of 209,715,200 brings the need to 1,908,410,741, shown
    // as 1.9 GB.
    engine[0].size = 992'615'488;
    engine[1].size = 647'263'104;
    engine[2].size = 58'816'949;
    for (auto& f : engine) f.url = served(0, "ok").url;
    env_.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1'000'000'000); };
    auto r = run(engine);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::no_space);
    EXPECT_EQ(r.error().message(),
              "Not enough disk space: the voice model needs 1.9 GB free and there's 1.0 GB.");
    // The exact need is 1'908'410'741 bytes: one byte less free fails, that much gets past the
    // check (to a cancelled call here, so nothing is fetched).
    std::stop_source stop;
    stop.request_stop();
    env_.cancel = stop.get_token();
    for (const std::uint64_t free : {1'908'410'740u, 1'908'410'741u}) {
        env_.free_space = [free](const fs::path&) { return std::optional<std::uint64_t>(free); };
        r = run(engine);
        ASSERT_FALSE(r) << free;
        EXPECT_EQ(r.error().kind(),
                  free < 1'908'410'741u ? ErrorKind::no_space : ErrorKind::cancelled)
            << free << ": " << r.error().message();
    }
    env_.cancel = std::stop_token();
    EXPECT_TRUE(ranges().empty());

    // A part file already there counts toward what is present, capped at the file's size.
    write_part(0, contents_[0].substr(0, 1234));
    std::uint64_t asked = 0;
    env_.free_space = [&](const fs::path&) {
        // Proves that the failure came from asking for the free space.
        asked = 1;
        return std::optional<std::uint64_t>(0);
    };
    r = run({served(0, "ok")});
    ASSERT_FALSE(r);
    EXPECT_EQ(asked, 1u);
    EXPECT_EQ(r.error().kind(), ErrorKind::no_space);
    // The need is the rest of the file plus the margin kept free: exactly that much free passes.
    const std::uint64_t needed = files_[0].size - 1234 + 209'715'200;
    // The order matters: the smaller figure fails and leaves the part file alone, while the larger
    // lets the download finish and uses it up. Here the need is 298,766 + 209,715,200 =
    // 210,013,966 bytes.
    for (const std::uint64_t free : {needed - 1, needed}) {
        env_.free_space = [free](const fs::path&) { return std::optional<std::uint64_t>(free); };
        r = run({served(0, "ok")});
        EXPECT_EQ(!r && r.error().kind() == ErrorKind::no_space, free < needed)
            << free << ": " << (r ? std::string("ok") : r.error().message());
    }
}

TEST_F(Downloads, ModelUrlVariableReplacesEveryBaseAddress) {
    ModelFile a = files_[0], b = files_[1];
    // Neither address could work by itself, one refusing connections and the other empty, so
    // success shows that the variable replaced both.
    a.url = "http://127.0.0.1:1/nowhere/";
    b.url = "";
    ::setenv("QUENLO_MODEL_URL", served(0, "ok").url.c_str(), 1);
    auto r = run({a, b});
    ::unsetenv("QUENLO_MODEL_URL");
    // The variable is unset before this check because a failed ASSERT leaves the test at once.
    ASSERT_TRUE(r) << r.error().message();
    expect_in_place(0);
    expect_in_place(1);
}

TEST_F(Downloads, NoAddressFailsWithoutRetrying) {
    // The entry is used as the suite made it, without an address. The error is of the same kind as
    // a transfer failure, but trying again couldn't help, so there are no waits.
    auto r = run({files_[0]});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::download_failed);
    EXPECT_TRUE(r.error().message().starts_with("Couldn't download the voice model ("));
    EXPECT_TRUE(waits_.empty());
}

TEST_F(Downloads, FileSystemFailuresAreNotRetried) {
    // The folder cannot be made: a regular file stands where its parent should be.
    fs::create_directories(folder_);
    ASSERT_TRUE(write_file(folder_ / "blocker", ""));
    auto r =
        download_models(folder_ / "blocker" / "models", std::vector{served(0, "ok")}, {}, env_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::save_failed);
    EXPECT_TRUE(r.error().message().starts_with("Couldn't save the voice model (Not a directory"))
        << r.error().message();

    // The part file cannot be written: a folder has its name.
    fs::create_directories(part(0));
    r = run({served(0, "ok")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::save_failed);
    // Covers both failures, as the list isn't cleared between them.
    EXPECT_TRUE(waits_.empty());
    EXPECT_FALSE(fs::exists(final_path(0)));
}

TEST(ModelFiles, PresenceTestsCompareTheLengthOnly) {
    const fs::path dir =
        fs::temp_directory_path() / ("quenlo-model-ok-" + std::to_string(getpid()));
    fs::create_directories(dir / "folder.bin");
    ASSERT_TRUE(write_file(dir / "exact.bin", "12345"));
    ASSERT_TRUE(write_file(dir / "short.bin", "1234"));
    struct Case {
        std::string name;
        bool ok;
    };
    // The entry asks for 5 bytes: "12345" passes, "1234" is one short, and a folder doesn't count
    // as a file whatever size it reports.
    for (const auto& c : std::vector<Case>{{"exact.bin", true},
                                           {"short.bin", false},
                                           {"absent.bin", false},
                                           {"folder.bin", false}}) {
        ModelFile f{c.name, std::string(64, '0'), "", 5};
        EXPECT_EQ(model_file_ok(dir, f), c.ok) << c.name;
        EXPECT_EQ(model_file_missing(dir, f), !c.ok) << c.name;
    }
    fs::remove_all(dir);
}

TEST(ModelFiles, TableHoldsTheBuildsFiles) {
    const char* names[] = {"qwen-talker-0.6b-base-Q8_0.gguf", "qwen-tokenizer-12hz-F32.gguf",
                           "audioseal-16bit-generator.onnx"};
    for (std::size_t i = 0; i < MODEL_FILES.size(); ++i) {
        // Positions matter as well as names, since other code here picks entries by index, such as
        // the generator at 2.
        EXPECT_EQ(MODEL_FILES[i].name, names[i]);
        // 64 hex digits are the 32 bytes of a SHA-256 digest.
        EXPECT_EQ(MODEL_FILES[i].digest.size(), 64u);
        EXPECT_GT(MODEL_FILES[i].size, 0u);
        // File names are added straight to the base address, so one that is set must end in a
        // slash.
        EXPECT_TRUE(MODEL_FILES[i].url.empty() || MODEL_FILES[i].url.ends_with("/"));
    }
    EXPECT_EQ(DETECTOR_MODEL_FILE.name, "audioseal-16bit-detector.onnx");
    EXPECT_EQ(DETECTOR_MODEL_FILE.url, MODEL_FILES[2].url);
#ifdef QUENLO_BUILD_MODELS
    // The digests and sizes are those of the files the build generated.
    const fs::path built = QUENLO_BUILD_MODELS;
    std::vector<ModelFile> all(MODEL_FILES.begin(), MODEL_FILES.end());
    all.push_back(DETECTOR_MODEL_FILE);
    for (const auto& f : all) {
        // Reads each built file whole, so a table that no longer matches the build fails here
        // rather than at a user's download.
        auto bytes = read_file(built / f.name);
        ASSERT_TRUE(bytes) << f.name;
        EXPECT_EQ(bytes->size(), f.size) << f.name;
        EXPECT_EQ(sha256_hex(*bytes), f.digest) << f.name;
    }
#endif
}

TEST(ModelFolder, ChoosesByVariableThenProgramThenUser) {
    const fs::path base = fs::temp_directory_path() / ("quenlo-folder-" + std::to_string(getpid()));
    const fs::path program = base / "program", user = base / "user";
    ::unsetenv("QUENLO_MODELS");
    // Neither folder exists yet, so the user's folder is the fallback even before it is made.
    EXPECT_EQ(model_folder(program, user), user / "models");

    fs::create_directories(program / "models" / "gguf");
    // An empty file under the first table name is enough to choose the program's folder: the
    // choice goes by presence, not by size.
    ASSERT_TRUE(write_file(program / "models" / "gguf" / MODEL_FILES[0].name, ""));
    EXPECT_EQ(model_folder(program, user), program / "models" / "gguf");

    ::setenv("QUENLO_MODELS", (base / "not-yet").c_str(), 1);
    // The variable wins although the program's folder still qualifies, and the path it names need
    // not exist.
    EXPECT_EQ(model_folder(program, user), base / "not-yet");
    ::unsetenv("QUENLO_MODELS");
    fs::remove_all(base);
}

}  // namespace
}  // namespace quenlo
