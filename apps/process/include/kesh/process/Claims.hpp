#pragma once
// Where the processes of this user leave their claims (of ports, of DDS
// domains) for one another.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kesh::process {

// $TMPDIR/<name>-<uid>, made when missing, or "" when that path is not a
// directory of this user's alone: another user's files there must never
// decide what this user's processes take.
inline std::string claimsDirectory(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string directory =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + "-" + std::to_string(::getuid());
    ::mkdir(directory.c_str(), 0700);
    struct stat about {};
    if (::lstat(directory.c_str(), &about) != 0 || !S_ISDIR(about.st_mode) || about.st_uid != ::getuid() ||
        (about.st_mode & 077) != 0) {
        return {};
    }
    return directory;
}

}  // namespace kesh::process
