/*
 * Checks the packaged front end and the application context built from it: which file a request is
 * served, the script hashes, the content security policy, the window, the grants and the updater
 * settings. Packaged bytes are compared with the files of the source tree, and hashes with those
 * computed by Python, so the tests need that tree and /usr/bin/python3 at run time. Several exact
 * counts are fixed here and must change together with the user interface files, the grants or the
 * scripts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>

#include "apps/studio/src/program/context.h"

namespace quenlo::studio {
namespace {

// A file that cannot be opened gives an empty text, so the comparison with packaged bytes then
// fails unless those are empty too.
std::string source_file(const std::string& rel) {
    std::ifstream in(std::string(QUENLO_SOURCE_DIR) + "/" + rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The CSP hash of a file, computed by Python's hashlib as a second opinion.
std::string python_hash(const std::string& rel) {
    std::string cmd =
        "/usr/bin/python3 -c \"import hashlib,base64,sys;"
        "print(base64.b64encode(hashlib.sha256(open(sys.argv[1],'rb').read())"
        ".digest()).decode())\" " +
        std::string(QUENLO_SOURCE_DIR) + "/" + rel;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[128] = {};
    // When Python prints nothing the result stays empty, and the hash made from it matches no real
    // one.
    std::string out = fgets(buf, sizeof buf, p) ? buf : "";
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // The single quotes are part of the policy's syntax for a hash source.
    return "'sha256-" + out + "'";
}

TEST(PackagedFrontEnd, ResolvesPathsWithTheFallbacks) {
    auto fe = PackagedFrontEnd::packaged();
    EXPECT_EQ(fe.files().size(), 26u);
    // The rows cover an exact path, a missing ".html", a trailing slash, percent escapes ("%2F" is
    // "/", "%61" is "a") and unknown paths, which get the index page.
    struct Case {
        const char* request;
        const char* served;
    } cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/badge", "/badge.html"},
        {"/badge.html/", "/badge.html"},
        {"/lang/fr.js", "/lang/fr.js"},
        {"/lang%2Ffr.js", "/lang/fr.js"},
        {"/lang/de.js", "/index.html"},
        {"/no/such/page", "/index.html"},
        {"/fonts/inter.woff2", "/fonts/inter.woff2"},
        {"/%61pp.js", "/app.js"},
    };
    for (auto c : cases) {
        auto found = fe.resolve(c.request);
        ASSERT_TRUE(found) << c.request;
        EXPECT_EQ(found->path, c.served) << c.request;
        // The bytes must belong to the file named in the result, not merely come with the right
        // path.
        EXPECT_EQ(found->bytes, *fe.get(c.served)) << c.request;
    }
    EXPECT_EQ(*fe.get("/lang/fr.js"), source_file("ui/lang/fr.js"));
    EXPECT_EQ(*fe.get("/app.js"), source_file("ui/app.js"));
    EXPECT_EQ(*fe.get("/fonts/jetbrains-mono.woff2"),
              source_file("third_party/fontsource-jetbrains-mono/files/"
                          "jetbrains-mono-latin-400-normal.woff2"));
    // Unlike `resolve`, `get` has no fallback: the key needs its leading slash, and an unknown
    // name gives nothing.
    EXPECT_FALSE(fe.get("app.js"));
    EXPECT_FALSE(fe.get("/nope.js"));
}

TEST(PackagedFrontEnd, BrokenFileOrMissingIndexFails) {
    static const unsigned char kJunk[] = {1, 2, 3, 4, 5};
    // The table has an index entry, but its bytes cannot be unpacked; lookup must then give
    // nothing instead of the raw bytes.
    static const PackagedFile kFiles[] = {{"/index.html", kJunk}};
    PackagedFrontEnd broken(kFiles, {}, {});
    EXPECT_FALSE(broken.get("/index.html"));
    EXPECT_FALSE(broken.resolve("/"));
    // Without an index page the last fallback has nothing to serve, so even "/" fails.
    PackagedFrontEnd empty({}, {}, {});
    EXPECT_FALSE(empty.resolve("/"));
}

// One hash for each script file of ui/, whichever folder it is in: a script that the build leaves
// out of the table has no hash, and a page that loads it is refused.
TEST(PackagedFrontEnd, OneScriptHashForEachScriptFile) {
    namespace fs = std::filesystem;
    auto fe = PackagedFrontEnd::packaged();
    const fs::path ui = fs::path(QUENLO_SOURCE_DIR) / "ui";
    std::vector<std::string> expected;
    for (const auto& entry : fs::recursive_directory_iterator(ui)) {
        if (entry.path().extension() != ".js") continue;
        const auto rel = fs::relative(entry.path(), ui).generic_string();
        expected.push_back(python_hash("ui/" + rel));
        // Compared without dereferencing, so a script absent from the package is reported as a
        // mismatch with its name.
        EXPECT_EQ(fe.get("/" + rel), source_file("ui/" + rel)) << rel;
    }
    EXPECT_EQ(expected.size(), 16u);
    // Directory iteration has no set order, so both lists are sorted before they are compared.
    std::ranges::sort(expected);
    for (const char* page : {"/index.html", "/badge.html"}) {
        auto hashes = fe.hashes(page);
        std::ranges::sort(hashes);
        EXPECT_EQ(hashes, expected) << page;
    }
    // A SHA-256 digest of 32 bytes is 44 characters in base64; "sha256-" adds 7 and the two quotes
    // 2, which makes 53.
    for (const auto& h : expected) EXPECT_EQ(h.size(), 53u) << h;
}

// Every script the main page loads is a packaged file.
TEST(PackagedFrontEnd, TheMainPageLoadsOnlyPackagedScripts) {
    auto fe = PackagedFrontEnd::packaged();
    const auto page = *fe.get("/index.html");
    const std::regex src(R"re(<script src="([^"]+)")re");
    int scripts = 0;
    for (std::sregex_iterator it(page.begin(), page.end(), src), end; it != end; ++it, ++scripts)
        EXPECT_TRUE(fe.get("/" + (*it)[1].str())) << (*it)[1];
    // The count keeps the loop from passing without a check when the pattern matches no tag.
    EXPECT_EQ(scripts, 11);
}

TEST(AppContext, EveryPageCarriesThePolicyWithTheHashes) {
    auto context =
        std::make_shared<const AppContext>(generate_context(PackagedFrontEnd::packaged()));
    auto config = shell_config(context, false);
    auto hashes = context->frontend.hashes("/index.html");
    std::string script_src = "script-src 'self'";
    // The hashes are joined in the order the front end returns them, and the policy must list them
    // in that same order.
    for (const auto& h : hashes) script_src += " " + h;
    // "/whatever" is no packaged file: it gets the index page, which must carry the policy as
    // well.
    for (const char* page : {"/", "/index.html", "/badge", "/whatever"}) {
        auto r = config.resolver(page);
        ASSERT_TRUE(r) << page;
        EXPECT_EQ(r->mime, "text/html") << page;
        EXPECT_EQ(r->content_security_policy,
                  "default-src 'self'; " + script_src +
                      "; style-src 'self' 'unsafe-inline'; media-src 'self' blob: "
                      "http://asset.localhost asset:; img-src 'self' data:")
            << page;
    }
    auto js = config.resolver("/app.js");
    ASSERT_TRUE(js);
    EXPECT_EQ(js->mime, "text/javascript");
    // The policy goes with HTML pages; a script is served without one.
    EXPECT_TRUE(js->content_security_policy.empty());
    EXPECT_EQ(config.resolver("/fonts/inter.woff2")->mime, "font/woff2");
}

TEST(AppContext, IdentityWindowGrantsAndUpdater) {
    auto c = generate_context(PackagedFrontEnd::packaged());
    EXPECT_EQ(c.product_name, "Quenlo");
    EXPECT_EQ(c.version, "1.2.0");
    EXPECT_EQ(c.identifier, "app.quenlo.studio");
    EXPECT_EQ(c.package.version, (SemVer{1, 2, 0}));
    EXPECT_EQ(c.package.package_name, "studio");
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Tallowby");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height),
              std::make_tuple(1100, 760, 420, 520));
    EXPECT_TRUE(w.visible);
    EXPECT_TRUE(c.asset_scope.empty());

    EXPECT_EQ(c.granted.size(), 92u);
    for (const auto& [key, grants] : c.granted) {
        // Each command has a single grant, for the main window and local content only, so a second
        // grant or another window fails here.
        ASSERT_EQ(grants.size(), 1u) << key;
        EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"}) << key;
        EXPECT_EQ(grants[0].context, "local");
    }
    for (const char* key : {"plugin:event|listen", "plugin:event|unlisten", "plugin:app|version",
                            "plugin:window|inner_size", "plugin:window|internal_toggle_maximize"})
        EXPECT_TRUE(c.granted.contains(key)) << key;
    // Commands the page must not be able to call; adding one to the grants breaks this check.
    for (const char* key :
         {"plugin:window|hide", "plugin:window|close", "plugin:window|set_size",
          "plugin:dialog|open", "plugin:notification|notify", "plugin:autostart|enable",
          "plugin:updater|check", "plugin:global-shortcut|register"})
        EXPECT_FALSE(c.granted.contains(key)) << key;

    const auto& updater = c.plugins["updater"];
    std::vector<std::string> keys;
    for (auto it = updater.begin(); it != updater.end(); ++it) keys.push_back(it.key());
    // The whole list is compared, so an additional updater key fails as well as a missing one.
    EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
    EXPECT_EQ(updater["windows"]["installMode"], "passive");
    for (const auto& e : updater["endpoints"])
        EXPECT_TRUE(e.get<std::string>().starts_with("https://")) << e;
    EXPECT_EQ(c.global_api_scripts.size(), 6u);
}

TEST(AppContext, SemVerText) {
    EXPECT_EQ(parse_semver("1.2.0"), (SemVer{1, 2, 0}));
    EXPECT_EQ(parse_semver("10.20.30"), (SemVer{10, 20, 30}));
    // Exactly three numeric parts are accepted: too few, a trailing dot, an empty part, letters
    // and a pre-release suffix are all refused.
    for (const char* bad : {"", "1.2", "1.2.0.", "1..0", "a.b.c", "1.2.0-rc"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
}  // namespace quenlo::studio
