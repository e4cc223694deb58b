/*
 * Runs a private pulseaudio process with a null sink in a temporary folder, and records what
 * reaches that sink through its monitor. Starting it means forking the server, retrying a
 * connection until it answers, then opening a silent stream that keeps the sink's latency low.
 * That connection and stream last as long as the server object, whose destructor takes everything
 * down in reverse order. The recorder is a separate client that collects samples on its own thread
 * until it is stopped.
 */
#include "platform/audio/test_pulse_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "platform/audio/output.h"
#include "platform/audio/pulse_connection.h"

namespace quenlo::audio {

Result<std::unique_ptr<TestPulseServer>> TestPulseServer::start() {
    // Owned from the start, so each early return runs the destructor, which removes whatever
    // exists by then: stream, connection, process and folder.
    std::unique_ptr<TestPulseServer> s(new TestPulseServer());
    std::string templ = (std::filesystem::temp_directory_path() / "quenlo-pulse-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so templ names the real folder
    // afterwards.
    if (!mkdtemp(templ.data())) return std::unexpected(errno_error(errno).context("make a folder"));
    s->dir_ = templ;
    auto socket = s->dir_ / "native";
    s->server_ = "unix:" + socket.string();

    std::vector<std::string> args = {
        "pulseaudio",
        "--daemonize=no",
        "-n",  // no default script: only the modules below
        "--exit-idle-time=-1",
        "--disable-shm=yes",
        "--use-pid-file=no",
        "--log-target=stderr",
        "--log-level=error",
        fmt::format("--load=module-null-sink sink_name={} rate=48000 channels=2", kSinkName),
        fmt::format("--load=module-native-protocol-unix socket={} auth-anonymous=1",
                    socket.string()),
    };
    // This is the server's whole environment. Home, runtime and configuration paths lead into the
    // temporary folder, which keeps the user's own pulseaudio setup out of the test.
    std::vector<std::string> env_strings = {
        "HOME=" + s->dir_.string(),
        "PULSE_RUNTIME_PATH=" + (s->dir_ / "runtime").string(),
        "XDG_RUNTIME_DIR=" + s->dir_.string(),
        "XDG_CONFIG_HOME=" + (s->dir_ / "config").string(),
        std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
    };
    // These point into args and env_strings, which must not change until the exec. They are built
    // before the fork because a child forked from a threaded process should not allocate memory.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The server's output goes to a log file in its folder, never to the test's own streams, and
    // it is ended with the test process however that ends.
    std::string log = (s->dir_ / "pulseaudio.log").string();
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return std::unexpected(errno_error(errno).context("start pulseaudio"));
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would ever come; the changed
        // parent id reveals that case.
        if (getppid() != parent) _exit(127);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null_in = open("/dev/null", O_RDONLY);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        if (null_in >= 0) dup2(null_in, STDIN_FILENO);
        execvpe("pulseaudio", argv.data(), envp.data());
        // Reached only when the exec fails. _exit skips the exit handlers and stream buffers
        // copied from the test process.
        _exit(127);
    }
    s->pid_ = pid;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The socket appears some time after the fork, so failed connections are expected at first.
    // The loop ends with a connection, with the server's exit, or with the last connection error
    // once 10 s have passed.
    while (true) {
        PulseOptions options;
        options.server = s->server_;
        options.connect_timeout = std::chrono::milliseconds(500);
        auto c = PulseConnection::connect(options);
        if (c) {
            s->keeper_ = std::move(*c);
            break;
        }
        int status;
        if (waitpid(s->pid_, &status, WNOHANG) == s->pid_) {
            // The process has been reaped and its id may be reused, so the destructor must neither
            // signal nor wait for it.
            s->pid_ = -1;
            return fail("pulseaudio ended at start");
        }
        if (std::chrono::steady_clock::now() > deadline)
            return std::unexpected(std::move(c.error()).context("wait for pulseaudio"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    RETURN_IF_ERROR(s->hold_low_latency());
    return s;
}

// The null sink renders in blocks as long as the lowest latency its clients ask for, 2 s when none
// asks. A silent stream that asks for 20 ms stays connected, and the sink is suspended and resumed
// once so that its first block is already a short one: what tests play then reaches the monitor
// and finishes at about the pace a real device would give.
Status TestPulseServer::hold_low_latency() {
    auto& c = *keeper_;
    PulseLock lock(c);
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kSampleRate, 1};
    // Stored in the member at once, so the destructor releases the stream if a later step fails.
    keeper_stream_ = pa_stream_new(c.context(), "keeper", &spec, nullptr);
    if (!keeper_stream_) return fail("keeper stream: " + c.last_error());
    pa_stream_set_state_callback(
        keeper_stream_, [](pa_stream*, void* u) { static_cast<PulseConnection*>(u)->signal(); },
        &c);
    pa_buffer_attr attr;
    // The value -1 leaves a field to the server; only tlength is chosen here.
    attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
    // 20 ms of mono float samples: at 48000 samples a second that would be 960 samples, or 3840
    // bytes.
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));
    // PA_STREAM_ADJUST_LATENCY makes the sink's own latency follow tlength; without it the request
    // would only size this stream's buffer.
    if (pa_stream_connect_playback(keeper_stream_, kSinkName, &attr, PA_STREAM_ADJUST_LATENCY,
                                   nullptr, nullptr) < 0)
        return fail("keeper stream: " + c.last_error());
    // The stream leaves PA_STREAM_CREATING on failure as well as on success, so the state is
    // checked again for READY.
    if (!c.wait_locked([&] { return pa_stream_get_state(keeper_stream_) != PA_STREAM_CREATING; }) ||
        pa_stream_get_state(keeper_stream_) != PA_STREAM_READY)
        return fail("keeper stream: " + c.last_error());
    for (int suspend : {1, 0}) {
        bool done = false;
        struct Done {
            bool* done;
            PulseConnection* c;
        } d{&done, &c};
        pa_operation* op = pa_context_suspend_sink_by_name(
            c.context(), kSinkName, suspend,
            [](pa_context*, int, void* u) {
                auto* d = static_cast<Done*>(u);
                *d->done = true;
                d->c->signal();
            },
            &d);
        if (!op) return fail("suspend the test sink: " + c.last_error());
        c.wait_locked([&] { return done; });
        pa_operation_unref(op);
    }
    return {};
}

TestPulseServer::~TestPulseServer() {
    if (keeper_stream_) {
        PulseLock lock(*keeper_);
        // Cleared first, since disconnecting changes the state and would call back into the
        // connection. The block then ends so that the lock is released before the connection it
        // refers to is destroyed.
        pa_stream_set_state_callback(keeper_stream_, nullptr, nullptr);
        pa_stream_disconnect(keeper_stream_);
        pa_stream_unref(keeper_stream_);
    }
    keeper_.reset();
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        // Waiting reaps the child and ensures that it no longer writes to the folder when that is
        // removed.
        waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    // The error_code form reports failure without throwing, which a destructor must not do.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

Result<std::unique_ptr<MonitorRecorder>> MonitorRecorder::start(const TestPulseServer& server) {
    std::unique_ptr<MonitorRecorder> r(new MonitorRecorder());
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kSampleRate, 1};
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // For recording, fragsize sets how much arrives at a time; 20 ms keeps the recorder close
    // behind the sink.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    int err = 0;
    std::string device = std::string(TestPulseServer::kSinkName) + ".monitor";
    pa_simple* simple = pa_simple_new(server.server().c_str(), "quenlo-test", PA_STREAM_RECORD,
                                      device.c_str(), "monitor", &spec, nullptr, &attr, &err);
    if (!simple) return fail(fmt::format("record {}: {}", device, pa_strerror(err)));
    r->simple_ = simple;
    // The thread uses the recorder through a plain pointer, which stays valid because the
    // destructor joins the thread through stop().
    r->thread_ = std::thread([rec = r.get(), simple] {
        std::vector<float> block(480);
        while (!rec->stop_.load()) {
            int e = 0;
            // Blocks until all 480 samples are there, so the recording grows in whole blocks
            // (three reads give 1440 samples) and a stop request is noticed only between reads.
            if (pa_simple_read(simple, block.data(), block.size() * sizeof(float), &e) < 0) break;
            rec->samples_.insert(rec->samples_.end(), block.begin(), block.end());
        }
    });
    return r;
}

// The join comes first because samples_ has no lock and the thread may still be reading from the
// connection. A second call, such as the destructor's after an explicit stop, finds nothing left
// to join or free.
std::vector<float> MonitorRecorder::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (simple_) {
        pa_simple_free(static_cast<pa_simple*>(simple_));
        simple_ = nullptr;
    }
    return std::move(samples_);
}

MonitorRecorder::~MonitorRecorder() { stop(); }

}  // namespace quenlo::audio
