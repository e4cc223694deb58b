/*
 * Checks how locale names and the environment lead to a language, and which kind of failure bad
 * picture paths give, all without starting a tesseract engine. The environment cases run
 * recognition_language against a folder of stub data files, with LocaleEnv setting the variables
 * around each case. Those variables belong to the whole process, so the cases must run one after
 * another.
 */
#include "platform/ocr/recognizer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/tests/temp_dir.h"

namespace quenlo::platform {
namespace {

namespace fs = std::filesystem;

TEST(RecognitionLanguage, LocaleNamesMapToTesseractLanguages) {
    struct Case {
        const char* name;
        const char* tess;
    } cases[] = {
        {"en_US.UTF-8", "eng"},
        {"C", "eng"},
        {"POSIX", "eng"},
        {"C.UTF-8", "eng"},
        {"fr", "fra"},
        {"pt_BR", "por"},
        {"de_DE@euro", "deu"},
        {"es", "spa"},
        {"it_IT", "ita"},
        {"ja_JP", "jpn"},
        {"ru_RU.UTF-8", "rus"},
        {"nl_NL", ""},
        {"", ""},
        {"english", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tesseract_language(c.name), c.tess) << c.name;
}

// Sets the locale variables for one case and puts them back afterwards.
class LocaleEnv {
  public:
    // A null value unsets the variable while "" sets it to empty, so both forms of "no wish" can
    // be tested. TESSDATA_PREFIX points at the test's folder, which keeps languages installed on
    // the machine out of the result.
    LocaleEnv(const char* language, const char* all, const char* messages, const char* lang,
              const fs::path& tessdata) {
        set("LANGUAGE", language);
        set("LC_ALL", all);
        set("LC_MESSAGES", messages);
        set("LANG", lang);
        ::setenv("TESSDATA_PREFIX", tessdata.c_str(), 1);
    }
    ~LocaleEnv() {
        for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "TESSDATA_PREFIX"})
            ::unsetenv(v);
    }

  private:
    static void set(const char* name, const char* value) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
};

TEST(RecognitionLanguage, FirstInstalledLanguageOfTheEnvironment) {
    const fs::path dir = fresh_test_dir();
    // The content does not matter, since recognition_language only asks whether a regular file of
    // that name exists.
    for (const char* lang : {"eng", "fra", "rus"})
        std::ofstream(dir / (std::string(lang) + ".traineddata")) << "x";
    // A null expected means that the call must fail.
    struct Case {
        const char *language, *all, *messages, *lang;
        const char* expected;
    } cases[] = {
        {"de:fr:en", nullptr, nullptr, "en_US.UTF-8", "fra"},  // German has no data here
        {"nl", nullptr, nullptr, "ru_RU.UTF-8", "rus"},
        {nullptr, "fr_FR.UTF-8", "ru_RU", "en_US", "fra"},
        {nullptr, nullptr, "ru_RU", "en_US", "rus"},
        {nullptr, nullptr, nullptr, "C", "eng"},
        {nullptr, nullptr, nullptr, nullptr, "eng"},
        {"", "", "", "it_IT", nullptr},  // Italian wanted, its data missing
    };
    for (const auto& c : cases) {
        // Made anew in each round, so no case sees the variables of the one before.
        LocaleEnv env(c.language, c.all, c.messages, c.lang, dir);
        auto lang = recognition_language();
        if (!c.expected) {
            ASSERT_FALSE(lang);
            // The message names the first wanted language: it_IT maps to ita, which has no file
            // here.
            EXPECT_NE(lang.error().message().find("tesseract-ocr-ita"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(lang) << lang.error().chain();
        EXPECT_EQ(*lang, c.expected)
            << (c.language ? c.language : "-") << " " << (c.lang ? c.lang : "-");
    }
}

TEST(PictureFiles, MissingTextAndFolderAreTold) {
    const fs::path dir = fresh_test_dir();
    // The name says PNG but the content is text, so the failure must come from reading the header.
    std::ofstream(dir / "text.png") << "just some words, not a picture\n";
    auto missing = read_picture_size(dir / "gone.png");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, PictureFailure::cannot_open);
    auto text = read_picture_size(dir / "text.png");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, PictureFailure::cannot_read);
    // A folder can be opened for reading, so this rests on check_openable refusing it before any
    // decoder runs.
    auto folder = decode_picture(dir);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, PictureFailure::cannot_open);
}

}  // namespace
}  // namespace quenlo::platform
