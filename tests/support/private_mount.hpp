#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fixture {

// Moves the calling process into a mount namespace of its own: mounts made there are seen by it
// (all its threads) and its children only, and go with them. Call it before starting threads.
// False, with errno set, where that is not allowed (it needs CAP_SYS_ADMIN).
[[nodiscard]] inline bool enterPrivateMounts() {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// enterPrivateMounts, then a tmpfs with `options` ("size=96m", ...) mounted at `at`, with the
// mount `flags` (MS_RDONLY, ...). False, with errno set, where that is not allowed.
[[nodiscard]] inline bool mountPrivateTmpfs(const std::filesystem::path& at,
                                            const std::string& options, unsigned long flags = 0) {
    return enterPrivateMounts() &&
           ::mount("tmpfs", at.c_str(), "tmpfs", flags, options.c_str()) == 0;
}

// An overlay of `lower` under `upper` mounted at `at` (`work` empty, on the file system `upper` is
// on), in the caller's mount namespace. Without redirects, as many systems mount it: a folder of
// the lower layer cannot be renamed there (EXDEV), it can only be removed. False, with errno set,
// where that is not allowed.
[[nodiscard]] inline bool mountOverlay(const std::filesystem::path& lower,
                                       const std::filesystem::path& upper,
                                       const std::filesystem::path& work,
                                       const std::filesystem::path& at) {
    const std::string options = "lowerdir=" + lower.string() + ",upperdir=" + upper.string() +
                                ",workdir=" + work.string() + ",redirect_dir=off";
    return ::mount("overlay", at.c_str(), "overlay", 0, options.c_str()) == 0;
}

// The mount points a test made, unmounted (detached) last first when it drops them.
class Mounts {
  public:
    Mounts() = default;
    Mounts(const Mounts&) = delete;
    Mounts& operator=(const Mounts&) = delete;
    ~Mounts() {
        for (auto at = points_.rbegin(); at != points_.rend(); ++at) {
            ::umount2(at->c_str(), MNT_DETACH);
        }
    }

    void add(std::filesystem::path at) { points_.push_back(std::move(at)); }

    // mountOverlay, unmounted with the rest.
    [[nodiscard]] bool overlay(const std::filesystem::path& lower,
                               const std::filesystem::path& upper,
                               const std::filesystem::path& work, const std::filesystem::path& at) {
        if (!mountOverlay(lower, upper, work, at)) {
            return false;
        }
        add(at);
        return true;
    }

  private:
    std::vector<std::filesystem::path> points_;
};

}  // namespace fixture
