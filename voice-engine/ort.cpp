/*
 * Loads ONNX Runtime through its C function table and runs models with it. load_onnx_session comes
 * first: it calls runtime(), which opens the library once, creates the environment and publishes
 * both in g_runtime. The other calls into the library go through api(), which needs that pointer
 * set. A run wraps the caller's arrays as tensors without copying, then returns the output tensors
 * together with float views into them. Status objects go through check, which turns them into
 * errors and frees them.
 */
#include "voice-engine/ort.h"

#include <onnxruntime_c_api.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/system/dynlib.h"
#include "platform/system/memory.h"

namespace quenlo {

namespace {

constexpr const char* kRuntimeFile = "libonnxruntime.so.1";
constexpr const char* kEnvironmentName = "tallowby";
// Every function used here is in the first version of the API table but AddSessionConfigEntry,
// which came with version 5.
constexpr uint32_t kApiVersion = 5;

// The loaded library, its function table and the process-wide environment. Made once and kept
// until the process ends.
struct Runtime {
    const OrtApi* api = nullptr;
    OrtEnv* env = nullptr;
    // Tells the runtime that the caller's buffers lie in ordinary memory when make_input wraps
    // them.
    OrtMemoryInfo* cpu = nullptr;
};

// Keeps two first loads from running at once. A failed load leaves g_runtime null, so the next
// call tries again.
std::mutex g_runtime_mu;
std::atomic<const Runtime*> g_runtime = nullptr;  // set once, under g_runtime_mu

// Must not be called before runtime() has succeeded, as the pointer is not tested.
const OrtApi& api() { return *g_runtime.load()->api; }

std::string trimmed(const char* message) {
    std::string s = message ? message : "unknown error";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Turns a status into an error with the runtime's message and frees it.
Status check(const OrtApi& a, OrtStatus* status) {
    // The C API reports success as a null status.
    if (!status) return {};
    // The message belongs to the status, so it is copied before the release.
    Error e(trimmed(a.GetErrorMessage(status)));
    a.ReleaseStatus(status);
    return std::unexpected(std::move(e));
}

Status check(OrtStatus* status) { return check(api(), status); }

Result<const Runtime*> runtime() {
    std::lock_guard lock(g_runtime_mu);
    if (const Runtime* r = g_runtime.load()) return r;

    // Done before the library is opened, so that its own start-up code already sees the variable.
    disable_ort_telemetry();
    const std::filesystem::path path = onnx_runtime_path();
    const std::string where = fmt::format("load ONNX Runtime from {}", path.string());
    ASSIGN_OR_RETURN(auto lib, platform::DynamicLibrary::open(path), where);
    using GetApiBase = const OrtApiBase* (*)();
    auto get_base = reinterpret_cast<GetApiBase>(lib.symbol("OrtGetApiBase"));
    const OrtApiBase* base = get_base ? get_base() : nullptr;
    // GetApi gives null when the library is too old for the requested version.
    const OrtApi* a = base ? base->GetApi(kApiVersion) : nullptr;
    if (!a) {
        return std::unexpected(
            Error(get_base ? "the library offers no usable API table" : "OrtGetApiBase not found")
                .context(where));
    }
    // The library stays loaded from here on, whatever happens below.
    lib.keep_loaded();

    auto r = std::make_unique<Runtime>();
    r->api = a;
    RETURN_IF_ERROR(check(*a, a->CreateEnv(ORT_LOGGING_LEVEL_WARNING, kEnvironmentName, &r->env)));
    // A failure here does not stop the load, but the status must still be freed.
    if (OrtStatus* st = a->DisableTelemetryEvents(r->env)) a->ReleaseStatus(st);
    if (auto s = check(*a, a->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &r->cpu));
        !s) {
        // The unique_ptr would free only the struct, not the environment it points to.
        a->ReleaseEnv(r->env);
        return std::unexpected(s.error());
    }
    // Published last, when all fields are filled, because other threads read the pointer without
    // taking the lock. The object is deliberately never deleted.
    g_runtime = r.release();
    return g_runtime.load();
}

using Value = std::unique_ptr<OrtValue, OnnxValueRelease>;

struct ShapeDeleter {
    void operator()(OrtTensorTypeAndShapeInfo* i) const { api().ReleaseTensorTypeAndShapeInfo(i); }
};

struct OptionsDeleter {
    void operator()(OrtSessionOptions* o) const { api().ReleaseSessionOptions(o); }
};

// An empty shape is a scalar and gives 1; {2, 3} gives 6. A negative dimension counts as 0, so
// such a shape matches only an empty input.
std::size_t element_count(const std::vector<std::int64_t>& shape) {
    std::size_t n = 1;
    for (std::int64_t d : shape) n *= d < 0 ? 0 : static_cast<std::size_t>(d);
    return n;
}

// The tensor refers to the caller's memory, so the data behind `in.values` must stay alive and
// unchanged until the run has ended.
Result<Value> make_input(const OnnxInput& in) {
    void* data = nullptr;
    std::size_t count = 0;
    std::size_t bytes = 0;
    ONNXTensorElementDataType type{};
    if (auto* f = std::get_if<std::span<const float>>(&in.values)) {
        // The C function takes a non-const pointer, for inputs too.
        data = const_cast<float*>(f->data());
        count = f->size();
        bytes = f->size_bytes();
        type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    } else {
        auto& i = std::get<std::span<const std::int64_t>>(in.values);
        data = const_cast<std::int64_t*>(i.data());
        count = i.size();
        bytes = i.size_bytes();
        type = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    }
    // Checked here so that the error names the input: a shape of {1, 4} with 3 values stops before
    // the runtime is called.
    if (count != element_count(in.shape))
        return fail(fmt::format("input {} holds {} values, its shape needs {}", in.name, count,
                                element_count(in.shape)));
    // The runtime never writes to an input; an empty tensor still needs a valid address.
    static std::int64_t empty = 0;
    if (!data) data = &empty;
    OrtValue* v = nullptr;
    RETURN_IF_ERROR(check(api().CreateTensorWithDataAsOrtValue(
        g_runtime.load()->cpu, data, bytes, in.shape.data(), in.shape.size(), type, &v)));
    return Value(v);
}

// The view borrows the tensor's own buffer and is valid only while `v` lives.
Result<std::span<const float>> output_view(OrtValue* v, const char* name) {
    OrtTensorTypeAndShapeInfo* raw = nullptr;
    RETURN_IF_ERROR(check(api().GetTensorTypeAndShape(v, &raw)));
    std::unique_ptr<OrtTensorTypeAndShapeInfo, ShapeDeleter> info(raw);
    ONNXTensorElementDataType type{};
    RETURN_IF_ERROR(check(api().GetTensorElementType(info.get(), &type)));
    // Must precede the cast to float below, which would misread any other element type.
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return fail(fmt::format("output {} is not a 32-bit float tensor", name));
    std::size_t count = 0;
    RETURN_IF_ERROR(check(api().GetTensorShapeElementCount(info.get(), &count)));
    if (count == 0) return std::span<const float>();
    void* data = nullptr;
    RETURN_IF_ERROR(check(api().GetTensorMutableData(v, &data)));
    return std::span<const float>(static_cast<const float*>(data), count);
}

}  // namespace

void disable_ort_telemetry() {
    const char* v = std::getenv("ORT_DISABLE_TELEMETRY");
    if (v && std::strcmp(v, "1") == 0) return;
    setenv("ORT_DISABLE_TELEMETRY", "1", 1);
}

std::filesystem::path onnx_runtime_path() {
    // A variable that is set but empty still wins and gives an empty path.
    if (const char* v = std::getenv("ORT_DYLIB_PATH")) return std::filesystem::path(v);
    std::error_code ec;
    // The link leads to the running executable wherever it was started from, and the error code
    // form keeps a failure from throwing.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return kRuntimeFile;
    return exe.parent_path() / kRuntimeFile;
}

void release_onnx_runtime_start_pages() {
    // The function table lies in the library's own constant data; the library is never unloaded.
    if (const Runtime* r = g_runtime.load()) platform::release_read_only_file_pages(r->api);
}

OnnxSession& OnnxSession::operator=(OnnxSession&& o) noexcept {
    if (this != &o) {
        if (s_) api().ReleaseSession(s_);
        // The source is emptied after the handover, otherwise both objects would release the same
        // session.
        s_ = o.s_;
        o.s_ = nullptr;
    }
    return *this;
}

OnnxSession::~OnnxSession() {
    // An empty or moved-from session skips api(), so it can be destroyed even if the runtime was
    // never loaded.
    if (s_) api().ReleaseSession(s_);
}

void OnnxValueRelease::operator()(OrtValue* v) const { api().ReleaseValue(v); }

Result<OnnxOutputs> OnnxSession::run(std::span<const OnnxInput> inputs,
                                     std::span<const char* const> outputs) const {
    if (!s_) return fail("no model session");
    // Owns the input tensors until the run is over; raw_inputs holds the same pointers in the form
    // the C call wants.
    std::vector<Value> values;
    std::vector<const OrtValue*> raw_inputs;
    std::vector<const char*> names;
    for (const OnnxInput& in : inputs) {
        ASSIGN_OR_RETURN(auto v, make_input(in));
        raw_inputs.push_back(v.get());
        names.push_back(in.name);
        values.push_back(std::move(v));
    }
    // Null entries ask the runtime to allocate the outputs itself.
    std::vector<OrtValue*> raw_outputs(outputs.size(), nullptr);
    OrtStatus* st = api().Run(s_, nullptr, names.data(), raw_inputs.data(), raw_inputs.size(),
                              outputs.data(), outputs.size(), raw_outputs.data());
    // Every output the runtime made is ours to release, whatever the status.
    OnnxOutputs out;
    for (OrtValue* v : raw_outputs) out.values_.emplace_back(v);
    RETURN_IF_ERROR(check(st));
    for (std::size_t i = 0; i < out.values_.size(); ++i) {
        // One output of another type fails the whole run, and the values already collected are
        // freed with `out`.
        ASSIGN_OR_RETURN(auto view, output_view(out.values_[i].get(), outputs[i]));
        out.views_.push_back(view);
    }
    // Moving the result leaves the tensors where they are, so the views stay valid.
    return out;
}

Result<OnnxSession> load_onnx_session(const std::filesystem::path& model,
                                      const OnnxSessionOptions& settings) {
    ASSIGN_OR_RETURN(auto rt, runtime());
    const OrtApi& a = *rt->api;
    OrtSessionOptions* raw = nullptr;
    RETURN_IF_ERROR(check(a.CreateSessionOptions(&raw)));
    // Frees the options on every way out, including success, as the session does not need them
    // once created.
    std::unique_ptr<OrtSessionOptions, OptionsDeleter> options(raw);
    RETURN_IF_ERROR(check(a.SetIntraOpNumThreads(options.get(), settings.threads)));
    // Spinning is the runtime's default, so only switching it off needs an entry.
    if (!settings.spin) {
        RETURN_IF_ERROR(
            check(a.AddSessionConfigEntry(options.get(), "session.intra_op.allow_spinning", "0")));
    }
    OrtSession* session = nullptr;
    RETURN_IF_ERROR(check(a.CreateSession(rt->env, model.c_str(), options.get(), &session)));
    return OnnxSession(session);
}

}  // namespace quenlo
