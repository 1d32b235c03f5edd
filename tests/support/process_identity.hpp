#pragma once
// What names one process for good, where its id alone may by now name another one: its start time
// as the kernel counts it, and a process handle (pidfd).

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace fixture {

// The start time of process `pid` ("self" for this one) in clock ticks after boot; none when
// there is no such process.
inline std::optional<unsigned long long> processStartTime(const std::string& pid) {
    std::ifstream in{"/proc/" + pid + "/stat"};
    std::string stat;
    if (!std::getline(in, stat)) {
        return std::nullopt;
    }
    // The name in parentheses may hold spaces and parentheses; the fields after the last ')'
    // begin with the third, the state; the start time is the 22nd.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields{stat.substr(close + 1)};
    std::string field;
    for (int number = 3; number < 22 && fields >> field; ++number) {
    }
    unsigned long long started = 0;
    if (!(fields >> started)) {
        return std::nullopt;
    }
    return started;
}

// A handle on the process that has id `pid` now (-1 when none): it keeps naming that process
// after the process ends and its id is reused.
inline int openProcessHandle(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Sends `signal` (0: none, just whether the process still exists) through a process handle.
inline bool signalProcess(int handle, int signal) {
    return ::syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0) == 0;
}

}  // namespace fixture
