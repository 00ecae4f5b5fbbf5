// The kesh station demo: one process plays the station (serves the command
// interfaces, publishes its state), this one plays a control client that
// commands it and prints what it gets back. Both end by themselves.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Control.hpp"
#include "Station.hpp"

extern char** environ;

namespace {

// The station as a child process; killed when the demo is over.
class StationProcess {
public:
    StationProcess(const char* self, int commandPort, int statePort) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::string cmd = std::to_string(commandPort), state = std::to_string(statePort);
        std::vector<char*> argv{const_cast<char*>(self), const_cast<char*>("--station"), const_cast<char*>(cmd.c_str()),
                                const_cast<char*>(state.c_str()), nullptr};
        const int failed = posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (failed != 0) throw std::runtime_error("cannot start the station");
        output = fds[0];
    }
    ~StationProcess() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        close(output);
    }
    // The station writes "ready" once it serves.
    bool waitReady() {
        std::string text;
        char c;
        while (read(output, &c, 1) == 1) {
            if (c == '\n') {
                if (text == "ready") return true;
                text.clear();
            } else {
                text += c;
            }
        }
        return false;
    }

private:
    pid_t pid = -1;
    int output = -1;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--station") demo::runStation(std::atoi(argv[2]), std::atoi(argv[3]));
    const int commandPort = argc > 1 ? std::atoi(argv[1]) : demo::freePort();
    const int statePort = argc > 2 ? std::atoi(argv[2]) : demo::freePort();
    std::cout << "Starting the station: commands on 127.0.0.1:" << commandPort << ", state on 127.0.0.1:" << statePort
              << std::endl;
    const std::string self = realpath("/proc/self/exe", nullptr);
    StationProcess station(self.c_str(), commandPort, statePort);
    if (!station.waitReady()) {
        std::cerr << "the station did not start" << std::endl;
        return 1;
    }
    return demo::runControl(commandPort, statePort);
}
