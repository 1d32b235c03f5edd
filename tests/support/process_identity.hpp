#pragma once
// What names one process for good, where its id alone may by now name another one: its start time
// as the kernel counts it, and a process handle (pidfd).

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace fixture {

// Field `number` (counted from 1, the third or later) of /proc/<pid>/stat ("self" for this
// process); none when there is no such process.
inline std::optional<unsigned long long> processStatField(const std::string& pid, int number) {
    std::ifstream in{"/proc/" + pid + "/stat"};
    std::string stat;
    if (!std::getline(in, stat)) {
        return std::nullopt;
    }
    // The name in parentheses may hold spaces and parentheses; the fields after the last ')'
    // begin with the third, the state (one letter, read as text).
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields{stat.substr(close + 1)};
    std::string field;
    for (int at = 3; at < number && fields >> field; ++at) {
    }
    unsigned long long value = 0;
    if (!(fields >> value)) {
        return std::nullopt;
    }
    return value;
}

// The start time of process `pid` in clock ticks after boot; none when there is no such process.
inline std::optional<unsigned long long> processStartTime(const std::string& pid) {
    return processStatField(pid, 22);
}

// The parent of process `pid`; 0 when there is no such process.
inline pid_t processParent(pid_t pid) {
    return static_cast<pid_t>(processStatField(std::to_string(pid), 4).value_or(0));
}

// A handle on one process (pidfd): it keeps naming that process after the process ends and its id
// is reused. Closed when dropped.
class ProcessHandle {
  public:
    // On the process that has id `pid` now; invalid when there is none.
    explicit ProcessHandle(pid_t pid) : fd_{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))} {}
    ~ProcessHandle() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    [[nodiscard]] int get() const { return fd_; }
    // Sends `signal` (0: none, just whether the process still exists).
    bool signal(int signal) const {
        return ::syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0) == 0;
    }

  private:
    int fd_;
};

}  // namespace fixture
