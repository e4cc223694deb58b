#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "base/tests/temp_dir.h"
#include "platform/system/files.h"
#include "platform/system/private_files.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;

TEST(RecordIds, SameMillisecondNeverSharesAFolder) {
    auto dir = fresh_test_dir();
    using namespace std::chrono;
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
    EXPECT_EQ(seconds, (std::set<std::uint64_t>{1700000000, 1700000001}));
}

TEST(WriteAtomic, ReplacesThroughTmpAndReportsTheSystemError) {
    auto dir = fresh_test_dir();
    auto target = dir / "settings.json";
    ASSERT_TRUE(write_atomic(target, "old"));
    ASSERT_TRUE(write_atomic(target, "new"));
    EXPECT_EQ(*read_file(target), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.tmp"));

    auto missing = write_atomic(dir / "no" / "settings.json", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), "No such file or directory (os error 2)");
    EXPECT_FALSE(read_file(dir));
}

void make_file(const fs::path& path, const std::string& bytes, fs::perms mode) {
    ASSERT_TRUE(write_file(path, bytes));
    fs::permissions(path, mode);
}

// Each case is set up twice, once for std::filesystem::copy_file and once for copy_file_over,
// and both must leave the same target behind and give the same message.
TEST(CopyFileOver, DoesWhatFilesystemCopyFileDoesWhenReplacing) {
    using P = fs::perms;
    struct Case {
        const char* name;
        void (*setup)(const fs::path& dir);
        const char* to;
    } cases[] = {
        {"a new target",
         [](const fs::path& d) {
             make_file(d / "from", "abc", P::owner_read | P::owner_write | P::group_read);
         },
         "to"},
        {"a longer target emptied first",
         [](const fs::path& d) {
             make_file(d / "from", "abc", P::owner_all);
             make_file(d / "to", "a much longer old text", P::owner_read | P::owner_write);
         },
         "to"},
        {"an empty source", [](const fs::path& d) { make_file(d / "from", "", P::owner_all); },
         "to"},
        {"a source of several sendfile calls",
         [](const fs::path& d) {
             make_file(d / "from", std::string(3 << 20, 'x'), P::owner_read | P::owner_write);
         },
         "to"},
        {"a missing source", [](const fs::path&) {}, "to"},
        {"a folder as the source", [](const fs::path& d) { fs::create_directory(d / "from"); },
         "to"},
        {"a folder as the target",
         [](const fs::path& d) {
             make_file(d / "from", "abc", P::owner_all);
             fs::create_directory(d / "to");
         },
         "to"},
        {"a link to the source as the target",
         [](const fs::path& d) {
             make_file(d / "from", "abc", P::owner_all);
             fs::create_symlink(d / "from", d / "to");
         },
         "to"},
        {"a target in a missing folder",
         [](const fs::path& d) { make_file(d / "from", "abc", P::owner_all); }, "none/to"},
    };
    const auto root = fresh_test_dir();
    struct Outcome {
        std::string message;
        std::optional<std::string> bytes;
        P mode = P::none;
    };
    for (const auto& c : cases) {
        const auto run = [&](bool ours) {
            const auto dir = root / (std::string(c.name) + (ours ? " ours" : " std"));
            fs::create_directories(dir);
            c.setup(dir);
            Outcome out;
            if (ours) {
                if (auto copied = copy_file_over(dir / "from", dir / c.to); !copied)
                    out.message = copied.error().chain();
            } else {
                std::error_code ec;
                fs::copy_file(dir / "from", dir / c.to, fs::copy_options::overwrite_existing, ec);
                if (ec) out.message = ec.message();
            }
            if (fs::is_regular_file(dir / c.to)) {
                out.bytes = *read_file(dir / c.to);
                out.mode = fs::status(dir / c.to).permissions();
            }
            return out;
        };
        const Outcome expected = run(false);
        const Outcome got = run(true);
        EXPECT_EQ(got.message, expected.message) << c.name;
        EXPECT_EQ(got.bytes, expected.bytes) << c.name;
        EXPECT_EQ(got.mode, expected.mode) << c.name;
    }
}

// The names in a folder, each with its bytes (a folder or link by its kind), sorted.
std::set<std::string> folder_state(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (fs::is_symlink(e.symlink_status()))
            out.insert(name + " -> " + fs::read_symlink(e.path()).string());
        else if (e.is_directory())
            out.insert(name + "/");
        else
            out.insert(name + " = " + *read_file(e.path()));
    }
    return out;
}

