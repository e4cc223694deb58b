/*
 * Turns an error into the JSON record of a failed call, from the lines i18n::page_error words for
 * the user.
 */
#include "apps/studio/src/state/command_answer.h"

#include <vector>

#include "apps/studio/src/state/i18n.h"
#include "base/json.h"

namespace quenlo {

std::string failure_record(const Error& error, const Translate& translate,
                           std::string_view general) {
    const Error page = i18n::page_error(error, translate, general);
    const auto& lines = page.messages();
    // One line or none makes an empty range, so causes is []; of three lines, the last two become
    // causes.
    const std::vector<std::string> causes(lines.size() > 1 ? lines.begin() + 1 : lines.end(),
                                          lines.end());
    JsonWriter w(false);
    w.begin_object()
        .member("message", lines.empty() ? std::string() : lines.front())
        .member("causes", causes)
        .member("kind", kind_name(page.kind()))
        .end_object();
    return w.take();
}

}  // namespace quenlo
