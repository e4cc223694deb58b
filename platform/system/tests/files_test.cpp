/*
 * Exercises the file helpers on real folders: a test builds a folder, lets a helper write, copy,
 * read or sweep there, and compares names, bytes, mode bits and error texts with what is expected.
 * Checks of failed writes take a `listing` before and after, so a stray temporary file shows as
 * well as a changed one. Where ownership matters, the root process sets owners and modes first and
 * then makes the call itself or in a child through `run_unprivileged`, which reports by its exit
 * code alone. Parts that need files of another user are passed over when the tests do not run as
 * root.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/tests/temp_dir.h"
#include "platform/system/files.h"
#include "platform/system/private_files.h"
#include "platform/system/testing/listing.h"
#include "platform/system/testing/unprivileged.h"
#include "platform/system/tests/small_disk.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;

TEST(RecordIds, SameMillisecondNeverSharesAFolder) {
    auto dir = fresh_test_dir();
    using namespace std::chrono;
    // The clock stands still, so the ids can differ only because `create_record_dir` moves past
    // names already taken. It stands at millisecond 999 so that the first step must carry into the
    // next second: 1700000000-999, then 1700000001-000, then 1700000001-001.
    Clock fixed = [] { return system_clock::time_point{milliseconds(1700000000999)}; };
    std::set<std::string> ids;
    std::set<std::uint64_t> seconds;
    for (int i = 0; i < 3; ++i) {
        auto r = create_record_dir(dir, "h", fixed);
        ASSERT_TRUE(r) << r.error().chain();
        ids.insert(r->id);
        // The record's time is the one its id names, also past the second's last millisecond.
        EXPECT_EQ(make_record_id("h", r->time), r->id);
        seconds.insert(unix_seconds(r->time));
    }
    EXPECT_EQ(ids,
              (std::set<std::string>{"h1700000000-999", "h1700000001-000", "h1700000001-001"}));
    // Three records but two seconds: the first is at 1700000000.999, the other two at
    // 1700000001.000 and .001. A time left at the clock's value would give a single second here.
    EXPECT_EQ(seconds, (std::set<std::uint64_t>{1700000000, 1700000001}));
}

TEST(WriteAtomic, ReplacesThroughTmpAndReportsTheSystemError) {
    auto dir = fresh_test_dir();
    auto target = dir / "settings.json";
    ASSERT_TRUE(write_atomic(target, "old"));
    ASSERT_TRUE(write_atomic(target, "new"));
    EXPECT_EQ(*read_file(target), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.tmp"));

    // The folder `no` does not exist, and the write must report that rather than make the folder
    // on the way.
    auto missing = write_atomic(dir / "no" / "settings.json", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), "No such file or directory (os error 2)");
    EXPECT_FALSE(read_file(dir));
}

// The mode is set after the write, by a call the umask does not cut, so the file has exactly the
// bits asked for. A failed ASSERT here records the failure and leaves only this helper; the caller
// goes on.
void make_file(const fs::path& path, const std::string& bytes, fs::perms mode) {
    ASSERT_TRUE(write_file(path, bytes));
    fs::permissions(path, mode);
}

TEST(CopyFileReplacing, ReplacesWholeOrLeavesTheFolderAsItWas) {
    using P = fs::perms;
    // Each `setup` gets an empty folder of its own, and the source is `from` in every row. A row
    // with an `error` never reads `replaced` or `mode`, which is why those hold nullptr and
    // P::none. `replaced` differs from `to` only where `to` is a link and the bytes land in the
    // file it names.
    struct Case {
        const char* name;
        void (*setup)(const fs::path& dir);
        const char* to;
        const char* error;     // none: the copy is made
        const char* replaced;  // the file that then holds the source's bytes
        P mode;                // and its mode
    } cases[] = {
        {"a new target", [](const fs::path& d) { make_file(d / "from", "abc", P(0640)); }, "to",
         nullptr, "to", P(0640)},
        {"an existing target keeps its mode",
         [](const fs::path& d) {
             make_file(d / "from", "abc", P(0644));
             // The old text is longer than the 3 new bytes, so an overwrite that did not cut the
             // file would leave a tail. The modes differ as well (0644 and 0600), which shows
             // whose bits the result takes.
             make_file(d / "to", "a much longer old text", P(0600));
         },
         "to", nullptr, "to", P(0600)},
        {"an empty source",
         [](const fs::path& d) {
             make_file(d / "from", "", P(0644));
             make_file(d / "to", "old", P(0644));
         },
         "to", nullptr, "to", P(0644)},
        {"a source of several sendfile calls",
         [](const fs::path& d) { make_file(d / "from", std::string(3 << 20, 'x'), P(0600)); }, "to",
         nullptr, "to", P(0600)},
        {"a link to another file",
         [](const fs::path& d) {
             make_file(d / "from", "abc", P(0644));
             make_file(d / "named", "old", P(0600));
             // The link's target is relative and so is resolved from the link's own folder. The
             // copy must land in `named` and keep that file's 0600, with `to` still a link
             // afterwards.
             fs::create_symlink("named", d / "to");
         },
         "to", nullptr, "named", P(0600)},
        {"a missing source", [](const fs::path& d) { make_file(d / "to", "old", P(0644)); }, "to",
         "No such file or directory", nullptr, P::none},
        {"a folder as the source",
         [](const fs::path& d) {
             fs::create_directory(d / "from");
             make_file(d / "to", "old", P(0644));
         },
         "to", "Invalid argument", nullptr, P::none},
        {"a folder as the target",
         [](const fs::path& d) {
             make_file(d / "from", "abc", P(0644));
             fs::create_directory(d / "to");
         },
         "to", "Invalid argument", nullptr, P::none},
        {"a link to the source as the target",
         [](const fs::path& d) {
             make_file(d / "from", "abc", P(0644));
             // Once the link is followed, source and target are one file. That is an error, not a
             // copy of the file onto itself.
             fs::create_symlink("from", d / "to");
         },
         "to", "File exists", nullptr, P::none},
        {"a target in a missing folder",
         [](const fs::path& d) { make_file(d / "from", "abc", P(0644)); }, "none/to",
         "No such file or directory", nullptr, P::none},
    };
    const auto root = fresh_test_dir();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's name is also its folder's name, so two rows must not share one.
        const auto dir = root / c.name;
        fs::create_directories(dir);
        c.setup(dir);
        const auto before = listing(dir);
        // Taken before the copy, so that the later comparison does not depend on what the copy did
        // to the source. A missing source or a folder gives an empty string, which goes unused
        // because those rows end in the error branch.
        const std::string from_bytes =
            fs::is_regular_file(dir / "from") ? *read_file(dir / "from") : std::string();
        auto copied = copy_file_replacing(dir / "from", dir / c.to);
        if (c.error) {
            ASSERT_FALSE(copied);
            EXPECT_EQ(copied.error().chain(), c.error);
            // Compares the whole folder, so a refused copy that left a temporary file, or emptied
            // the target before failing, is caught here.
            EXPECT_EQ(listing(dir), before);
            continue;
        }
        ASSERT_TRUE(copied) << copied.error().chain();
        EXPECT_EQ(*read_file(dir / c.replaced), from_bytes);
        EXPECT_EQ(fs::status(dir / c.replaced).permissions(), c.mode);
        // Nothing else in the folder has changed: no temporary file is left.
        auto expected = before;
        // Changes one entry or adds it when the target is new. In the link case that entry is
        // `named`, so `to` must still be listed as "-> named".
        expected[c.replaced] = from_bytes;
        EXPECT_EQ(listing(dir), expected);
    }
}

// Any bit for the group or for others makes the file the owner's alone; the owner's own bits are
// left as they are, and a link is refused rather than followed.
TEST(RestrictToOwner, TakesAwayEveryBitOfTheGroupAndOthers) {
    auto dir = fresh_test_dir();
    // The expected mode is the old one with its lower six bits cleared: 0610 & 0700 is 0600. 0400
    // stays 0400, so no write bit is added for the owner.
    const struct {
        unsigned before, after;
    } cases[] = {{0644, 0600}, {0640, 0600}, {0604, 0600}, {0660, 0600},
                 {0610, 0600}, {0600, 0600}, {0700, 0700}, {0400, 0400}};
    for (const auto& c : cases) {
        const auto file = dir / fmt::format("f{:o}", c.before);
        ASSERT_TRUE(write_atomic(file, "qn-key"));
        // Sets the starting mode outright, so the case does not depend on the bits `write_atomic`
        // gives a new file.
        fs::permissions(file, fs::perms(c.before));
        ASSERT_TRUE(platform::restrict_to_owner(file)) << std::oct << c.before;
        EXPECT_EQ(platform::file_mode(file), c.after) << std::oct << c.before;
    }
    const auto target = dir / "target";
    ASSERT_TRUE(write_atomic(target, "x"));
    fs::permissions(target, fs::perms(0644));
    fs::create_symlink(target, dir / "link");
    EXPECT_FALSE(platform::restrict_to_owner(dir / "link"));
    // A plain chmod follows links, so had the link been followed, the target would now be 0600.
    EXPECT_EQ(platform::file_mode(target), 0644u);
}

TEST(ReadFile, OnlyRegularFilesWithinTheCap) {
    auto dir = fresh_test_dir();
    ASSERT_TRUE(write_file(dir / "small", "12345"));
    // The cap is inclusive: 5 bytes pass a cap of 5 and are refused by a cap of 4.
    EXPECT_EQ(*read_file(dir / "small", 5), "12345");
    auto over = read_file(dir / "small", 4);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "larger than 4 bytes");

    // A link to a device that never ends, and a named pipe nobody writes: both refused at once.
    fs::create_symlink("/dev/zero", dir / "zero.json");
    // A plain open of a pipe for reading blocks until a writer comes, so a `read_file` that opened
    // it that way would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
    for (const char* name : {"zero.json", "pipe.txt"}) {
        auto r = read_file(dir / name, 1 << 20);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().message(), "not a regular file") << name;
    }
    EXPECT_FALSE(read_file(dir));
    EXPECT_FALSE(read_file(dir / "missing"));
}

TEST(ReadChildFiles, SkipsRecordsPastTheCap) {
    auto dir = fresh_test_dir();
    for (const char* name : {"a", "b"}) fs::create_directory(dir / name);
    ASSERT_TRUE(write_file(dir / "a" / "meta.json", "{}"));
    // 100 bytes against a cap of 99, one too many. The oversized record is dropped from the answer
    // and the other one is still returned.
    ASSERT_TRUE(write_file(dir / "b" / "meta.json", std::string(100, ' ')));
    EXPECT_EQ(read_child_files(dir, "meta.json", 99), std::vector<std::string>{"{}"});
}

TEST(ReadChildFilesSized, EachRecordWithTheRegularFilesOfItsFolder) {
    auto dir = fresh_test_dir();
    // `a` stands before `a/inner` because `create_directory` makes one level at a time.
    for (const char* name : {"a", "a/inner", "b", "c"}) fs::create_directory(dir / name);
    ASSERT_TRUE(write_file(dir / "a" / "meta.json", "{}"));
    ASSERT_TRUE(write_file(dir / "a" / "sound.m4a", std::string(100, 'x')));
    ASSERT_TRUE(write_file(dir / "a" / "inner" / "deep.m4a", std::string(50, 'x')));  // not counted
    fs::create_symlink(dir / "a" / "sound.m4a", dir / "a" / "link.m4a");              // followed
    ASSERT_TRUE(write_file(dir / "b" / "sound.m4a", "x"));                            // no record
    ASSERT_EQ(::mkfifo((dir / "c" / "meta.json").c_str(), 0600), 0);                  // refused
    ASSERT_TRUE(write_file(dir / "loose", "{}"));                                     // no folder
    const auto got = read_child_files_sized(dir, "meta.json", 99);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].folder, "a");
    EXPECT_EQ(got[0].text, "{}");
    // 2 bytes of `meta.json`, 100 of `sound.m4a`, and the same 100 again through `link.m4a`. The
    // 50 bytes in `inner` are left out because only the folder's direct entries count.
    EXPECT_EQ(got[0].folder_bytes, 2u + 100u + 100u);
    // A parent folder that does not exist gives an empty list, not an error.
    EXPECT_TRUE(read_child_files_sized(dir / "missing", "meta.json", 99).empty());
}

TEST(SweepIncompleteRecords, RemovesOnlyOldFoldersWithoutTheirRecord) {
    auto dir = fresh_test_dir();
    auto make = [&](const char* name, bool complete, std::chrono::minutes age) {
        fs::create_directory(dir / name);
        ASSERT_TRUE(write_file(dir / name / "audio.m4a", "x"));
        if (complete) {
            ASSERT_TRUE(write_file(dir / name / "meta.json", "{}"));
        }
        const auto when = fs::file_time_type::clock::now() - age;
        for (const auto& e : fs::directory_iterator(dir / name))
            fs::last_write_time(e.path(), when);
        // The folder's time is set last: adding files moves it to the present, and a folder that
        // looked new would not count as old. Changing the times of the files inside does not touch
        // it.
        fs::last_write_time(dir / name, when);
    };
    make("old-half", false, std::chrono::minutes(30));
    make("old-whole", true, std::chrono::minutes(30));
    make("new-half", false, std::chrono::minutes(0));
    // Only `old-half` meets both conditions, no `meta.json` and an age of 30 minutes against the
    // limit of 10. `old-whole` has its record, and `new-half` could be a record still being
    // written.
    EXPECT_EQ(sweep_incomplete_records(dir, "meta.json", std::chrono::minutes(10)), 1u);
    EXPECT_FALSE(fs::exists(dir / "old-half"));
    EXPECT_TRUE(fs::exists(dir / "old-whole"));
    EXPECT_TRUE(fs::exists(dir / "new-half"));
}

}  // namespace
}  // namespace quenlo

namespace quenlo {
namespace {

// A writer that puts `n` bytes into the file and then fails, as a full disk would.
FileWriter failing_after(std::size_t n) {
    // `n` is captured by value because the returned writer runs after this function has ended.
    return [n](File& file) -> Status {
        RETURN_IF_ERROR(file.write(std::string(n, 'n')));
        return fail("the disk is full");
    };
}

TEST(ReplaceFile, AFailedWriteLeavesTheOldFileAndTheFolderAsTheyWere) {
    auto dir = fresh_test_dir();
    const std::string old_bytes(800, 'o');
    ASSERT_TRUE(write_file(dir / "clip.wav", old_bytes));
    // This file holds the name a temporary file would get if only the extension were swapped. Its
    // bytes are part of `before`, so a write that borrowed the name would be noticed.
    ASSERT_TRUE(write_file(dir / "clip.tmp", "the user's own file"));
    const auto before = listing(dir);
    // The old file has 800 bytes, so the failure comes after fewer bytes than that (0 and 1) and
    // after far more (65536 and 200000). Damage by cutting the old file and damage by writing past
    // its end would both show.
    for (std::size_t n :
         {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{200000}}) {
        SCOPED_TRACE(n);
        auto over = replace_file_with(dir / "clip.wav", failing_after(n));
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().message(), "the disk is full");
        auto fresh = replace_file_with(dir / "new.wav", failing_after(n));
        EXPECT_FALSE(fresh);
        // The same failing write made by name through an open `Folder`, which has to clean up just
        // as the calls that take a path do.
        Folder folder = *Folder::open(dir);
        EXPECT_FALSE(folder.replace_with("clip.wav", failing_after(n)));
        EXPECT_EQ(listing(dir), before);
    }
    // What works replaces the file whole and leaves no other name behind.
    ASSERT_TRUE(replace_file(dir / "clip.wav", "new bytes"));
    auto after = before;
    after["clip.wav"] = "new bytes";
    EXPECT_EQ(listing(dir), after);
}

TEST(ReplaceFile, OnAFullDiskTheOldFileIsKeptAndNothingIsLeft) {
    auto dir = fresh_test_dir() / "disk";
    // `mount_small_disk` answers with a reason when it fails and with nothing when the disk is
    // there, so a value here means skip.
    if (auto why = mount_small_disk(dir, 64 * 1024))
        GTEST_SKIP() << "no small disk could be made (" << *why << "); the injected writer "
                     << "of AFailedWriteLeavesTheOldFileAndTheFolderAsTheyWere stands in";
    const std::string old_bytes(20000, 'o');
    ASSERT_TRUE(write_file(dir / "clip.wav", old_bytes));
    const auto before = listing(dir);
    // The disk has 65536 bytes. The old file's 20000 fit, but 100000 would not fit even on an
    // empty disk, so the failure does not depend on how much room the old file takes.
    const std::string big(100000, 'b');
    const auto full = "No space left on device (os error 28)";

    auto saved = replace_file(dir / "clip.wav", big);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().chain(), full);
    EXPECT_EQ(listing(dir), before);

    // A copy from a file elsewhere, as a command line's output is made.
    auto source = dir.parent_path() / "source.wav";
    // The source lies beside the small disk, not on it, so there is room for its 100000 bytes and
    // `listing(dir)` does not see it.
    ASSERT_TRUE(write_file(source, big));
    auto copied = copy_file_replacing(source, dir / "clip.wav");
    ASSERT_FALSE(copied);
    // A copy's error holds the system's text alone, without the "(os error 28)" that
    // `replace_file` reports for the same condition.
    EXPECT_EQ(copied.error().message(), "No space left on device");
    EXPECT_EQ(listing(dir), before);

    // New names inside a folder: nothing of 0 bytes, nothing half-written.
    Folder folder = *Folder::open(dir);
    auto made = folder.write_new("note.wav", big);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().chain(), full);
    EXPECT_FALSE(folder.replace("all.srt", big));
    EXPECT_EQ(listing(dir), before);
    EXPECT_EQ(*read_file(dir / "clip.wav"), old_bytes);
}

TEST(ReplaceFile, KeepsTheModeAndReplacesTheFileALinkNames) {
    auto dir = fresh_test_dir();
    ASSERT_TRUE(write_file(dir / "mine.m4a", "old"));
    fs::permissions(dir / "mine.m4a", fs::perms(0640));
    ASSERT_TRUE(replace_file(dir / "mine.m4a", "new"));
    EXPECT_EQ(*read_file(dir / "mine.m4a"), "new");
    // The new bytes arrive in a temporary file that is renamed onto the name and brings its own
    // mode along, so 0640 survives only if it is carried over.
    EXPECT_EQ(*platform::file_mode(dir / "mine.m4a"), 0640u);

    // The user chose a name that is a link: the file it names is replaced, the link stays.
    fs::create_directory(dir / "music");
    ASSERT_TRUE(write_file(dir / "music" / "real.m4a", "old"));
    fs::create_symlink("music/real.m4a", dir / "chosen.m4a");
    ASSERT_TRUE(replace_file(dir / "chosen.m4a", "through the link"));
    EXPECT_TRUE(fs::is_symlink(dir / "chosen.m4a"));
    EXPECT_EQ(*read_file(dir / "music" / "real.m4a"), "through the link");
    // One entry means `real.m4a` alone: no temporary file stays behind in the folder of the link's
    // target either.
    EXPECT_EQ(listing(dir / "music").size(), 1u);

    // copy_file_replacing: a new name gets the source's bits, the same file is refused.
    ASSERT_TRUE(write_file(dir / "from.wav", "source"));
    fs::permissions(dir / "from.wav", fs::perms(0600));
    ASSERT_TRUE(copy_file_replacing(dir / "from.wav", dir / "to.wav"));
    EXPECT_EQ(*read_file(dir / "to.wav"), "source");
    EXPECT_EQ(*platform::file_mode(dir / "to.wav"), 0600u);
    EXPECT_EQ(copy_file_replacing(dir / "from.wav", dir / "from.wav").error().message(),
              "File exists");
    EXPECT_EQ(copy_file_replacing(dir, dir / "x.wav").error().message(), "Invalid argument");
    EXPECT_EQ(replace_file(dir / "music", "x").error().chain(), "Is a directory (os error 21)");

    // A file its user may not write is not replaced, as it would not be written in place, also
    // where the folder would let a new name be made.
    fs::permissions(dir / "mine.m4a", fs::perms(0444));
    // A rename onto a name needs write permission on the folder, not on the file. With the folder
    // open to everyone, the refusal can only come from a check of the file's own mode.
    fs::permissions(dir, fs::perms(0777));
    auto refused = run_unprivileged([&] {
        auto r = replace_file(dir / "mine.m4a", "theirs");
        // An assertion in the child would be lost, so the whole check is folded into the exit
        // code: 0 for a refusal with exactly this text, 1 for anything else.
        return !r && r.error().chain() == "Permission denied (os error 13)" ? 0 : 1;
    });
    // Empty when the child could not give up root. The check is then passed over, not failed.
    if (refused) {
        EXPECT_EQ(*refused, 0);
    }
    EXPECT_EQ(*read_file(dir / "mine.m4a"), "new");
}

TEST(Folder, NeverFollowsALinkItDidNotMake) {
    auto dir = fresh_test_dir();
    auto elsewhere = dir / "elsewhere";
    fs::create_directory(elsewhere);
    ASSERT_TRUE(write_file(elsewhere / "all.srt", "theirs"));
    auto chosen = dir / "chosen";
    fs::create_directory(chosen);
    fs::create_symlink(elsewhere, chosen / "Agent audio");
    fs::create_symlink(elsewhere / "all.srt", chosen / "all.srt");
    fs::create_symlink(elsewhere / "001.wav", chosen / "001.wav");
    Folder folder = *Folder::open(chosen);

    auto agent = folder.own_folder("Agent audio");
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error().message(),
              (chosen / "Agent audio").string() + " is a link, which is not followed");
    // The outer result has to hold a value, or the `*` would be wrong; the value inside tests
    // false. A name already taken is thus an answer, not an error, and `write_new` below reports
    // it the same way.
    EXPECT_FALSE(*folder.new_folder("Agent audio"));
    // A link of the name is replaced by the file, and what it named stays as it was.
    ASSERT_TRUE(folder.replace("all.srt", "ours"));
    EXPECT_FALSE(fs::is_symlink(chosen / "all.srt"));
    EXPECT_EQ(*read_file(chosen / "all.srt"), "ours");
    // A new file never takes a name a link holds, not even a dangling one.
    EXPECT_FALSE(*folder.write_new("001.wav", "ours"));
    // `elsewhere/001.wav` never existed, so a write through the dangling link would have created
    // it and added an entry here. The bytes of `all.srt` show that the replaced link was not
    // written through.
    EXPECT_EQ(listing(elsewhere), (std::map<std::string, std::string>{{"all.srt", "theirs"}}));

    ASSERT_TRUE(write_file(chosen / "file", ""));
    EXPECT_EQ(folder.own_folder("file").error().message(),
              (chosen / "file").string() + " is not a folder");
    // Names given to a `Folder` must be a single component: "../x" would lead out of the folder,
    // and "a/b" would pass through another one on the way.
    EXPECT_FALSE(folder.own_folder("../x"));
    EXPECT_FALSE(folder.replace("a/b", "x"));
    // Made once, then reused.
    ASSERT_TRUE(folder.own_folder("Chapters"));
    auto again = folder.own_folder("Chapters");
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->replace("01 - One.m4a", "one"));
    EXPECT_EQ(*read_file(chosen / "Chapters" / "01 - One.m4a"), "one");
}

TEST(Folder, AnotherUsersFolderIsRefusedAndNothingReachesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    auto dir = fresh_test_dir();
    auto shared = dir / "shared";
    fs::create_directory(shared);
    // Set by its own call because the umask cuts the mode of a newly made folder, and without
    // write permission for others the child could not make its entries.
    fs::permissions(shared, fs::perms(0777));
    // The other user makes the names the program would make, in the shared folder.
    auto planted = run_unprivileged([&] {
        std::error_code ec;
        fs::create_directory(shared / "theirs", ec);
        fs::create_directory(shared / "Agent audio", ec);
        fs::create_symlink(shared / "theirs", shared / "Book", ec);
        return ec ? 1 : 0;
    });
    if (!planted) GTEST_SKIP() << "no unprivileged user to run as";
    ASSERT_EQ(*planted, 0);
    Folder folder = *Folder::open(shared);
    EXPECT_TRUE(folder.others_can_change());
    auto agent = folder.own_folder("Agent audio");
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error().message(),
              (shared / "Agent audio").string() + " belongs to another user");
    EXPECT_FALSE(folder.own_folder("Book"));
    // Both folders must still be empty: a refusal has to come before anything is put into them.
    EXPECT_TRUE(fs::is_empty(shared / "theirs"));
    EXPECT_TRUE(fs::is_empty(shared / "Agent audio"));
}

TEST(Folder, OthersCanChangeOnlyWhatOthersMayWriteWithoutTheStickyBit) {
    auto dir = fresh_test_dir();
    struct Case {
        unsigned mode;
        bool others_group;
        bool others_owner;
        bool changeable;
    };
    // Write permission on a folder lets its holder rename or remove entries, and the sticky bit
    // limits that to the entry's owner and the folder's owner. So 0777 is changeable and 01777 is
    // not. 0775 depends on the group: changeable once it is a group other than the test's own. A
    // folder owned by another user is changeable even at 01755 or 01777, because the sticky bit
    // does not hold back the folder's owner.
    const Case cases[] = {
        {0755, false, false, false},  {0700, false, false, false}, {0777, false, false, true},
        {01777, false, false, false}, {0775, false, false, false}, {0775, true, false, true},
        {0755, false, true, true},    {01755, false, true, true},  {01777, false, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const bool root = ::geteuid() == 0;
        if ((c.others_group || c.others_owner) && !root) continue;
        SCOPED_TRACE(fmt::format("{:o} group {} owner {}", c.mode, c.others_group, c.others_owner));
        auto sub = dir / std::to_string(n++);
        fs::create_directory(sub);
        if (c.others_group) {
            // -1 leaves the owner as it is, so this row changes the group alone; the owner rows do
            // the reverse.
            ASSERT_EQ(::chown(sub.c_str(), -1, kUnprivilegedId), 0);
        }
        if (c.others_owner) {
            ASSERT_EQ(::chown(sub.c_str(), kUnprivilegedId, -1), 0);
        }
        ASSERT_EQ(::chmod(sub.c_str(), c.mode), 0);
        EXPECT_EQ(Folder::open(sub)->others_can_change(), c.changeable);
    }
    // As a user who is not root: root's folders are none that another user can change, unless
    // their bits say so, and so are the user's own.
    if (::geteuid() != 0) return;
    const struct {
        unsigned mode;
        bool root_owned;
        bool changeable;
    } as_user[] = {{0755, true, false},
                   {01777, true, false},
                   {0777, true, true},
                   {0755, false, false},
                   {01777, false, false}};
    for (const auto& c : as_user) {
        SCOPED_TRACE(fmt::format("{:o} of {}", c.mode, c.root_owned ? "root" : "the user"));
        auto sub = dir / std::to_string(n++);
        fs::create_directory(sub);
        // The folder is made by root, so the rows for the user's own folder hand it over first.
        // Root can still set the mode afterwards.
        if (!c.root_owned) give_to_unprivileged(sub);
        ASSERT_EQ(::chmod(sub.c_str(), c.mode), 0);
        auto seen = run_unprivileged([&] {
            auto folder = Folder::open(sub);
            // The exit code has three values: 2 for a folder that did not open, so that such a
            // failure cannot pass for either answer.
            return folder ? (folder->others_can_change() ? 1 : 0) : 2;
        });
        ASSERT_TRUE(seen);
        EXPECT_EQ(*seen, c.changeable ? 1 : 0);
    }
}

}  // namespace
}  // namespace quenlo

namespace quenlo {
namespace {

constexpr uid_t kOtherUser = 65533;  // a user other than the test's and "nobody"

// The umask can be read only by setting it, so it is 0 for a moment and then put back. A file made
// by another thread in between would get bits the mask should have removed.
mode_t current_umask() {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

// How a replacing write through a link ended, as a child process reports it.
enum Through { kWritten = 0, kRefused = 1, kOther = 2 };

// Runs either in the test process or in a child, so its answer must fit an exit code. After a
// refusal it tries `copy_file_replacing` on the same link, and both must refuse with the same kind
// of error; a wrong kind, a wrong text or a copy that went through gives kOther. After a
// successful write the copy is not tried.
int through_link(const fs::path& link) {
    auto r = replace_file(link, "audio");
    if (r) return kWritten;
    const bool named =
        r.error().kind() == ErrorKind::foreign_link &&
        r.error().message() == fmt::format(fmt::runtime(kForeignLinkText), link.string());
    auto c = copy_file_replacing(link.parent_path() / "from.wav", link);
    if (!named || c || c.error().kind() != ErrorKind::foreign_link) return kOther;
    return kRefused;
}

TEST(ReplaceFile, FollowsALinkOnlyWhereTheKernelsRuleForSharedFoldersWould) {
    if (::geteuid() != 0) GTEST_SKIP() << "links of other users need the test to run as root";
    const auto root = fresh_test_dir();
    // The child running as "nobody" needs search permission on `root` to reach the folders below
    // it.
    fs::permissions(root, fs::perms(0755));
    // The user ("nobody") keeps their files in a folder of their own.
    const auto home = root / "home";
    fs::create_directory(home);
    struct Case {
        const char* name;
        unsigned folder_mode;
        uid_t folder_owner;
        uid_t link_owner;
        Through as_nobody;
        Through as_root;
    };
    // The rule applies in a folder that is both sticky and writable by everyone: a link is
    // followed only if it belongs to the one following it or to the folder's owner. The link of
    // "nobody" in root's 01777 folder therefore works for "nobody" and is refused for root. With
    // 0777 or 01755 the folder falls outside the rule, and the other user's link is followed by
    // both.
    const Case cases[] = {
        {"another user's link in a sticky folder everyone writes", 01777, 0, kOtherUser, kRefused,
         kRefused},
        {"the user's own link there", 01777, 0, kUnprivilegedId, kWritten, kRefused},
        {"a link of the folder's owner", 01777, kOtherUser, kOtherUser, kWritten, kWritten},
        {"a folder without the sticky bit", 0777, 0, kOtherUser, kWritten, kWritten},
        {"a sticky folder only its owner writes", 01755, 0, kOtherUser, kWritten, kWritten},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool as_root : {false, true}) {
            SCOPED_TRACE(as_root ? "as root" : "as nobody");
            const auto shared = root / fmt::format("shared{}", n++);
            fs::create_directory(shared);
            // `n` has already moved on, so `shared0` goes with `thesis1`. The names are still
            // unique for each pass.
            const auto thesis = home / fmt::format("thesis{}.odt", n);
            ASSERT_TRUE(write_file(thesis, "the thesis"));
            ASSERT_TRUE(write_file(shared / "from.wav", "audio"));
            fs::create_symlink(thesis, shared / "note.wav");
            // Root has just made the thesis, so it is handed over in each pass. Otherwise a
            // refusal as "nobody" could come from the file's permissions and not from the link's
            // owner.
            give_to_unprivileged(home);
            give_to_unprivileged(shared / "from.wav");
            // `lchown` changes the link itself; `chown` would follow it and give away the thesis.
            ASSERT_EQ(::lchown((shared / "note.wav").c_str(), c.link_owner, c.link_owner), 0);
            ASSERT_EQ(::chown(shared.c_str(), c.folder_owner, c.folder_owner), 0);
            ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
            const auto link = shared / "note.wav";
            // A child that could not give up root becomes -1, which matches none of the expected
            // outcomes and so fails the case.
            const int got = as_root
                                ? through_link(link)
                                : run_unprivileged([&] { return through_link(link); }).value_or(-1);
            const Through want = as_root ? c.as_root : c.as_nobody;
            EXPECT_EQ(got, want);
            EXPECT_EQ(*read_file(thesis), want == kWritten ? "audio" : "the thesis");
            // Holds for both outcomes: a permitted write goes to the file behind the link and does
            // not put a new file in the link's place.
            EXPECT_TRUE(fs::is_symlink(link));
        }
    }
    // A link on the way to the target's folder is held to the same rule.
    const auto shared = root / "shared-folder";
    fs::create_directory(shared);
    fs::create_symlink(home, shared / "docs");
    // The caller is root and so is the folder's owner, so a link of `kOtherUser` satisfies neither
    // exception. The error must name `docs`, the link that was refused, not the path that was
    // asked for.
    ASSERT_EQ(::lchown((shared / "docs").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_TRUE(write_file(home / "paper.odt", "the paper"));
    auto through_folder = replace_file(shared / "docs" / "paper.odt", "audio");
    ASSERT_FALSE(through_folder);
    EXPECT_EQ(through_folder.error().kind(), ErrorKind::foreign_link);
    EXPECT_EQ(through_folder.error().message(),
              fmt::format(fmt::runtime(kForeignLinkText), (shared / "docs").string()));
    EXPECT_EQ(*read_file(home / "paper.odt"), "the paper");
}

TEST(ReplaceFile, TakesOverOnlyThePermissionBitsOfAFileOfTheUsersOwn) {
    const auto dir = fresh_test_dir();
    // The mode of a newly made file: with a umask of 022 it is 0644, with 077 it is 0600. Computed
    // from the running umask so that the test holds under either.
    const unsigned fresh = 0644 & ~current_umask();
    const bool root = ::geteuid() == 0;
    // `after` is the mode `replace_file` should leave. For the user's own file it is the old mode
    // without the set-id and sticky bits: 06777 gives 0777, 01640 gives 0640. Another user's file
    // contributes nothing, so the result is that of a new file.
    struct Case {
        const char* name;
        unsigned mode;
        bool others;
        unsigned after;
    } cases[] = {
        {"the user's file with set-id bits", 06777, false, 0777},
        {"the user's file with the sticky bit", 01640, false, 0640},
        {"the user's own bits", 0600, false, 0600},
        {"another user's file with set-id bits", 06777, true, fresh},
        {"another user's file", 0666, true, fresh},
    };
    for (const Case& c : cases) {
        if (c.others && !root) continue;
        SCOPED_TRACE(c.name);
        for (const bool copy : {false, true}) {
            const auto file = dir / fmt::format("{}-{}.wav", c.name, copy);
            ASSERT_TRUE(write_file(file, "old"));
            if (c.others) {
                ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherUser), 0);
            }
            // Comes after the chown because a change of owner can clear the set-id bits, and the
            // case would then start without them.
            ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
            ASSERT_TRUE(write_file(dir / "from", "new"));
            // The source carries set-id bits too, and they must not travel with the copy: 06755
            // may give at most 0755.
            ASSERT_EQ(::chmod((dir / "from").c_str(), 06755), 0);
            auto done = copy ? copy_file_replacing(dir / "from", file) : replace_file(file, "new");
            ASSERT_TRUE(done) << done.error().chain();
            // A copy onto another user's file gets the source's bits, as onto a new name.
            EXPECT_EQ(*platform::file_mode(file), c.others && copy ? 0755u : c.after) << copy;
            // Asks the file system directly for the set-user-id, set-group-id and sticky bits, so
            // this check does not rest on what `file_mode` reports.
            EXPECT_EQ(fs::status(file).permissions() & fs::perms(07000), fs::perms::none);
        }
    }
    // A new name copied from a set-id file takes its permission bits alone.
    ASSERT_TRUE(copy_file_replacing(dir / "from", dir / "new.wav"));
    EXPECT_EQ(*platform::file_mode(dir / "new.wav"), 0755u);
    // The same as "nobody": a file another user planted in the user's folder gives nothing.
    if (!root) return;
    const auto home = dir / "home";
    fs::create_directory(home);
    ASSERT_TRUE(write_file(home / "planted.wav", "theirs"));
    give_to_unprivileged(home);
    // Follows `give_to_unprivileged`, which hands over everything in `home`. The folder stays with
    // "nobody" and only this file goes to the other user.
    ASSERT_EQ(::chown((home / "planted.wav").c_str(), kOtherUser, kOtherUser), 0);
    // The write bits for everyone matter: without them the replacement would be refused before the
    // question of its mode came up.
    ASSERT_EQ(::chmod((home / "planted.wav").c_str(), 06777), 0);
    auto mode = run_unprivileged([&] {
        if (!replace_file(home / "planted.wav", "mine")) return 255;
        // An exit code carries 8 bits, so the bits for others are shifted out: 0644 >> 3 is 064,
        // or 52. A mode that cannot be read gives 07777 >> 3, which is 511 and is cut to 255, the
        // same answer as a failed replacement and one no expected mode can match.
        return static_cast<int>(platform::file_mode(home / "planted.wav").value_or(07777) >> 3);
    });
    ASSERT_TRUE(mode);
    EXPECT_EQ(static_cast<unsigned>(*mode), fresh >> 3);
    struct stat st {};
    ASSERT_EQ(::stat((home / "planted.wav").c_str(), &st), 0);
    // The file now belongs to the writer, which shows that a new file took the name and the other
    // user's file was not filled in place.
    EXPECT_EQ(st.st_uid, kUnprivilegedId);
}

TEST(TempFileWriter, TellsTheWriterOfOurNamesOnly) {
    // A name counts only if it starts with a dot, has `.quenlo-` before a decimal process id, then
    // a dash, twelve lower-case hex digits and `.tmp` at the very end. The part between the first
    // dot and `.quenlo-` may be missing, as in the second row. Each row without an id breaks one
    // of these rules; in the last one the number is too large for 64 bits and is refused, not
    // wrapped.
    const struct {
        const char* name;
        std::optional<std::uint64_t> pid;
    } cases[] = {
        {".note.wav.quenlo-4242-0123456789ab.tmp", 4242},
        {".quenlo-7-abcdefabcdef.tmp", 7},
        {".a.b.quenlo-1-000000000000.tmp", 1},
        {".note.wav.0123456789ab.tmp", std::nullopt},
        {"note.wav.quenlo-4242-0123456789ab.tmp", std::nullopt},
        {".note.wav.quenlo-4242-0123456789AB.tmp", std::nullopt},
        {".note.wav.quenlo-4242-0123456789a.tmp", std::nullopt},
        {".note.wav.quenlo--0123456789ab.tmp", std::nullopt},
        {".note.wav.quenlo-42x-0123456789ab.tmp", std::nullopt},
        {".note.wavquenlo-4242-0123456789ab.tmp", std::nullopt},
        {".note.wav.quenlo-4242-0123456789ab.tmpx", std::nullopt},
        {".quenlo-99999999999999999999999-0123456789ab.tmp", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(temp_file_writer(c.name), c.pid) << c.name;
}

TEST(ReplaceFile, ADeadWritersTemporaryFileGoesAtTheNextWriteInItsFolder) {
    const auto dir = fresh_test_dir();
    ASSERT_TRUE(write_file(dir / "note.wav", "old"));
    // A writer killed between its temporary file and the rename.
    const pid_t dead = ::fork();
    if (dead == 0) {
        (void)replace_file_with(dir / "note.wav", [](File& file) -> Status {
            (void)file.write(std::string(100000, 'a'));
            ::raise(SIGKILL);
            return {};
        });
        ::_exit(1);
    }
    int status = 0;
    // Waiting also reaps the child. Until then its process id still exists, and the writer could
    // pass for a live one.
    ASSERT_EQ(::waitpid(dead, &status, 0), dead);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string left;
    // The leftover is found by the process id in its name, since the hex digits after it are not
    // known here.
    for (const auto& [name, bytes] : listing(dir))
        if (temp_file_writer(name) == static_cast<std::uint64_t>(dead)) left = name;
    ASSERT_FALSE(left.empty()) << "the killed writer left no temporary file";
    EXPECT_TRUE(left.starts_with(".note.wav.quenlo-"));
    // What stays: a live writer's file, names not of the pattern, a link and (as root) another
    // user's file.
    const std::string d = std::to_string(dead);
    // The test's own process id, so the writer this name points to is certainly running.
    const std::string live = fmt::format(".x.quenlo-{}-0123456789ab.tmp", ::getpid());
    const std::vector<std::string> stays = {live, ".note.wav.0123456789ab.tmp",
                                            ".note.wav.quenlo-" + d + "-0123.tmp",
                                            "note.wav.quenlo-" + d + "-0123456789ab.tmp"};
    for (const auto& name : stays) ASSERT_TRUE(write_file(dir / name, "x"));
    // The name fits the pattern and its writer is dead, so being a link is all that keeps it. The
    // next file is kept in the same way by its owner alone.
    fs::create_symlink(dir / "note.wav", dir / (".l.quenlo-" + d + "-0123456789ab.tmp"));
    const std::string theirs = ".t.quenlo-" + d + "-0123456789ab.tmp";
    if (::geteuid() == 0) {
        ASSERT_TRUE(write_file(dir / theirs, "x"));
        ASSERT_EQ(::chown((dir / theirs).c_str(), kOtherUser, kOtherUser), 0);
    }
    // Taken once everything is in place, then changed by the two expected effects: the leftover
    // goes and `other.wav` appears. The write is to a different name on purpose, because the sweep
    // covers the folder and not just the leftovers of the file being written.
    auto expected = listing(dir);
    expected.erase(left);
    expected["other.wav"] = "new";
    ASSERT_TRUE(replace_file(dir / "other.wav", "new"));
    EXPECT_EQ(listing(dir), expected);
    // At a start, a folder of the program's own and its job folders are swept without a write;
    // a folder reached through a link is not.
    const auto own = dir / "own";
    const auto elsewhere = dir / "elsewhere";
    fs::create_directories(own / "job");
    fs::create_directory(elsewhere);
    const std::string dead_own = ".a.quenlo-" + d + "-0123456789ab.tmp";
    for (const auto& folder : {own, own / "job", elsewhere})
        ASSERT_TRUE(write_file(folder / dead_own, "x"));
    fs::create_symlink(elsewhere, own / "linked");
    // One file in `own` and one in `own/job`. The third lies behind `linked` and is neither
    // counted nor removed.
    EXPECT_EQ(remove_dead_temps_under(own), 2u);
    EXPECT_EQ(listing(own), (std::map<std::string, std::string>{
                                {"job", "(folder)"}, {"linked", "-> " + elsewhere.string()}}));
    EXPECT_TRUE(fs::exists(elsewhere / dead_own));
}

}  // namespace
}  // namespace quenlo

namespace quenlo {
namespace {

TEST(Folder, OpenChosenFollowsNoLinkSomeoneElseCouldHaveSwappedIn) {
    const auto dir = fresh_test_dir();
    // Lets the child that runs as "nobody" at the end pass through this folder, and keeps everyone
    // but its owner from adding or swapping links in it.
    fs::permissions(dir, fs::perms(0755));
    // The user's own links, relative and absolute, lead where they point.
    fs::create_directories(dir / "b" / "c" / "d");
    fs::create_symlink("b/c", dir / "a");
    fs::create_symlink(dir / "b", dir / "abs");
    // `a` leads to `b/c`, so `a/..` is `b` and the third path ends in `b/c`. Shortening `a/..` as
    // text would give `dir/c`, which does not exist, so the links must be resolved before the
    // dots.
    for (const fs::path& chosen :
         {dir / "a" / "d", dir / "abs" / "c" / "d", dir / "a" / ".." / "c"}) {
        auto folder = Folder::open_chosen(chosen);
        ASSERT_TRUE(folder) << chosen << ": " << folder.error().chain();
        ASSERT_TRUE(folder->replace("f", chosen.string()));
    }
    // Each pass wrote its own path as the bytes. The first two paths name the same folder, so `f`
    // there holds the later one, `abs/c/d`.
    EXPECT_EQ(*read_file(dir / "b" / "c" / "d" / "f"), (dir / "abs" / "c" / "d").string());
    EXPECT_EQ(*read_file(dir / "b" / "c" / "f"), (dir / "a" / ".." / "c").string());
    EXPECT_EQ(Folder::open_chosen(dir / "missing").error().kind(), ErrorKind::missing);
    if (::geteuid() != 0) return;
    // Another user's link where others could have put it: refused, where Folder::open follows it.
    struct Case {
        unsigned mode;
        uid_t link_owner;
        bool followed;
    } cases[] = {{0777, kOtherUser, false},
                 {01777, kOtherUser, false},
                 {0755, kOtherUser, true},
                 {0777, 0, true}};
    int n = 0;
    // The other user's link is refused where others may write, and here the sticky bit makes no
    // difference. In a 0755 folder only the owner, root, could have put the link there, so it is
    // followed whoever owns it. In the last row the link is root's own.
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{:o}, link of {}", c.mode, c.link_owner));
        const auto shared = dir / fmt::format("shared{}", n++);
        fs::create_directory(shared);
        fs::create_symlink(dir / "b", shared / "books");
        ASSERT_EQ(::lchown((shared / "books").c_str(), c.link_owner, c.link_owner), 0);
        ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
        // A plain open gets through in every row, so the path is sound and a refusal below comes
        // from the link's owner and the folder's mode.
        EXPECT_TRUE(Folder::open(shared / "books" / "c"));
        auto chosen = Folder::open_chosen(shared / "books" / "c");
        EXPECT_EQ(bool(chosen), c.followed);
        if (!chosen) {
            // The error names the link `books`, not the folder `c` behind it that was asked for.
            EXPECT_EQ(chosen.error().kind(), ErrorKind::foreign_link);
            EXPECT_EQ(chosen.error().message(),
                      fmt::format(fmt::runtime(kForeignLinkText), (shared / "books").string()));
        }
    }
    // As "nobody", root's link in root's folder is followed, as a system's links are.
    auto as_nobody = run_unprivileged([&] { return Folder::open_chosen(dir / "a" / "d") ? 0 : 1; });
    ASSERT_TRUE(as_nobody);
    EXPECT_EQ(*as_nobody, 0);
}

}  // namespace
}  // namespace quenlo
