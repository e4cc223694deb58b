/*
 * Runs `open_clipboard` against a clipboard that refuses a set number of opens, and checks whether
 * it got in, how often it tried and how the final error reads.
 */
#include "platform/system/clipboard.h"

#include <gtest/gtest.h>

namespace quenlo {
namespace {

// Refuses the first `busy` opens, as a clipboard another program holds.
class HeldClipboard : public Clipboard {
  public:
    explicit HeldClipboard(int busy) : busy_(busy) {}
    Status open() override {
        ++opens;
        // `opens` is raised before the comparison, so it counts this call too: with `busy` 3,
        // calls 1 to 3 fail and call 4 succeeds.
        if (opens <= busy_) return fail("held by another program");
        return {};
    }
    Status empty() override { return {}; }
    Status set_files(std::span<const std::filesystem::path>) override { return {}; }
    void close() override {}

    int opens = 0;

  private:
    int busy_;
};

TEST(OpenClipboard, TriesUntilTheClipboardIsFreeOrTheTriesRunOut) {
    struct Case {
        int busy;
        int tries;
        bool opened;
        int opens;
    };
    // Rows three and four sit on the boundary: 5 refusals leave the sixth try to succeed, while 6
    // use up all six.
    const Case cases[] = {
        {0, 6, true, 1}, {3, 6, true, 4}, {5, 6, true, 6}, {6, 6, false, 6}, {1000, 10, false, 10},
    };
    for (const auto& c : cases) {
        HeldClipboard board(c.busy);
        Status s = open_clipboard(board, c.tries, std::chrono::milliseconds(0));
        const std::string row =
            "busy " + std::to_string(c.busy) + ", tries " + std::to_string(c.tries);
        EXPECT_EQ(s.has_value(), c.opened) << row;
        EXPECT_EQ(board.opens, c.opens) << row;
        if (!s) {
            EXPECT_EQ(s.error().chain(), "open the clipboard: held by another program") << row;
        }
    }
}

}  // namespace
}  // namespace quenlo
