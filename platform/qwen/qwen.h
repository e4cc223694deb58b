/* qwen: offline speech synthesis behind a small C interface.
 *
 * An engine is made from two GGUF model files: a talker model, whose metadata names its kind
 * ("base" models speak in a voice taken from a recording), and a 12.5 Hz tokenizer model, which
 * fixes how a recording is cut into frames of codes. Speech comes out as mono 32-bit float samples
 * at 24,000 Hz, delivered in chunks through an audio callback while qt_synthesize runs.
 *
 * Conventions
 *   - Texts are NUL-terminated UTF-8. Records are plain C structs; fill each one with its
 *     *_default_params function (or zero it) before setting the fields you need.
 *   - Functions that can fail return QT_OK (0) or a negative QT_ERR_* code, or null for a handle.
 *     qt_last_error() then describes the failure. It is never null.
 *   - Nothing here throws; every callback type is noexcept when seen from C++.
 *
 * Voices
 *   - A speaker embedding from qt_extract_voice_ref sets the voice's pitch, pitch range, pace and
 *     timbre; the same embedding always gives the same voice. With a reference transcript and its
 *     codes the pace follows the reference recording's. The synthesiser's fine detail varies a
 *     little from call to call, so two takes of one text are alike but not sample-identical.
 *
 * Thread safety
 *   - Every function may be called from any thread. One engine handle may be used by several
 *     threads at once, except that qt_free must not overlap any other call on that handle.
 *   - The speech synthesiser inside is not reentrant: it makes the speech of one call at a time in
 *     the whole process, on the calling thread, running ahead of that call's callbacks (at most
 *     max_frames of speech is held). qt_extract_voice_ref does not wait for it.
 *   - The cancel and audio callbacks run on a thread of the library, one at a time, and never
 *     after qt_synthesize has returned. A callback that blocks delays only its own call.
 *   - qt_last_error() keeps one text per thread: it describes the last failure on the calling
 *     thread and stays valid until that thread's next failure.
 *   - The log callback may be called from any thread that is inside a library call; calls from
 *     different threads may overlap.
 */
