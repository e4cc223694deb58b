// ONNX Runtime, loaded at run time: the library, one process-wide environment, model sessions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "base/error.h"

struct OrtSession;
struct OrtValue;

namespace quenlo {

// Sets ORT_DISABLE_TELEMETRY to "1" unless it already holds exactly that. Call first at start.
void disable_ort_telemetry();

// ORT_DYLIB_PATH when set, unchanged; otherwise the runtime library beside the running executable
// (the bare file name when that folder is unknown).
std::filesystem::path onnx_runtime_path();

// One input tensor of a model run; `values` must hold as many elements as `shape` describes.
struct OnnxInput {
    const char* name;
    std::vector<std::int64_t> shape;
    std::variant<std::span<const float>, std::span<const std::int64_t>> values;
};

struct OnnxValueRelease {
    void operator()(OrtValue* v) const;
};

// The outputs of one model run, each a 32-bit float tensor read as one flat sequence. The views
// stay valid while this object lives.
class OnnxOutputs {
  public:
    std::size_t size() const { return views_.size(); }
    std::span<const float> operator[](std::size_t i) const { return views_[i]; }

  private:
    friend class OnnxSession;
    std::vector<std::unique_ptr<OrtValue, OnnxValueRelease>> values_;
    std::vector<std::span<const float>> views_;
};

// A model session in the process-wide environment. Move-only. Runs may come from several threads.
class OnnxSession {
  public:
    OnnxSession() = default;
    explicit OnnxSession(OrtSession* s) : s_(s) {}
    OnnxSession(OnnxSession&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    OnnxSession& operator=(OnnxSession&& o) noexcept;
    OnnxSession(const OnnxSession&) = delete;
    OnnxSession& operator=(const OnnxSession&) = delete;
    ~OnnxSession();

    // Runs the model and returns the named outputs, in order. The error is the runtime's message.
    Result<OnnxOutputs> run(std::span<const OnnxInput> inputs,
                            std::span<const char* const> outputs) const;

  private:
    OrtSession* s_ = nullptr;
};

struct OnnxSessionOptions {
    // Whether the runtime's worker threads spin between the parts of a run and between runs. Off,
    // they sleep: a burst of many runs then costs far less processor time, and on a busy machine
    // the spinning threads no longer take the cores the working ones need.
    bool spin = true;
    // Intra-operation threads, the calling one among them. Each extra one is a thread made with
    // the session and a share of every run; a model whose runs are small runs fastest on the
    // calling thread alone, and its session is made sooner.
    int threads = 4;
};

// Loads the runtime and creates the environment on first use, then a session over the model file
// with the options' intra-operation threads. Runtime errors are returned unchanged; a library that
// cannot be loaded gives "load ONNX Runtime from {path}" over the loader's reason.
Result<OnnxSession> load_onnx_session(const std::filesystem::path& model,
                                      const OnnxSessionOptions& options = {});

// Takes out of the process the runtime library's pages that only its start needed: making the
// environment and the first session runs the code that registers every operator's schema and
// kernel, some 20 MB of the library in memory, once. The pages stay in the system's file cache;
// those a later run touches come back on first touch. Call after the sessions are made and have
// run once; before the runtime is loaded, nothing happens.
void release_onnx_runtime_start_pages();

}  // namespace quenlo
