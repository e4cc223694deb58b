// The programs that `studio` starts lie beside it in the build folder, under the names its code
// looks for, and each of them runs: the PDF text reader, the PDF page renderer and the companion
// that the agents' files name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "apps/studio/src/agents/agent_files.h"
#include "docread/limits.h"
#include "docread/pdf.h"
#include "docread/tests/book_fixtures.h"
#include "platform/ocr/pdf_pages.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;

class ProgramHelpers : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quenlo_helpers_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        pdf_ = dir_ / "two pages.pdf";
        testing_fixtures::write_pdf(pdf_, {{"The first page speaks."}, {"The second one too."}});
    }
    void TearDown() override { fs::remove_all(dir_); }

    const fs::path studio_dir_ = fs::path(QUENLO_STUDIO).parent_path();
    fs::path dir_, pdf_;
};

TEST_F(ProgramHelpers, ThePdfTextReaderLiesBesideTheProgramAndReadsTheTextLayer) {
    const fs::path helper = studio_dir_ / kPdfHelperName;
    ASSERT_EQ(access(helper.c_str(), X_OK), 0) << helper << " is missing";
    ReadBudget budget;
    auto text = read_pdf_text(pdf_, budget, {.helper = helper});
    ASSERT_TRUE(text) << text.error().chain();
    EXPECT_NE(text->find("The first page speaks."), std::string::npos) << *text;
    EXPECT_NE(text->find("The second one too."), std::string::npos) << *text;
}

TEST_F(ProgramHelpers, ThePdfPageRendererLiesBesideTheProgramAndMeasuresPages) {
    const fs::path helper = studio_dir_ / platform::kPdfPageHelperName;
    ASSERT_EQ(access(helper.c_str(), X_OK), 0) << helper << " is missing";
    auto sizes = platform::pdf_page_sizes(pdf_, {.helper = helper});
    ASSERT_TRUE(sizes) << sizes.error().chain();
    EXPECT_EQ(sizes->size(), 2u);
}

TEST_F(ProgramHelpers, TheCompanionLiesBesideTheProgram) {
    auto say = companion_path_beside(QUENLO_STUDIO);
    ASSERT_TRUE(say) << say.error().chain();
    EXPECT_EQ(access(say->c_str(), X_OK), 0) << *say;
}

}  // namespace
}  // namespace quenlo
