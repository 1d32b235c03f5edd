#pragma once
// Users and groups of a test's own, for the test process and what it starts from then on: the
// system's account files with more entries, bound over /etc/passwd and /etc/group in the caller's
// mount namespace (enterPrivateMounts first), and a name-service configuration that reads them
// alone. Nothing of the system's own accounts changes.

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "private_mount.hpp"
#include "scratch_folder.hpp"

namespace fixture {

class LocalAccounts {
  public:
    static constexpr const char* kFilesAlone = "passwd: files\ngroup: files\n";

    // `users` and `groups` are lines as /etc/passwd and /etc/group hold them; `nameService` the
    // lines of nsswitch.conf that say where users and groups come from.
    LocalAccounts(const std::vector<std::string>& users, const std::vector<std::string>& groups,
                  const std::string& nameService = kFilesAlone) {
        std::filesystem::permissions(files_.path(), std::filesystem::perms(0755));
        bound_ = bind("/etc/passwd", users) && bind("/etc/group", groups) &&
                 bindNameService(nameService);
    }

    // False where a mount was not allowed (no private mount namespace, or not root).
    [[nodiscard]] bool bound() const { return bound_; }

  private:
    static std::string readAll(const std::filesystem::path& path) {
        std::ifstream in{path};
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    bool bindCopy(const std::filesystem::path& file, const std::string& text) {
        const std::filesystem::path copy = files_ / file.filename();
        std::ofstream{copy} << text;
        std::filesystem::permissions(copy, std::filesystem::perms(0644));
        if (::mount(copy.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return false;
        }
        mounts_.add(file);
        return true;
    }

    bool bind(const std::filesystem::path& file, const std::vector<std::string>& more) {
        std::string text = readAll(file);
        if (!text.empty() && text.back() != '\n') {
            text += '\n';
        }
        for (const std::string& line : more) {
            text += line + '\n';
        }
        return bindCopy(file, text);
    }

    // The system's configuration with its sources of users and groups replaced by `lines` (the
    // files alone by default, so that the test's accounts are all there is to know of them,
    // whatever directory service the machine uses).
    bool bindNameService(const std::string& lines) {
        const std::filesystem::path file = "/etc/nsswitch.conf";
        if (!std::filesystem::exists(file)) {
            return lines == kFilesAlone;  // the C library then reads the files alone
        }
        std::istringstream in{readAll(file)};
        std::string text;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("passwd:", 0) != 0 && line.rfind("group:", 0) != 0 &&
                line.rfind("initgroups:", 0) != 0) {
                text += line + '\n';
            }
        }
        return bindCopy(file, text + lines);
    }

    ScratchFolder files_;
    Mounts mounts_;  // unmounted before the files go
    bool bound_ = false;
};

}  // namespace fixture
