// The translation tables, one data file each; reached through `UI_TEXTS`.
#pragma once

#include "apps/studio/src/state/i18n.h"

namespace quenlo::i18n {

extern const UiTable UI_TEXTS_ES;
extern const UiTable UI_TEXTS_DE;
extern const UiTable UI_TEXTS_FR;
extern const UiTable UI_TEXTS_PT;
extern const UiTable UI_TEXTS_IT;
extern const UiTable UI_TEXTS_JA;
extern const UiTable UI_TEXTS_RU;

}  // namespace quenlo::i18n
