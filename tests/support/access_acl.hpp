#pragma once
// POSIX access ACLs as `setfacl -m` leaves them, written straight into the extended attribute the
// kernel keeps them in, so that no ACL tool is needed.

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fixture {

// One named entry: "u:<id>:<perms>" or "g:<id>:<perms>", perms as mode bits (7 = rwx, 5 = r-x).
struct AclEntry {
    enum class Kind : std::uint16_t { user = 0x02, group = 0x08 } kind;
    std::uint32_t id;
    std::uint16_t perms;
};

// Gives `path` an access ACL of its mode's owner, group and other entries and the `named` ones,
// with the mask setfacl computes (the group's and every named entry's permissions); the mode's
// group bits are then that mask. False where the file system or the caller may not.
inline bool setAccessAcl(const std::filesystem::path& path, std::vector<AclEntry> named) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return false;
    }
    constexpr std::uint32_t kNoId = 0xffffffff;
    const auto bits = [&](int shift) {
        return static_cast<std::uint16_t>((status.st_mode >> shift) & 7);
    };
    std::uint16_t mask = bits(3);
    for (const AclEntry& entry : named) {
        mask |= entry.perms;
    }
    // The kernel takes the entries in order of tag, then of id.
    std::sort(named.begin(), named.end(), [](const AclEntry& a, const AclEntry& b) {
        return a.kind != b.kind ? a.kind < b.kind : a.id < b.id;
    });
    std::string value;
    const auto put = [&value](std::uint64_t number, int bytes) {
        for (int at = 0; at < bytes; ++at) {
            value += static_cast<char>((number >> (8 * at)) & 0xff);  // little-endian
        }
    };
    const auto entry = [&put](std::uint16_t tag, std::uint16_t perms, std::uint32_t id) {
        put(tag, 2);
        put(perms, 2);
        put(id, 4);
    };
    put(2, 4);  // the format's version
    entry(0x01, bits(6), kNoId);
    for (const AclEntry& one : named) {
        if (one.kind == AclEntry::Kind::user) {
            entry(0x02, one.perms, one.id);
        }
    }
    entry(0x04, bits(3), kNoId);
    for (const AclEntry& one : named) {
        if (one.kind == AclEntry::Kind::group) {
            entry(0x08, one.perms, one.id);
        }
    }
    entry(0x10, mask, kNoId);
    entry(0x20, bits(0), kNoId);
    return ::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

}  // namespace fixture
