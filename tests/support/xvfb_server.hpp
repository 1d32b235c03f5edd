#pragma once
// An X server of the tests' own (Xvfb), started without a shell and stopped when dropped.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace launcher_test {

class XvfbServer {
  public:
    // Xvfb with `arguments` after its own; the display once the server says it accepts clients,
    // which it must within `patience`. `program` is looked up in PATH.
    explicit XvfbServer(const std::vector<std::string>& arguments,
                        std::chrono::milliseconds patience = std::chrono::seconds{60},
                        const std::string& program = "Xvfb") {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error{"pipe failed"};
        }
        // A server that resets when its last client leaves never answers a client that connects
        // during the reset, and that client waits for good: one launcher's web processes leaving
        // just as the next launcher starts is enough.
        std::vector<std::string> args{program, "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc =
            posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            throw std::runtime_error{"cannot start " + program};
        }
        std::string number;
        const bool told = readLine(fds[0], patience, number);
        ::close(fds[0]);
        if (!told || number.empty()) {
            stop();
            throw std::runtime_error{
                program + " did not tell its display number within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(patience).count()) +
                " s"};
        }
        display_ = ":" + number;
    }
    ~XvfbServer() { stop(); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    [[nodiscard]] const std::string& display() const { return display_; }
    [[nodiscard]] pid_t pid() const { return pid_; }

  private:
    // One line from `fd`, without its end, read within `patience`; false when the line did not
    // end in time or the writer closed first.
    static bool readLine(int fd, std::chrono::milliseconds patience, std::string& line) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd ready{fd, POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
            if (polled < 0 && errno == EINTR) {
                continue;
            }
            if (polled <= 0) {
                return false;
            }
            char c = 0;
            const ssize_t got = ::read(fd, &c, 1);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got != 1) {
                return false;
            }
            if (c == '\n') {
                return true;
            }
            line += c;
        }
    }

    // The server is this process's child until reaped here, so its id names no other process.
    // One that does not end within ten seconds of being asked is killed.
    void stop() {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace launcher_test
