/* The interface seen from C: sizes and offsets as the C compiler lays them out. */
#include <stddef.h>

#include "qwen.h"

void qt_header_c_layout(size_t out[8]) {
    out[0] = sizeof(QtInitParams);
    out[1] = sizeof(QtTtsParams);
    out[2] = sizeof(QtAudio);
    out[3] = sizeof(QtVoiceRef);
    out[4] = offsetof(QtInitParams, extra);
    out[5] = offsetof(QtTtsParams, max_frames);
    out[6] = offsetof(QtTtsParams, ref_frames);
    out[7] = offsetof(QtVoiceRef, codebooks);
}
