/*
 * Tries the choice of the runtime folder and the making of a private folder against real folders
 * on disk. The path tests hand in the runtime, cache and home settings as values and compare the
 * path that comes out. The folder tests read the permission bits back and compare the exact error
 * text. Checks that need another user's folder depend on chown succeeding, and are left out where
 * it fails.
 */
#include "platform/system/runtime_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/tests/temp_dir.h"

namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// Uses lstat, so a symbolic link would show its own mode and not its target's. The mask keeps the
// setuid, setgid and sticky bits, so a leftover setgid bit gives 02700 and fails a comparison with
// 0700.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(RuntimeDirPath, ChoosesTheRuntimeFolderOnlyWhenUsable) {
    auto dir = fresh_test_dir();
    auto ours = dir / "runtime";
    auto theirs = dir / "theirs";
    fs::create_directories(ours);
    fs::create_directories(theirs);
    // Giving a folder away normally needs root, so the result decides whether the ownership case
    // below runs.
    bool can_chown = ::chown(theirs.c_str(), kNobody, kNobody) == 0;
    fs::path home = dir / "home";

    // An unset, missing, relative or empty runtime folder passes the choice to the cache folder,
    // and an unset, relative or empty cache folder passes it on to .cache under home. Paths below
    // a cache folder end in an extra "run".
    struct Case {
        std::optional<std::string> runtime, cache;
        fs::path expected;
    } cases[] = {
        {ours.string(), std::nullopt, ours / "app.quenlo.studio"},
        {(dir / "missing").string(), std::nullopt, home / ".cache/app.quenlo.studio/run"},
        {"relative/run", std::nullopt, home / ".cache/app.quenlo.studio/run"},
        {"", std::nullopt, home / ".cache/app.quenlo.studio/run"},
        {std::nullopt, (dir / "cache").string(), dir / "cache/app.quenlo.studio/run"},
        {std::nullopt, "relative-cache", home / ".cache/app.quenlo.studio/run"},
        {std::nullopt, "", home / ".cache/app.quenlo.studio/run"},
    };
    for (const auto& c : cases) {
        auto r = runtime_dir_path({c.runtime, c.cache, home.string()});
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(*r, c.expected) << c.runtime.value_or("(unset)") << " "
                                  << c.cache.value_or("(unset)");
    }
    // This folder exists and its path is absolute, so only its owner can rule it out.
    if (can_chown) {
        EXPECT_EQ(runtime_dir_path({theirs.string(), std::nullopt, home.string()}),
                  home / ".cache/app.quenlo.studio/run");
    }
}

TEST(RuntimeDirPath, WithoutHomeUsesThePasswordDatabase) {
    auto r = runtime_dir_path({std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(r) << r.error().chain();
    // The home folder depends on the account running the test, so only the shape of the path is
    // checked.
    EXPECT_TRUE(r->is_absolute());
    EXPECT_EQ(r->filename(), "run");
    EXPECT_EQ(r->parent_path().filename(), "app.quenlo.studio");
}

TEST(EnsurePrivateDir, CreatesMissingFoldersForThisUserOnly) {
    auto dir = fresh_test_dir();
    ::umask(022);
    auto target = dir / "a/b/c";
    ASSERT_TRUE(ensure_private_dir(target));
    // Under umask 022 an ordinary mkdir would leave 0755, so the folders in between are checked as
    // well as the last one.
    for (auto p : {dir / "a", dir / "a/b", target}) EXPECT_EQ(mode_of(p), 0700u) << p;
    // Again, on what is now there.
    ASSERT_TRUE(ensure_private_dir(target));
}

TEST(EnsurePrivateDir, MendsTheModeOfOurOwnOpenFolder) {
    auto dir = fresh_test_dir();
    auto target = dir / "run";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    // mkdir's mode is cut down by the umask; chmod's is not, so the folder really starts out open
    // to everyone, with setgid on.
    ASSERT_EQ(::chmod(target.c_str(), 02777), 0);
    ASSERT_TRUE(ensure_private_dir(target));
    EXPECT_EQ(mode_of(target), 0700u);
}

TEST(EnsurePrivateDir, RefusesWhatIsNotOurFolder) {
    auto dir = fresh_test_dir();
    // The link leads to a real folder, so a refusal must come from the link itself.
    fs::create_directories(dir / "real");
    fs::create_symlink(dir / "real", dir / "link");
    { std::ofstream(dir / "file") << "x"; }

    auto link = ensure_private_dir(dir / "link");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().chain(), (dir / "link").string() + " is a symbolic link");
    auto file = ensure_private_dir(dir / "file");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().chain(), (dir / "file").string() + " is not a folder");

    auto theirs = dir / "theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    if (::chown(theirs.c_str(), kNobody, kNobody) != 0) GTEST_SKIP() << "cannot chown here";
    auto other = ensure_private_dir(theirs);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().chain(), theirs.string() + " belongs to another user");
    EXPECT_EQ(mode_of(theirs), 0777u);  // left as it was
}

}  // namespace
}  // namespace quenlo::platform
