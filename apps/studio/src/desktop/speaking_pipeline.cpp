/*
 * Connects the desktop's `speak`, `synthesize` and `stop` hooks to the reading and synthesis
 * functions, so the action threads reach speech only through `Desktop`.
 */
#include <atomic>

#include "apps/studio/src/speaking/reading.h"
#include "apps/studio/src/speaking/synthesis.h"
#include "apps/studio/src/desktop/actions.h"

namespace quenlo {

void use_speaking_pipeline(Desktop& desktop) {
    desktop.speak = [](AppState& state, std::string_view text, std::string_view label,
                       const Translate& translate) {
        return speak_text(state, text, std::nullopt, label, translate);
    };
    desktop.synthesize = [](AppState& state, std::string_view text,
                            std::shared_ptr<const Voice> voice,
                            const Translate& translate) -> SynthesisResult {
        // Nothing sets this flag, and being static it stays valid however long the synthesis holds
        // the reference.
        static const std::atomic<bool> never{false};
        return synthesize_text(state, text, std::move(voice), true, never, {}, translate);
    };
    desktop.stop = [](AppState& state) { stop_reading(state); };
}

}  // namespace quenlo
