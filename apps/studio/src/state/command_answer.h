// A command's answer as the front end receives it.
#pragma once

#include <string>
#include <string_view>

#include "apps/studio/src/state/command_services.h"
#include "base/error.h"

namespace quenlo {

// The JSON text of the result ("null" for none), or for the commands that answer audio the raw
// bytes of the file; else the error. The page receives the error as its failure record.
using CommandAnswer = Result<std::string>;

// What leads a failure none of whose lines is one of our texts.
inline constexpr std::string_view kGeneralFailure = "Something went wrong.";

// The record a failed call rejects with, as compact JSON:
//   {"message": text, "causes": [text, ...], "kind": name}
// the lines of `i18n::page_error`, led by `general` when none of the error's lines is ours: the
// first is the message, the others its causes in order, outermost first; the kind is `kind_name`
// of the error's kind ("none" without one). The page shows the lines as they are. Events that
// carry a failure carry the same record.
std::string failure_record(const Error& error, const Translate& translate,
                           std::string_view general = kGeneralFailure);

}  // namespace quenlo
