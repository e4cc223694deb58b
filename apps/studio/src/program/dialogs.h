// The dialogs the program hands its commands, with the switches that let the window tests name
// the files a dialog would give instead of showing it. A variable that is set, even to the empty
// text, answers in place of the dialog:
//   QUENLO_TEST_DOCUMENT   the file for `FileUse::document` (`open_document`)
//   QUENLO_TEST_RECORDING  the file for `FileUse::recording` (`import_recording`)
//   QUENLO_TEST_CLIP       the file for `FileUse::clip` (`check_clip`)
//   QUENLO_TEST_SAVE_DIR   the folder every save goes to, under the offered file name
#pragma once

#include "apps/studio/src/state/command_services.h"

namespace quenlo {

// `dialog` for every file whose use has no variable set.
OpenDialog open_dialog_with_test_files(OpenDialog dialog);
// `dialog` unless QUENLO_TEST_SAVE_DIR is set.
SaveDialog save_dialog_with_test_folder(SaveDialog dialog);

}  // namespace quenlo
