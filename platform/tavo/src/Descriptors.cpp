/*
 * Reads the process's descriptor limit and finds out whether a number of descriptors can be had by
 * opening that many at once, then closing them.
 */
#include <tavo/util/Descriptors.hpp>

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quon::tavo::util {

long openFilesLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

int descriptorsShort(std::size_t count) {
    std::vector<int> taken;
    taken.reserve(count);
    int error = 0;
    while (taken.size() < count) {
        const int fd = eventfd(0, EFD_CLOEXEC);
        if (fd < 0) {
            error = errno;
            break;
        }
        taken.push_back(fd);
    }
    // The cause was copied from errno above, since close may overwrite it. 0 means that all were
    // opened.
    for (const int fd : taken) close(fd);
    return error;
}

}  // namespace quon::tavo::util
