#pragma once
// The loop of a peer process that publishes until its parent lets it go.
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <vector>

namespace kesh::testing {

// Prints "publishing", then runs every publish again every 50 ms until
// standard input closes: the parent ends the peer by closing its end.
inline void publishUntilInputCloses(const std::vector<std::function<void()>>& publishers) {
    std::cout << "publishing" << std::endl;
    for (;;) {
        pollfd item{STDIN_FILENO, POLLIN, 0};
        if (::poll(&item, 1, 50) > 0) {
            char buffer[64];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return;
        }
        for (const auto& publish : publishers) publish();
    }
}

}  // namespace kesh::testing
