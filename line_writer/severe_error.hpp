// The one severe-error line the programs write to standard error before they
// end without finalising MPI: "<prefix>: severe (N): <text>".
#pragma once

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <string>
#include <unistd.h>

// One word for every failure line of the suite, so scripts can grep for it.
constexpr const char severe_error_prefix[] = "iosuite";

constexpr int write_failure_error = 38;
constexpr int allocation_failure_error = 41;

// Blocks SIGPIPE for the calling thread, so that a write to a pipe whose
// reader has gone fails with EPIPE instead of ending the process; the mask
// before goes to previous_mask unless it is null.
inline void block_pipe_signal(sigset_t* previous_mask)
{
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, previous_mask);
}

// Writes the line with plain write(2) calls (no stream, which could hold it
// back) and ends the process at once with the error number as its status:
// _exit, so neither MPI's exit handlers nor buffered streams run.
[[noreturn]] inline void end_with_severe_error(int error_number, const std::string& text)
{
    // Standard error may be a pipe whose reader has gone: SIGPIPE must not
    // end the process before it ends with its own status.
    block_pipe_signal(nullptr);

    const std::string line = std::string(severe_error_prefix) + ": severe (" +
                             std::to_string(error_number) + "): " + text + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t sent = ::write(2, line.data() + written, line.size() - written);
        if (sent <= 0) {
            if (sent < 0 && errno == EINTR) continue;
            break;  // nowhere left to report to
        }
        written += static_cast<std::size_t>(sent);
    }
    ::_exit(error_number);
}
