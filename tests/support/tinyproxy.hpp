// tinyproxy with Basic authentication (user "alice", password "s3cret") as a child process on a
// free loopback port: a real authenticating HTTP proxy for the requests that honour one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "scratch_folder.hpp"
#include "update_service.hpp"

namespace launcher_test {

class Tinyproxy {
  public:
    // Listening on `address`, "127.0.0.1" or "::1".
    explicit Tinyproxy(const std::string& address = "127.0.0.1") : port_{freeLoopbackPort()} {
        std::ofstream{folder_ / "tinyproxy.conf"}
            << "Port " << port_ << "\nListen " << address << "\nTimeout 30\nMaxClients 16\n"
            << "LogLevel Connect\nLogFile \"" << (folder_ / "tinyproxy.log").string() << "\"\n"
            << "BasicAuth alice s3cret\nAllow " << address << "\n";
        const std::string conf = (folder_ / "tinyproxy.conf").string();
        pid_ = spawnChild({"/usr/bin/tinyproxy", "-d", "-c", conf});
        const bool v6 = address.find(':') != std::string::npos;
        // Ready once it accepts connections.
        for (int i = 0; i < 500 && pid_ > 0; ++i) {
            const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_storage storage{};
            socklen_t size = 0;
            if (v6) {
                auto& addr = reinterpret_cast<sockaddr_in6&>(storage);
                addr.sin6_family = AF_INET6;
                addr.sin6_port = htons(static_cast<std::uint16_t>(port_));
                ::inet_pton(AF_INET6, address.c_str(), &addr.sin6_addr);
                size = sizeof addr;
            } else {
                auto& addr = reinterpret_cast<sockaddr_in&>(storage);
                addr.sin_family = AF_INET;
                addr.sin_port = htons(static_cast<std::uint16_t>(port_));
                ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
                size = sizeof addr;
            }
            const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), size) == 0;
            ::close(fd);
            if (up) {
                break;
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
    fixture::ScratchFolder folder_;
    int port_;
    pid_t pid_ = -1;
};

}  // namespace launcher_test
