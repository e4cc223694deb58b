// Whether the desktop asks for a light look: GSettings org.gnome.desktop.interface color-scheme is
// "prefer-light". The schema is looked up first (a missing one would abort); any failure counts
// as dark. Thread-safe.
#pragma once

namespace quenlo::platform {

bool prefers_light_theme();

}  // namespace quenlo::platform
