// Outside programs, started with an argv array (never through a shell) and waited for.
//
// Safe to call from several threads at once: the pipes and files handed to a program are opened
// close-on-exec, so no other program started meanwhile inherits them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quenlo::platform {

struct RunOptions {
    bool quiet = false;     // standard output and error to /dev/null (run_program only)
    bool no_input = false;  // standard input from /dev/null instead of ours
    // The program's working folder; empty: ours. A program path with a slash in it is then taken
    // from that folder.
    std::filesystem::path folder = {};
    // For captured runs: the program is killed once this much time has passed; 0: no limit.
    std::chrono::milliseconds time_limit{0};
    // Variables set (or replaced) in the program's environment; the rest is ours. The program is
    // still looked up on our PATH.
    std::vector<std::pair<std::string, std::string>> environment = {};
    // For captured runs: the program leads a process group of its own, and the kill at the time
    // limit or on too much output ends the whole group, so no program it started lives on.
    bool own_group = false;
    // For captured runs: called on the reading thread after each read of standard output, with
    // all of it so far; the program runs on meanwhile, its output waiting in the pipe.
    std::function<void(const std::string& out)> on_output = {};
};

// Starts argv[0] (looked up on PATH when it has no slash) with argv as its arguments, waits for it
// to end and gives its exit code. A program that cannot be started, or that a signal ended, is an
// error.
Result<int> run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

struct ProgramOutput {
    int exit_code = 0;
    std::string out;  // standard output
    std::string err;  // standard error
};

// How a captured run ended, for callers that tell the endings apart.
struct CapturedRun {
    enum class End { exited, signalled, timed_out, too_much_output };
    End end = End::exited;
    int exit_code = 0;  // when exited
    int signal = 0;     // when signalled
    std::string out;    // standard output
    std::string err;    // standard error
};

// Starts the program and collects both its streams as they come. A program that writes more than
// `max_bytes` on one stream, or outlives the options' time limit, is killed and reported so. Only
// a failure to start, read or wait is an error.
Result<CapturedRun> run_captured(const std::vector<std::string>& argv, std::size_t max_bytes,
                                 const RunOptions& options = {});

// Whether `program` (a path) names a file this process may start; the system's error when not.
Status check_runnable(const std::filesystem::path& program);

// Starts the program and lets it run on its own: the caller does not wait, and a background thread
// collects the program when it ends. Only a failure to start is an error.
Status start_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// As start_program, and waits up to `grace` for a quick end: a program that ends within it with
// a non-zero exit code, or by a signal, is an error too. One still running then is left to run.
Status start_program_checked(const std::vector<std::string>& argv, const RunOptions& options,
                             std::chrono::milliseconds grace);

// Starts the program with our standard streams, environment and working folder, and gives its
// process id without waiting; `wait_program` collects it later.
Result<std::int64_t> start_child(const std::vector<std::string>& argv);
// Waits for a program `start_child` started and gives its exit code; a signal that ended it is an
// error.
Result<int> wait_program(std::int64_t pid);

// As run_program, collecting what the program writes to its standard output and error. More than
// `max_bytes` on either stream is an error, and the program is then ended.
Result<ProgramOutput> program_output(const std::vector<std::string>& argv, std::size_t max_bytes,
                                     const RunOptions& options = {});

}  // namespace quenlo::platform