TEST(ReplaceWithCopy, ReplacesWholeOrLeavesTheFolderAsItWas) {
    using P = fs::perms;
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
        const auto dir = root / c.name;
        fs::create_directories(dir);
        c.setup(dir);
        const auto before = folder_state(dir);
        const std::string from_bytes =
            fs::is_regular_file(dir / "from") ? *read_file(dir / "from") : std::string();
        auto copied = replace_with_copy(dir / "from", dir / c.to);
        if (c.error) {
            ASSERT_FALSE(copied);
            EXPECT_EQ(copied.error().chain(), c.error);
            EXPECT_EQ(folder_state(dir), before);
            continue;
        }
        ASSERT_TRUE(copied) << copied.error().chain();
        EXPECT_EQ(*read_file(dir / c.replaced), from_bytes);
        EXPECT_EQ(fs::status(dir / c.replaced).permissions(), c.mode);
        // Nothing else in the folder has changed: no temporary file is left.
        auto after = folder_state(dir);
        after.erase(std::string(c.replaced) + " = " + from_bytes);
        auto others = before;
        std::erase_if(others, [&](const std::string& e) {
            return e.starts_with(std::string(c.replaced) + " = ");
        });
        EXPECT_EQ(after, others);
    }
}

// Any bit for the group or for others makes the file the owner's alone; the owner's own bits are
// left as they are, and a link is refused rather than followed.
TEST(RestrictToOwner, TakesAwayEveryBitOfTheGroupAndOthers) {
    auto dir = fresh_test_dir();
    const struct {
        unsigned before, after;
    } cases[] = {{0644, 0600}, {0640, 0600}, {0604, 0600}, {0660, 0600},
                 {0610, 0600}, {0600, 0600}, {0700, 0700}, {0400, 0400}};
    for (const auto& c : cases) {
        const auto file = dir / fmt::format("f{:o}", c.before);
        ASSERT_TRUE(write_atomic(file, "qn-key"));
        fs::permissions(file, fs::perms(c.before));
        ASSERT_TRUE(platform::restrict_to_owner(file)) << std::oct << c.before;
        EXPECT_EQ(platform::file_mode(file), c.after) << std::oct << c.before;
    }
    const auto target = dir / "target";
    ASSERT_TRUE(write_atomic(target, "x"));
    fs::permissions(target, fs::perms(0644));
    fs::create_symlink(target, dir / "link");
    EXPECT_FALSE(platform::restrict_to_owner(dir / "link"));
    EXPECT_EQ(platform::file_mode(target), 0644u);
}

TEST(ReadFile, OnlyRegularFilesWithinTheCap) {
    auto dir = fresh_test_dir();
    ASSERT_TRUE(write_file(dir / "small", "12345"));
    EXPECT_EQ(*read_file(dir / "small", 5), "12345");
    auto over = read_file(dir / "small", 4);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "larger than 4 bytes");

    // A link to a device that never ends, and a named pipe nobody writes: both refused at once.
    fs::create_symlink("/dev/zero", dir / "zero.json");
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
    ASSERT_TRUE(write_file(dir / "b" / "meta.json", std::string(100, ' ')));
    EXPECT_EQ(read_child_files(dir, "meta.json", 99), std::vector<std::string>{"{}"});
}

TEST(ReadChildFilesSized, EachRecordWithTheRegularFilesOfItsFolder) {
    auto dir = fresh_test_dir();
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
    EXPECT_EQ(got[0].folder_bytes, 2u + 100u + 100u);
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
        fs::last_write_time(dir / name, when);
    };
    make("old-half", false, std::chrono::minutes(30));
    make("old-whole", true, std::chrono::minutes(30));
    make("new-half", false, std::chrono::minutes(0));
    EXPECT_EQ(sweep_incomplete_records(dir, "meta.json", std::chrono::minutes(10)), 1u);
    EXPECT_FALSE(fs::exists(dir / "old-half"));
    EXPECT_TRUE(fs::exists(dir / "old-whole"));
    EXPECT_TRUE(fs::exists(dir / "new-half"));
}

}  // namespace
}  // namespace quenlo
