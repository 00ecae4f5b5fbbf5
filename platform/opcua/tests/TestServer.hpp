#pragma once
// The OPC UA server of the tests: server/server.js under node, on 127.0.0.1,
// started with posix_spawn and killed with SIGKILL (as in a crash) or
// stopped with SIGTERM. Its temporary files (node-opcua's PKI) go to a
// folder of the test's own, removed afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace opcuatest {

// A TCP port of 127.0.0.1 that nobody listens on right now.
inline int freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

class TestServer {
public:
    // Starts the server with the test nodes on `port` (0: a free one) and
    // waits until it listens. Extra arguments go to server.js.
    explicit TestServer(int port = 0, std::vector<std::string> extra = {}) : port_(port == 0 ? freePort() : port) {
        char pattern[] = "/tmp/kesh-opcua-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        tmp_ = pattern;
        start(extra);
    }

    ~TestServer() {
        kill(SIGKILL);
        std::error_code ignored;
        std::filesystem::remove_all(tmp_, ignored);
    }

    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    std::string endpoint() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

    // SIGKILL by default: no goodbye to the clients.
    void kill(int signal = SIGKILL) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        if (output_ >= 0) close(output_);
        if (stdin_ >= 0) close(stdin_);
        output_ = -1;
        stdin_ = -1;
    }

    // SIGSTOP / SIGCONT: a server that hangs without closing anything.
    void pause() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }

    // A new server process on the same port.
    void restart(std::vector<std::string> extra = {}) {
        kill();
        start(extra);
    }

private:
    void start(const std::vector<std::string>& extra) {
        const std::string dir = OPCUA_SERVER_DIR;
        std::vector<std::string> args = {OPCUA_NODE, dir + "/server.js", "--port", std::to_string(port_),
                                         "--nodes", dir + "/test-nodes.json"};
        args.insert(args.end(), extra.begin(), extra.end());
        if (std::string(OPCUA_NODE).empty() || access(OPCUA_NODE, X_OK) != 0) {
            throw std::runtime_error("Node.js is needed for the OPC UA tests but was not found (install nodejs)");
        }

        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("TMPDIR=", 0) != 0) env.emplace_back(*e);
        }
        env.push_back("TMPDIR=" + tmp_);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        int out[2];
        int in[2];
        if (pipe(out) != 0 || pipe(in) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(in[0]);
        // Our end of its standard input stays open: it stops when we go.
        stdin_ = in[1];
        output_ = out[0];
        if (failed != 0) throw std::runtime_error("cannot start " + args[0]);
        const std::string ready = "LISTENING " + std::to_string(port_);
        if (!waitForLine(ready, std::chrono::seconds(60))) {
            kill();
            throw std::runtime_error("the OPC UA test server did not start on port " + std::to_string(port_));
        }
    }

    bool waitForLine(const std::string& line, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::string text;
        while (std::chrono::steady_clock::now() < end) {
            if (text.find(line + "\n") != std::string::npos) return true;
            pollfd item{output_, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (poll(&item, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) continue;
            char buffer[256];
            const ssize_t n = read(output_, buffer, sizeof buffer);
            if (n <= 0) return false;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text.find(line + "\n") != std::string::npos;
    }

    int port_;
    std::string tmp_;
    pid_t pid_ = -1;
    int output_ = -1;
    int stdin_ = -1;
};

}  // namespace opcuatest
