// The reading library's commands: thin layers over one store operation each. The body that opens
// a library document sits beside them.
#pragma once

#include <cstdint>
#include <string_view>

#include "apps/studio/src/state/command_services.h"
#include "apps/studio/src/state/command_answer.h"
#include "apps/studio/src/stores/library.h"
#include "base/error.h"

namespace quenlo {

struct AppState;

// Every readable document, most recently opened first, as a JSON array.
std::string library_list(const Library& library);
// The position clamped to the document's len16; `finished` as given; `opened` left alone.
Status set_library_position(const Library& library, std::string_view id, std::uint64_t position,
                            bool finished);
CommandAnswer library_delete(const Library& library, std::string_view id,
                             const Translate& translate);

}  // namespace quenlo
