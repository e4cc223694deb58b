// A command's answer as the front end receives it.
#pragma once

#include <string>

#include "base/error.h"

namespace quenlo {

// The JSON text of the result ("null" for none), or for the commands that answer audio the raw
// bytes of the file; else the error, its messages already in the interface language. The page
// receives the error's chain as the call's rejection.
using CommandAnswer = Result<std::string>;

}  // namespace quenlo
