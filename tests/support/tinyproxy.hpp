// tinyproxy with Basic authentication (user "alice", password "s3cret") as a child process on a
// free loopback port: a real authenticating HTTP proxy for the requests that honour one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "scratch_folder.hpp"
#include "update_service.hpp"

namespace launcher_test {

class Tinyproxy {
  public:
    // Listening on `address`, "127.0.0.1" or "::1".
    explicit Tinyproxy(const std::string& address = "127.0.0.1")
        : address_{address}, port_{freeLoopbackPort()} {
        std::ofstream{folder_ / "tinyproxy.conf"}
            << "Port " << port_ << "\nListen " << address << "\nTimeout 30\nMaxClients 16\n"
            << "LogLevel Connect\nLogFile \"" << (folder_ / "tinyproxy.log").string() << "\"\n"
            << "BasicAuth alice s3cret\nAllow " << address << "\n";
        const std::string conf = (folder_ / "tinyproxy.conf").string();
        pid_ = spawnChild({"/usr/bin/tinyproxy", "-d", "-c", conf}, (folder_ / "out").string(),
                          (folder_ / "out").string());
        if (pid_ <= 0) {
            throw std::runtime_error{"cannot start /usr/bin/tinyproxy"};
        }
        // Ready once it accepts connections; it may also end at once (a bad configuration, the
        // port taken meanwhile). The bound is only there so that a proxy that hangs fails the
        // test instead of blocking it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
        for (;;) {
            if (accepts()) {
                return;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error{"tinyproxy ended before it listened on port " +
                                         std::to_string(port_) + ": " + output()};
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                (void)waitChild(pid_);
                pid_ = -1;
                throw std::runtime_error{"tinyproxy did not listen on port " +
                                         std::to_string(port_) + " within 60 s: " + output()};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
    }
    ~Tinyproxy() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            (void)waitChild(pid_);
        }
    }
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    [[nodiscard]] bool running() const { return pid_ > 0; }
    [[nodiscard]] int port() const { return port_; }
    // "http://alice:s3cret@127.0.0.1:<port>", or with other credentials ("" for none).
    [[nodiscard]] std::string url(const std::string& credentials = "alice:s3cret@") const {
        return "http://" + credentials + "127.0.0.1:" + std::to_string(port_);
    }
    [[nodiscard]] std::string log() const {
        std::ifstream in{folder_ / "tinyproxy.log"};
        return {std::istreambuf_iterator<char>{in}, {}};
    }

  private:
    [[nodiscard]] bool accepts() const {
        const bool v6 = address_.find(':') != std::string::npos;
        const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage storage{};
        socklen_t size = 0;
        if (v6) {
            auto& addr = reinterpret_cast<sockaddr_in6&>(storage);
            addr.sin6_family = AF_INET6;
            addr.sin6_port = htons(static_cast<std::uint16_t>(port_));
            ::inet_pton(AF_INET6, address_.c_str(), &addr.sin6_addr);
            size = sizeof addr;
        } else {
            auto& addr = reinterpret_cast<sockaddr_in&>(storage);
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(port_));
            ::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
            size = sizeof addr;
        }
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), size) == 0;
        ::close(fd);
        return up;
    }
    // What it printed and logged, for the message of a start that failed.
    [[nodiscard]] std::string output() const {
        std::ifstream in{folder_ / "out"};
        return std::string{std::istreambuf_iterator<char>{in}, {}} + log();
    }

    fixture::ScratchFolder folder_;
    std::string address_;
    int port_;
    pid_t pid_ = -1;
};

}  // namespace launcher_test
