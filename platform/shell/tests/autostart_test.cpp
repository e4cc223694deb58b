/*
 * Checks the desktop entry that Autostart writes, reads back and removes, and the parser for its
 * Exec value. GLib serves as a second, independent reader, so that a mistake shared by the writer
 * and its own reader still shows. Tests work on entries in a fresh folder: enable() writes the
 * file, is_enabled() and exe() report what it says, and disable() deletes it. The location test
 * instead steers for_user() through environment variables.
 */
#include "platform/shell/autostart.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/tests/temp_dir.h"
#include "platform/system/files.h"

namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;

// How GLib reads and launches the entry: the key file's string value, `%%` expanded, then the
// shell's word splitting.
struct GlibEntry {
    std::string type, name;
    // The program comes first, then its arguments; empty when the line could not be read or split.
    std::vector<std::string> argv;
};

// Problems are recorded with ADD_FAILURE because the ASSERT macros cannot be used in a function
// that returns a value. The caller then compares whatever was filled in.
GlibEntry read_with_glib(const fs::path& entry) {
    GlibEntry out;
    GKeyFile* kf = g_key_file_new();
    GError* error = nullptr;
    if (!g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, &error)) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        g_key_file_free(kf);
        return out;
    }
    auto get = [&](const char* key) {
        GError* e = nullptr;
        // This call already undoes the key file's own backslash escapes, so the shell splitting
        // below handles the second layer only. The returned string is ours to free.
        char* v = g_key_file_get_string(kf, "Desktop Entry", key, &e);
        if (!v) {
            ADD_FAILURE() << key << ": " << e->message;
            g_error_free(e);
            return std::string();
        }
        std::string s(v);
        g_free(v);
        return s;
    };
    out.type = get("Type");
    out.name = get("Name");
    std::string exec = get("Exec"), expanded;
    // Copies a character and steps over the second sign of a pair, so "100%%" becomes "100%". A
    // single percent sign stays as it is.
    for (std::size_t i = 0; i < exec.size(); ++i) {
        expanded += exec[i];
        if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
    }
    int argc = 0;
    char** argv = nullptr;
    // The error pointer is still null here, as GLib requires, because a failed load has already
    // returned.
    if (!g_shell_parse_argv(expanded.c_str(), &argc, &argv, &error)) {
        ADD_FAILURE() << exec << ": " << error->message;
        g_error_free(error);
    } else {
        out.argv.assign(argv, argv + argc);
        g_strfreev(argv);
    }
    g_key_file_free(kf);
    return out;
}

TEST(Autostart, RoundTripsAwkwardProgramPaths) {
    auto dir = fresh_test_dir();
    Autostart autostart(dir / "autostart/app.quenlo.studio.desktop");
    // These cover blanks, both kinds of quotes, characters a shell would expand, percent signs
    // that look like field codes, control characters and non-ASCII text. Each path must come back
    // as one literal word.
    const std::string paths[] = {
        "/usr/bin/studio",
        "/opt/My Apps/studio",
        "/opt/say \"hi\"/it's/studio",
        "/o/$HOME/`id`/back\\slash/100%/%U/studio",
        "/o/tab\there/new\nline/cr\r/studio",
        "/opt/grüße/スタジオ",
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        // The same entry is written again for each path, so enable() must also replace an existing
        // file, and the first call must create the folder.
        ASSERT_TRUE(autostart.enable(path));
        EXPECT_TRUE(autostart.is_enabled());
        auto exe = autostart.exe();
        ASSERT_TRUE(exe) << exe.error().chain();
        EXPECT_EQ(*exe, fs::path(path));
        auto glib = read_with_glib(autostart.entry());
        EXPECT_EQ(glib.type, "Application");
        EXPECT_EQ(glib.name, "Quenlo");
        EXPECT_EQ(glib.argv, (std::vector<std::string>{path, "--hidden"}));
    }
    // Only the entry itself is left in the folder.
    std::vector<fs::path> files;
    // A temporary file left behind by writing would show up in this listing.
    for (const auto& e : fs::directory_iterator(dir / "autostart")) files.push_back(e.path());
    EXPECT_EQ(files, std::vector<fs::path>{autostart.entry()});
}

