#pragma once
// The OPC UA server of the tests: server/server.js under node, on 127.0.0.1,
// started with posix_spawn and killed with SIGKILL (as in a crash) or
// stopped with SIGTERM. Its temporary files (node-opcua's PKI) go to a
// folder of the test's own, removed afterwards.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/Ports.hpp>

namespace opcuatest {

using kesh::testing::freePort;

class TestServer {
public:
    // Starts the server with the test nodes on `port` (0: one the system
    // chooses as the server binds it) and waits until it listens. Extra
    // arguments go to server.js.
    explicit TestServer(int port = 0, std::vector<std::string> extra = {}) : port_(port) {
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
        if (!process_) return;
        if (signal == SIGKILL) {
            process_->kill();
        } else {
            process_->signal(signal);
        }
        process_.reset();
    }

    // SIGSTOP / SIGCONT: a server that hangs without closing anything.
    void pause() { process_->signal(SIGSTOP); }
    void resume() { process_->signal(SIGCONT); }

    // A new server process on the same port. Between the two another
    // process may take the port: rare, unlike a port chosen before anybody
    // binds it.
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

        // Its input stays open: it stops when we go.
        process_ = std::make_unique<kesh::testing::ChildProcess>(
            args, kesh::testing::ChildProcess::Ending::CloseInput, std::vector<std::string>{"TMPDIR=" + tmp_});
        // "LISTENING <port>", the port it bound.
        const std::string ready = "LISTENING ";
        std::string line;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (line.compare(0, ready.size(), ready) != 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (!process_->readLine(line, left)) {
                kill();
                throw std::runtime_error("the OPC UA test server did not start");
            }
        }
        const int bound = std::stoi(line.substr(ready.size()));
        if (port_ != 0 && bound != port_) throw std::runtime_error("the OPC UA test server listens on " + line);
        port_ = bound;
    }

    int port_;
    std::string tmp_;
    std::unique_ptr<kesh::testing::ChildProcess> process_;
};

}  // namespace opcuatest
