#pragma once
// What names one process for good, where its id alone may by now name another one: its start time
// as the kernel counts it, and a process handle (pidfd).

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fixture {

// What a stat file of /proc says of a process (/proc/<pid>/stat) or of one of its threads
// (/proc/<pid>/task/<tid>/stat).
struct ProcessStat {
    std::string name;                 // without its parentheses
    std::vector<std::string> fields;  // from the third on: the state, the parent, ...

    // Field `number`, counted from 1 as proc(5) does (the third or later); empty when there is
    // none.
    [[nodiscard]] std::string field(std::size_t number) const {
        return number >= 3 && number - 3 < fields.size() ? fields[number - 3] : std::string{};
    }
};

// The stat file `file`; none when it cannot be read (the process or thread has gone).
inline std::optional<ProcessStat> readStat(const std::filesystem::path& file) {
    std::ifstream in{file};
    std::string stat;
    if (!std::getline(in, stat)) {
        return std::nullopt;
    }
    // The name in parentheses may hold spaces and parentheses: it ends at the last ')'.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    std::istringstream rest{stat.substr(close + 1)};
    return ProcessStat{stat.substr(open + 1, close - open - 1),
                       {std::istream_iterator<std::string>{rest}, {}}};
}

// /proc/<pid>/stat ("self" for this process); none when there is no such process.
inline std::optional<ProcessStat> processStat(const std::string& pid) {
    return readStat("/proc/" + pid + "/stat");
}

// Field `number` (counted from 1, the third or later) of /proc/<pid>/stat as a number; none when
// there is no such process.
inline std::optional<unsigned long long> processStatField(const std::string& pid, int number) {
    const auto stat = processStat(pid);
    if (!stat || number < 3) {
        return std::nullopt;
    }
    const std::string field = stat->field(static_cast<std::size_t>(number));
    std::istringstream in{field};
    unsigned long long value = 0;
    if (!(in >> value)) {
        return std::nullopt;
    }
    return value;
}

// The state of process `pid`, one letter (R running, S sleeping, T stopped, Z ended but not
// reaped, ...); none when there is no such process.
inline std::optional<char> processState(pid_t pid) {
    const auto stat = processStat(std::to_string(pid));
    if (!stat || stat->field(3).empty()) {
        return std::nullopt;
    }
    return stat->field(3).front();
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
