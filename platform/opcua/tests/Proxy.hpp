/*
 * One background thread accepts a client, opens a connection to the real server for it and copies
 * bytes both ways, waking at least every 20 ms to notice the stop and hold flags. The test's
 * thread can write to the same client socket; a mutex covers both writers, so an injected message
 * does not land inside a block being relayed. Relayed sockets are only shut down while the proxy
 * lives and closed in the destructor, so no descriptor number is reused while the other thread may
 * still hold it.
 */
#pragma once
// A TCP proxy on 127.0.0.1 between the client and the test server that can
// hold back the server's answers and slip bytes of its own to the client:
// the stand-in of a server that lies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace opcuatest {

class Proxy {
public:
    explicit Proxy(int serverPort) : serverPort_(serverPort) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays 0, which lets the system choose a free one; getsockname then tells which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || listen(listener_, 4) != 0) {
            throw std::runtime_error("proxy cannot listen");
        }
        port_ = ntohs(address.sin_port);
        // Started last, when the listener is ready for the thread to poll.
        thread_ = std::thread([this] { run(); });
    }

    ~Proxy() {
        stop_ = true;
        // Joined before anything is closed, since the thread polls these descriptors until it sees
        // the flag.
        thread_.join();
        close(listener_);
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : fds_) close(fd);
    }

    std::string endpoint() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

    // While held, the server's bytes stay unread.
    void hold(bool on) { hold_ = on; }

    // Sends `bytes` to the client of the latest connection, and closes that
    // connection afterwards when `thenClose`.
    void inject(const std::string& bytes, bool thenClose = false) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (client_ < 0) throw std::runtime_error("no client connected to the proxy");
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
            // connection closed by the peer into an error result instead of a SIGPIPE that would
            // end the test program.
            const ssize_t n = send(client_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        // Not closed here: run() may be polling the descriptor. It sees the end of the stream and
        // forgets the connection itself.
        if (thenClose) shutdown(client_, SHUT_RDWR);
    }

private:
    int connectToServer() const {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(serverPort_));
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    void run() {
        int client = -1;
        int server = -1;
        char buffer[65536];
        while (!stop_) {
            std::vector<pollfd> items = {{listener_, POLLIN, 0}};
            if (client >= 0) items.push_back({client, POLLIN, 0});
            // The list is rebuilt in each round, so a change of hold_ takes effect with the next
            // one. Held bytes wait in the socket and are relayed after the release.
            if (server >= 0 && !hold_) items.push_back({server, POLLIN, 0});
            if (poll(items.data(), items.size(), 20) <= 0) continue;
            if (items[0].revents & POLLIN) {
                const int accepted = accept(listener_, nullptr, nullptr);
                const int upstream = connectToServer();
                std::lock_guard<std::mutex> lock(mutex_);
                // The newest connection replaces the one before.
                if (client >= 0) shutdown(client, SHUT_RDWR);
                if (server >= 0) shutdown(server, SHUT_RDWR);
                client = client_ = accepted;
                server = upstream;
                fds_.push_back(accepted);
                if (upstream >= 0) fds_.push_back(upstream);
                // The remaining items still name the replaced sockets, so the list has to be built
                // anew first.
                continue;
            }
            for (std::size_t i = 1; i < items.size(); ++i) {
                if (items[i].revents == 0) continue;
                const bool fromClient = items[i].fd == client;
                const ssize_t n = recv(items[i].fd, buffer, sizeof buffer, 0);
                std::lock_guard<std::mutex> lock(mutex_);
                // Zero is an orderly close, a negative value an error; either way both directions
                // end together.
                if (n <= 0) {
                    shutdown(client, SHUT_RDWR);
                    if (server >= 0) shutdown(server, SHUT_RDWR);
                    client = server = -1;
                    client_ = -1;
                    // Any item left belongs to the connection that has just ended.
                    break;
                }
                const int to = fromClient ? server : client;
                if (to >= 0) send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
        }
    }

    int serverPort_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hold_{false};
    std::mutex mutex_;
    // The copy of run()'s client that inject() uses, guarded by mutex_; -1 while nobody is
    // connected.
    int client_ = -1;
    // Each socket ever relayed, including those already shut down, for the destructor to close.
    std::vector<int> fds_;
    std::thread thread_;
};

}  // namespace opcuatest
