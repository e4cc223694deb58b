/*
 * Tests how a desktop shortcut that starts this program is recognised and renamed, and how an
 * installed copy is told from other paths. Each test builds its files in a scratch directory of
 * its own and removes it at the end. The migration takes its waiting as a callback, so the tests
 * record the waits, or make files during them, without sleeping.
 */
#include "apps/studio/src/program/shortcut_migration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/system/files.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process id keeps test processes that run at the same time apart. Removing the directory
// first clears what an aborted test left behind, since a failed ASSERT returns before the removal
// at the end.
fs::path fresh_dir(const std::string& name) {
    auto dir =
        fs::temp_directory_path() / ("quenlo_shortcut_" + name + "_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Adding a zero byte to each character gives valid UTF-16 only for ASCII input.
std::string utf16le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

std::string utf16be(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back('\0');
        out.push_back(c);
    }
    return out;
}

// The matching looks for the last folder, "Quenlo Studio", and the file name, "studio-bin".
// Nothing has to exist at this path.
const fs::path kExe = "/opt/Quenlo Studio/studio-bin";

// A match needs both names somewhere in the bytes, without regard to ASCII case. Each may be in
// UTF-8 or UTF-16LE independently of the other, and neither is enough alone.
TEST(ShortcutMigration, PointsHereByItsBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        bool expected;
    };
    const Case cases[] = {
        {"launcher naming folder and file",
         "[Desktop Entry]\nExec=\"/opt/Quenlo Studio/studio-bin\" %U\n", true},
        {"other case, UTF-8", "Exec=/OPT/quenlo studio/STUDIO-BIN\n", true},
        {"UTF-16LE only, other case",
         std::string("\x01\x02", 2) + utf16le("C:/OPT/QUENLO STUDIO/Studio-Bin") + "\xff", true},
        {"folder in UTF-8, file in UTF-16LE", "quenlo studio " + utf16le("studio-bin"), true},
        {"file name only", "Exec=/usr/bin/studio-bin\n", false},
        {"folder name only", "Path=/opt/Quenlo Studio\n", false},
        {"another program", "Exec=/opt/Other/other-bin\n", false},
        // Both names in UTF-16BE, each followed by a byte that is not zero (U+4E00, or the end),
        // so neither little-endian form occurs at an odd offset either.
        {"UTF-16 big-endian does not count",
         utf16be("/opt/Quenlo Studio") + std::string("\x4e\x00", 2) + utf16be("studio-bin"), false},
        {"empty file", "", false},
    };
    auto dir = fresh_dir("bytes");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(dir / "Quenlo.desktop", c.bytes));
        EXPECT_EQ(shortcut_points_here(dir / "Quenlo.desktop", kExe), c.expected);
    }
    // A file that cannot be read counts as no match.
    EXPECT_FALSE(shortcut_points_here(dir / "missing.desktop", kExe));
    // An executable without a named folder never matches.
    ASSERT_TRUE(write_file(dir / "Quenlo.desktop", "/studio-bin"));
    // The file's bytes hold the whole path given here, so only the lack of a folder name can make
    // the answer false.
    EXPECT_FALSE(shortcut_points_here(dir / "Quenlo.desktop", "/studio-bin"));
    EXPECT_FALSE(shortcut_points_here(dir / "Quenlo.desktop", "studio-bin"));
    fs::remove_all(dir);
}

TEST(ShortcutMigration, RenamesInTheFirstOrTheSecondPass) {
    const std::string here = "Exec=\"/opt/Quenlo Studio/studio-bin\"\n";
    {
        SCOPED_TRACE("present at start");
        auto desk = fresh_dir("first");
        ASSERT_TRUE(write_file(desk / kOldShortcutName, here));
        std::vector<std::chrono::seconds> waits;
        bool renamed_before_second = false;
        // The callback runs before each pass. At the call with 20s the first pass is over, so a
        // new name present by then was made by that pass.
        migrate_desktop_shortcut(desk, kExe, [&](std::chrono::seconds d) {
            waits.push_back(d);
            if (d > 0s) renamed_before_second = fs::exists(desk / kNewShortcutName);
        });
        // The second wait takes place even though the first pass has already renamed the file.
        EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{0s, 20s}));
        EXPECT_TRUE(renamed_before_second);
        EXPECT_FALSE(fs::exists(desk / kOldShortcutName));
        EXPECT_EQ(*read_file(desk / kNewShortcutName), here);
        fs::remove_all(desk);
    }
    {
        SCOPED_TRACE("made during the wait");
        auto desk = fresh_dir("second");
        // The old shortcut appears only during the 20s wait, after the first pass has found
        // nothing, so only the second pass can rename it.
        migrate_desktop_shortcut(desk, kExe, [&](std::chrono::seconds d) {
            if (d == 20s) {
                // On failure ASSERT_TRUE returns from this lambda only, and the checks after the
                // migration still run.
                ASSERT_TRUE(write_file(desk / kOldShortcutName, here));
            }
        });
        EXPECT_FALSE(fs::exists(desk / kOldShortcutName));
        EXPECT_TRUE(fs::exists(desk / kNewShortcutName));
        fs::remove_all(desk);
    }
}

TEST(ShortcutMigration, LeavesTheFilesAlone) {
    struct Case {
        const char* name;
        std::string old_bytes;
        bool new_exists;
    };
    // In the first case the old shortcut does point here, so only the existing new file keeps it
    // from being renamed. In the others the new name is free and the bytes alone decide.
    const Case cases[] = {
        {"both present", "Exec=/opt/Quenlo Studio/studio-bin", true},
        {"another program", "Exec=/opt/Other/other", false},
        {"file name only", "Exec=/usr/local/bin/studio-bin", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto desk = fresh_dir("alone");
        ASSERT_TRUE(write_file(desk / kOldShortcutName, c.old_bytes));
        if (c.new_exists) {
            ASSERT_TRUE(write_file(desk / kNewShortcutName, "new"));
        }
        // The empty callback returns at once, so both passes run without delay.
        migrate_desktop_shortcut(desk, kExe, [](std::chrono::seconds) {});
        EXPECT_EQ(*read_file(desk / kOldShortcutName), c.old_bytes);
        if (c.new_exists) {
            EXPECT_EQ(*read_file(desk / kNewShortcutName), "new");
        } else {
            EXPECT_FALSE(fs::exists(desk / kNewShortcutName));
        }
        fs::remove_all(desk);
    }
}

// The answer depends on where the path really leads, not on how it is spelled. The expectations
// need a temporary directory outside /usr and /opt, and a system that has /usr/bin/env.
TEST(ShortcutMigration, OnlyACopyReallyBelowUsrOrOptIsInstalled) {
    auto dir = fresh_dir("installed");
    fs::create_directories(dir / "usr" / "bin");
    ASSERT_TRUE(write_file(dir / "usr" / "bin" / "studio", "x"));
    fs::create_symlink("/usr/bin/env", dir / "linked-env");
    fs::create_symlink(dir / "usr" / "bin" / "studio", dir / "opt-link");

    EXPECT_TRUE(is_installed_copy("/usr/bin/env"));
    EXPECT_TRUE(is_installed_copy(dir / "linked-env"));  // the link's target lies in /usr
    EXPECT_FALSE(is_installed_copy(dir / "usr" / "bin" / "studio"));  // a build tree's "usr"
    EXPECT_FALSE(is_installed_copy(dir / "opt-link"));
    // The text begins with /usr, but the path resolves to /tmp.
    EXPECT_FALSE(is_installed_copy("/usr/../tmp"));
    EXPECT_FALSE(is_installed_copy(dir / "missing"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quenlo