TEST(Autostart, ExecLineIsQuotedOnlyWhereNeeded) {
    auto dir = fresh_test_dir();
    Autostart autostart(dir / "app.quenlo.studio.desktop");
    ASSERT_TRUE(autostart.enable("/opt/a \"b\"/studio"));
    // Two layers of escaping meet here. Inside the quotes a quote becomes \", and the key file
    // then doubles the backslash, so the file holds \\" before and after the b. The plain argument
    // --hidden gets no quotes.
    EXPECT_EQ(read_file(autostart.entry()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Quenlo\n"
              "Exec=\"/opt/a \\\\\"b\\\\\"/studio\" --hidden\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
}

TEST(Autostart, DisableRemovesAndIsEnabledFollows) {
    auto dir = fresh_test_dir();
    Autostart autostart(dir / "autostart/app.quenlo.studio.desktop");
    EXPECT_FALSE(autostart.is_enabled());
    EXPECT_EQ(autostart.exe(), std::nullopt);
    EXPECT_TRUE(autostart.disable());  // nothing there yet

    ASSERT_TRUE(autostart.enable("/usr/bin/studio"));
    EXPECT_TRUE(autostart.is_enabled());
    ASSERT_TRUE(autostart.disable());
    EXPECT_FALSE(fs::exists(autostart.entry()));
    EXPECT_FALSE(autostart.is_enabled());
    EXPECT_EQ(autostart.exe(), std::nullopt);

    // An entry the desktop switched off counts as off.
    for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        // Opening the stream truncates the entry, so each round holds just one of the two
        // switches. The folder must still exist, since the stream cannot create it: disable()
        // removes only the file.
        std::ofstream(autostart.entry())
            << "[Desktop Entry]\nType=Application\nExec=/usr/bin/studio --hidden\n"
            << off << "\n";
        EXPECT_FALSE(autostart.is_enabled()) << off;
        // The program can still be read from an entry that is switched off.
        EXPECT_EQ(autostart.exe(), fs::path("/usr/bin/studio"));
    }
}

TEST(Autostart, RefusesPathsAnEntryCannotHold) {
    auto dir = fresh_test_dir();
    Autostart autostart(dir / "app.quenlo.studio.desktop");
    EXPECT_EQ(autostart.enable("studio").error().chain(),
              "the program path studio is not absolute");
    // The byte 0xff never occurs in UTF-8, the encoding of key files.
    EXPECT_FALSE(autostart.enable("/opt/\xff/studio"));
    EXPECT_FALSE(fs::exists(autostart.entry()));
}

TEST(Autostart, ForUserFollowsXdgConfigHome) {
    auto dir = fresh_test_dir();
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    EXPECT_EQ(Autostart::for_user()->entry(), dir / "config/autostart/app.quenlo.studio.desktop");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    // A relative value is ignored and the folder under HOME is used, just as when the variable is
    // unset.
    EXPECT_EQ(Autostart::for_user()->entry(),
              dir / "home/.config/autostart/app.quenlo.studio.desktop");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(Autostart::for_user()->entry(),
              dir / "home/.config/autostart/app.quenlo.studio.desktop");
}

TEST(ParseExecValue, ReadsHandWrittenLinesAndRefusesBrokenOnes) {
    struct Case {
        std::string value;
        std::vector<std::string> argv;  // empty: an error
    } cases[] = {
        {"studio --hidden", {"studio", "--hidden"}},
        {"  /usr/bin/studio\t--hidden  ", {"/usr/bin/studio", "--hidden"}},
        {"\"/a b\" \"\"", {"/a b", ""}},
        {R"("/a\\$b\\`c\\"d\\\\e" x)", {"/a$b`c\"d\\e", "x"}},
        {"/usr/bin/x 100%%", {"/usr/bin/x", "100%"}},
        {"a\\sb", {"a", "b"}},
        {"/usr/bin/x %U", {}},
        {"\"/open", {}},
        {"\"/a\"b", {}},
        {"/a\\qb", {}},
        {R"("/a\\qb")", {}},
        {"/a\\", {}},
    };
    // The key file's escapes are undone before splitting, so a\sb gives two words. In the quoted
    // case, \\$ first becomes \$ and then $. Refused are a field code such as %U, an open quote,
    // text straight after a closing quote, an unknown escape in either layer and a trailing
    // backslash.
    for (const auto& c : cases) {
        auto r = parse_exec_value(c.value);
        // An empty list can stand for an error because no valid case here yields zero words; ""
        // counts as one empty word.
        if (c.argv.empty()) {
            EXPECT_FALSE(r) << c.value;
        } else {
            ASSERT_TRUE(r) << c.value << ": " << r.error().chain();
            EXPECT_EQ(*r, c.argv) << c.value;
        }
    }
}

}  // namespace
}  // namespace quenlo::platform
