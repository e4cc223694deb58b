/* qwen_fake: a scripted build of the qwen interface for the binding's tests.
 *
 * It exports the same qt_* functions as qwen.h (link it in place of the real library) and these
 * qt_fake_* controls. qt_synthesize plays the next scripted take chunk by chunk: before each chunk
 * it polls the cancel callback, then hands the chunk to the audio callback, stopping with
 * QT_ERR_STOPPED when either asks; it honours the frame limit and records every record it was
 * given. qt_extract_voice_ref answers with the scripted voice reference.
 *
 * Defaults the fake's *_default_params functions leave, so tests can tell a field that was set
 * from one that was kept: every byte is QT_FAKE_FILL except
 *   QtInitParams: talker_path and tokenizer_path null, extra = qt_fake_default_extra();
 *   QtTtsParams:  text, language, callbacks, user pointers and speaker embedding null, embedding
 *                 length 0, max_frames = the scripted default (2048), ref_text =
 *                 qt_fake_default_ref_text(), ref_codes = qt_fake_default_codes(), ref_frames =
 *                 QT_FAKE_DEFAULT_REF_FRAMES.
 *
 * The controls and records are guarded by one lock; callbacks run without it. Records stay valid
 * until qt_fake_reset.
 */
#ifndef QWEN_QWEN_FAKE_H
#define QWEN_QWEN_FAKE_H

#include "qwen.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QT_FAKE_FILL 0x5a
#define QT_FAKE_DEFAULT_REF_FRAMES (-7)

/* A run of samples: a square wave whose RMS is `level` (0: silence). */
typedef struct qt_fake_chunk {
    int32_t count;
    float level;
} qt_fake_chunk;

typedef struct qt_fake_init_record {
    QtInitParams params;     /* as received */
    const char* talker_path; /* copies; null where the pointer was null */
    const char* tokenizer_path;
    const char* extra;
} qt_fake_init_record;

typedef struct qt_fake_synth_record {
    QtTtsParams params; /* as received */
    const char* text;   /* copies; null where the pointer was null or kept its default */
    const char* language;
    const char* ref_text;
    const float* embedding; /* speaker_embedding_length values */
    const int32_t* codes;   /* ref_frames x the scripted codebook count, when set */
    int32_t codes_count;
    int32_t chunks;  /* chunks accepted by the audio callback */
    int64_t samples; /* samples in them */
    int32_t cancel_polls;
    int32_t result;
} qt_fake_synth_record;

/* Empties the script and the records and restores every default. */
QT_API void qt_fake_reset(void);
/* The model type the next engines report ("base" by default). */
QT_API void qt_fake_set_model_type(const char* type);
/* Makes qt_init fail with this error text; null makes it succeed again. */
QT_API void qt_fake_set_init_error(const char* text);
/* The frame limit qt_tts_default_params leaves (2048 by default). */
QT_API void qt_fake_set_default_max_frames(int32_t frames);
/* Codebooks per reference frame, for copying the reference codes (16 by default). */
QT_API void qt_fake_set_codebooks(int32_t codebooks);
/* Makes qt_synthesize wait this long before each chunk it plays, as a real synthesis takes
 * time (0, the default: no wait). */
QT_API void qt_fake_set_chunk_delay(int32_t milliseconds);
/* Makes qt_last_error return null instead of its text. */
QT_API void qt_fake_set_null_last_error(bool null_text);

/* Appends a take: `count` chunks, then `result` (with `error` as the last error when not 0).
 * Each qt_synthesize call plays the next take; with the script empty it plays nothing and
 * returns 0. */
QT_API void qt_fake_push_take(const qt_fake_chunk* chunks, int32_t count, int32_t result,
                              const char* error);
/* Appends `repeat` copies of one take. */
QT_API void qt_fake_push_takes(const qt_fake_chunk* chunks, int32_t count, int32_t result,
                               const char* error, int32_t repeat);
/* The answer of every following qt_extract_voice_ref call. */
QT_API void qt_fake_set_voice_ref(int32_t result, const char* error, const float* embedding,
                                  int32_t embedding_count, const int32_t* codes, int32_t frames,
                                  int32_t codebooks);
/* Sends one message through the installed log callback. */
QT_API void qt_fake_log(int32_t level, const char* message);
/* The user pointer last given to qt_log_set. */
QT_API void* qt_fake_log_user(void);

QT_API const char* qt_fake_default_extra(void);
QT_API const char* qt_fake_default_ref_text(void);
QT_API const int32_t* qt_fake_default_codes(void);

QT_API int32_t qt_fake_init_count(void);
QT_API const qt_fake_init_record* qt_fake_init_at(int32_t index);
QT_API int32_t qt_fake_synth_count(void);
QT_API const qt_fake_synth_record* qt_fake_synth_at(int32_t index);
/* Samples given to qt_extract_voice_ref, summed over its calls. */
QT_API int64_t qt_fake_extract_samples(void);
/* Calls of a qt_* function by name ("qt_free", "qt_audio_free", ...). */
QT_API int32_t qt_fake_calls(const char* function);
/* Engines made and not yet freed. */
QT_API int32_t qt_fake_live_engines(void);

#ifdef __cplusplus
}
#endif

#endif /* QWEN_QWEN_FAKE_H */