#ifndef QWEN_QWEN_H
#define QWEN_QWEN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define QT_NOEXCEPT noexcept
extern "C" {
#else
#define QT_NOEXCEPT
#endif

#if defined(_WIN32)
#if defined(QWEN_BUILD)
#define QT_API __declspec(dllexport)
#else
#define QT_API __declspec(dllimport)
#endif
#else
#define QT_API __attribute__((visibility("default")))
#endif

/* Results. */
#define QT_OK 0
#define QT_ERR_INVALID_ARGUMENT (-1) /* a null pointer, an unknown language, a bad record field */
#define QT_ERR_MODEL (-2)            /* a model file that cannot be read or does not fit */
#define QT_ERR_SYNTHESIS (-3)        /* the synthesiser failed */
#define QT_ERR_AUDIO (-4)            /* a recording too short or silent to take a voice from */
#define QT_ERR_STOPPED (-5)          /* the cancel callback or the audio callback stopped it */
#define QT_ERR_NO_MEMORY (-6)
#define QT_ERR_INTERNAL (-7)

/* Log levels. */
#define QT_LOG_DEBUG 1
#define QT_LOG_INFO 2
#define QT_LOG_WARN 3
#define QT_LOG_ERROR 4

/* Audio frames: 12.5 per second of 24,000 Hz audio, 16 codes each. */
#define QT_SAMPLE_RATE 24000
#define QT_FRAME_SAMPLES 1920
#define QT_NUM_CODEBOOKS 16
#define QT_CODEBOOK_SIZE 2048
/* Floats in a speaker embedding made by qt_extract_voice_ref. */
#define QT_SPEAKER_EMBEDDING_SIZE 40

typedef struct qt_engine qt_engine;

/* Receives a run of samples; returns true to go on, false to stop synthesis. */
typedef bool (*qt_audio_callback)(const float* samples, int32_t count, void* user) QT_NOEXCEPT;
/* Polled before each chunk of audio; returns true to stop synthesis. */
typedef bool (*qt_cancel_callback)(void* user) QT_NOEXCEPT;
/* A log line without a line end; `message` may be null. */
typedef void (*qt_log_callback)(int32_t level, const char* message) QT_NOEXCEPT;

/* Creation of an engine; 48 bytes. */
typedef struct QtInitParams {
    int32_t sample_rate;        /* 0x00  output rate; only QT_SAMPLE_RATE is supported */
    int32_t reserved0;          /* 0x04 */
    const char* talker_path;    /* 0x08  talker model file */
    const char* tokenizer_path; /* 0x10  tokenizer model file */
    const char* espeak_data;    /* 0x18  folder of the synthesiser's data; null: the system's */
    uint64_t reserved1;         /* 0x20 */
    /* 0x28  options, null when none: "key=value" words separated by blanks. Known keys:
     *       "resampler-taps" = "8" (the default), "16" or "32": the length of the kernel that
     *       brings the synthesiser's 22,050 Hz to 24 kHz; longer ones keep more of the top
     *       octave at some cost in speed. */
    const char* extra;
} QtInitParams;

/* One synthesis; 176 bytes. */
typedef struct QtTtsParams {
    float speed;          /* 0x00  speaking-rate factor, 0.5..2.0; default 1.0 */
    float volume;         /* 0x04  gain, 0..2; default 1.0 */
    const char* text;     /* 0x08  text to speak */
    const char* language; /* 0x10  "english", "spanish", ... one of the model's */
    /* 0x18  frames per audio callback, 1..64, default 4; the first callback, which comes as soon
     *       as there is sound, and the last may hold less */
    int32_t chunk_frames;
    float pitch_scale;                /* 0x1c  factor on the voice's pitch, 0.5..2.0; default 1.0 */
    uint64_t reserved0[3];            /* 0x20 */
    const char* ref_text;             /* 0x38  transcript of the reference recording, or null */
    uint64_t reserved1;               /* 0x40 */
    int32_t max_frames;               /* 0x48  at most this many frames are produced */
    int32_t reserved2;                /* 0x4c */
    uint64_t reserved3[4];            /* 0x50 */
    qt_cancel_callback cancel;        /* 0x70  or null */
    void* cancel_user;                /* 0x78 */
    qt_audio_callback audio;          /* 0x80  null: the whole take goes to the QtAudio record */
    void* audio_user;                 /* 0x88 */
    const float* speaker_embedding;   /* 0x90  null for the model's own voice */
    int32_t speaker_embedding_length; /* 0x98  0 or QT_SPEAKER_EMBEDDING_SIZE */
    int32_t reserved4;                /* 0x9c */
    /* 0xa0  reference codes, ref_frames x QT_NUM_CODEBOOKS, frame by frame; with ref_text they
     *       set the speaking rate to the reference's */
    const int32_t* ref_codes;
    int32_t ref_frames; /* 0xa8 */
    int32_t reserved5;  /* 0xac */
} QtTtsParams;

/* The output of qt_synthesize; 24 bytes. Holds the samples only when no audio callback is set. */
typedef struct QtAudio {
    float* samples;      /* 0x00  owned by the library until qt_audio_free */
    int64_t count;       /* 0x08 */
    int32_t sample_rate; /* 0x10 */
    int32_t reserved;    /* 0x14 */
} QtAudio;

/* A voice reference taken from a recording; 32 bytes. */
typedef struct QtVoiceRef {
    float* speaker_embedding;         /* 0x00 */
    int32_t speaker_embedding_length; /* 0x08 */
    int32_t reserved;                 /* 0x0c */
    int32_t* codes;                   /* 0x10  frames x codebooks, frame by frame */
    int32_t frames;                   /* 0x18 */
    int32_t codebooks;                /* 0x1c */
} QtVoiceRef;

#ifdef __cplusplus
static_assert(sizeof(QtInitParams) == 48, "QtInitParams is 48 bytes");
static_assert(offsetof(QtInitParams, talker_path) == 0x08, "talker_path at 0x08");
static_assert(offsetof(QtInitParams, tokenizer_path) == 0x10, "tokenizer_path at 0x10");
static_assert(offsetof(QtInitParams, espeak_data) == 0x18, "espeak_data at 0x18");
static_assert(offsetof(QtInitParams, extra) == 0x28, "extra at 0x28");

static_assert(sizeof(QtTtsParams) == 176, "QtTtsParams is 176 bytes");
static_assert(offsetof(QtTtsParams, text) == 0x08, "text at 0x08");
static_assert(offsetof(QtTtsParams, language) == 0x10, "language at 0x10");
static_assert(offsetof(QtTtsParams, chunk_frames) == 0x18, "chunk_frames at 0x18");
static_assert(offsetof(QtTtsParams, ref_text) == 0x38, "ref_text at 0x38");
static_assert(offsetof(QtTtsParams, max_frames) == 0x48, "max_frames at 0x48");
static_assert(offsetof(QtTtsParams, cancel) == 0x70, "cancel at 0x70");
static_assert(offsetof(QtTtsParams, cancel_user) == 0x78, "cancel_user at 0x78");
static_assert(offsetof(QtTtsParams, audio) == 0x80, "audio at 0x80");
static_assert(offsetof(QtTtsParams, audio_user) == 0x88, "audio_user at 0x88");
static_assert(offsetof(QtTtsParams, speaker_embedding) == 0x90, "speaker_embedding at 0x90");
static_assert(offsetof(QtTtsParams, speaker_embedding_length) == 0x98, "length at 0x98");
static_assert(offsetof(QtTtsParams, ref_codes) == 0xa0, "ref_codes at 0xa0");
static_assert(offsetof(QtTtsParams, ref_frames) == 0xa8, "ref_frames at 0xa8");

static_assert(sizeof(QtAudio) == 24, "QtAudio is 24 bytes");

static_assert(sizeof(QtVoiceRef) == 32, "QtVoiceRef is 32 bytes");
static_assert(offsetof(QtVoiceRef, speaker_embedding) == 0, "embedding at 0");
static_assert(offsetof(QtVoiceRef, speaker_embedding_length) == 8, "embedding length at 8");
static_assert(offsetof(QtVoiceRef, codes) == 16, "codes at 16");
static_assert(offsetof(QtVoiceRef, frames) == 24, "frames at 24");
static_assert(offsetof(QtVoiceRef, codebooks) == 28, "codebooks at 28");
#else
_Static_assert(sizeof(QtInitParams) == 48, "QtInitParams is 48 bytes");
_Static_assert(sizeof(QtTtsParams) == 176, "QtTtsParams is 176 bytes");
_Static_assert(sizeof(QtAudio) == 24, "QtAudio is 24 bytes");
_Static_assert(sizeof(QtVoiceRef) == 32, "QtVoiceRef is 32 bytes");
#endif

/* Installs the log callback (null: no logging). `user` is reserved: pass null. */
QT_API void qt_log_set(qt_log_callback callback, void* user) QT_NOEXCEPT;

QT_API void qt_init_default_params(QtInitParams* params) QT_NOEXCEPT;
/* Loads both models; null on failure. */
QT_API qt_engine* qt_init(const QtInitParams* params) QT_NOEXCEPT;
/* The talker model's kind, such as "base"; "" for a null handle. Valid while the engine lives. */
QT_API const char* qt_model_type(const qt_engine* engine) QT_NOEXCEPT;
/* Destroys the engine; null is allowed. */
QT_API void qt_free(qt_engine* engine) QT_NOEXCEPT;

/* The calling thread's last failure; "" when there was none. Never null. */
QT_API const char* qt_last_error(void) QT_NOEXCEPT;

/* Defaults: speed 1, volume 1, 4 frames per chunk, pitch scale 1, 2,048 frames at most, every
 * pointer null. */
QT_API void qt_tts_default_params(QtTtsParams* params) QT_NOEXCEPT;
/* Speaks params->text. QT_OK when it ended (the frame limit ends it too), QT_ERR_STOPPED when a
 * callback stopped it. `out` is filled only when params->audio is null; release it with
 * qt_audio_free whatever the result. */
QT_API int32_t qt_synthesize(qt_engine* engine, const QtTtsParams* params,
                             QtAudio* out) QT_NOEXCEPT;
/* Releases what qt_synthesize put in `out` and zeroes it; null is allowed. */
QT_API void qt_audio_free(QtAudio* audio) QT_NOEXCEPT;

/* Takes a voice reference from mono 24,000 Hz samples: at least one second, not silent. */
QT_API int32_t qt_extract_voice_ref(qt_engine* engine, const float* samples, int32_t count,
                                    QtVoiceRef* out) QT_NOEXCEPT;
/* Releases the arrays of a voice reference and zeroes it; null is allowed. */
QT_API void qt_voice_ref_free(QtVoiceRef* ref) QT_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QWEN_QWEN_H */
