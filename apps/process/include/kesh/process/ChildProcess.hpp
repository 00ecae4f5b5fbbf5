#pragma once
// A child process of the demo (its station) and of the tests (their peers),
// started with posix_spawn (no fork of a process that runs threads), its
// standard output piped back and, on request, its standard input piped to it
// and its standard error kept.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kesh::process {

class ChildProcess {
public:
    // How the child is ended when the object goes.
    enum class Ending {
        // SIGKILL: the child gets no chance to say goodbye, as in a crash.
        Kill,
        // SIGTERM, then wait for it to end.
        Terminate,
        // Close its input (the child's signal to end), wait up to 3 s, then
        // SIGKILL. The input is piped only with this ending.
        CloseInput,
    };

    // Where the child's standard error goes.
    enum class Errors {
        // This process's own.
        Shared,
        // A file of the object's own, read by errors(): a file, not a pipe,
        // so that a child that writes much there never waits for a reader.
        Kept,
    };

    // `environment`: "NAME=value" entries that replace or add to this
    // process's environment for the child.
    explicit ChildProcess(const std::vector<std::string>& args, Ending ending = Ending::Kill,
                          const std::vector<std::string>& environment = {}, Errors errors = Errors::Shared)
        : ending_(ending) {
        const bool withInput = ending == Ending::CloseInput;
        // A child that died must fail the caller's write, not end its process.
        if (withInput) ::signal(SIGPIPE, SIG_IGN);
        if (errors == Errors::Kept) {
            errors_ = std::tmpfile();
            // Left to this child alone, as the pipes are.
            if (errors_ == nullptr || ::fcntl(fileno(errors_), F_SETFD, FD_CLOEXEC) != 0) {
                closeFds();
                throw std::runtime_error("tmpfile");
            }
        }
        int in[2] = {-1, -1};
        int out[2];
        if ((withInput && pipe2(in, O_CLOEXEC) != 0) || pipe2(out, O_CLOEXEC) != 0) {
            closeFds();
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (withInput) posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (errors_ != nullptr) posix_spawn_file_actions_adddup2(&actions, fileno(errors_), STDERR_FILENO);
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> variables;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string variable = *e;
            const std::string name = variable.substr(0, variable.find('=') + 1);
            bool replaced = false;
            for (const auto& own : environment) replaced = replaced || own.rfind(name, 0) == 0;
            if (!replaced) variables.push_back(variable);
        }
        variables.insert(variables.end(), environment.begin(), environment.end());
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (withInput) ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (failed != 0) {
            pid_ = -1;
            closeFds();
            throw std::runtime_error("cannot start " + args[0]);
        }
    }

    ~ChildProcess() {
        switch (ending_) {
            case Ending::Kill:
                kill();
                break;
            case Ending::Terminate:
                if (pid_ > 0) {
                    ::kill(pid_, SIGTERM);
                    waitpid(pid_, nullptr, 0);
                    pid_ = -1;
                }
                break;
            case Ending::CloseInput:
                ::close(input_);
                input_ = -1;
                waitOrKill(std::chrono::seconds(3));
                break;
        }
        closeFds();
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes one line to the child's input (Ending::CloseInput only).
    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (input_ < 0 || ::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("child input closed");
        }
    }

    // True once the child has written `line` as a whole line on its standard
    // output; the lines read on the way are consumed.
    bool waitForLine(const std::string& line, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::string got;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (!readLine(got, left)) return false;
            if (got == line) return true;
        }
    }

    // The next whole line of the child's standard output, without its line
    // end; false when none came within `timeout` or the child ended.
    bool readLine(std::string& line, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto newline = seen_.find('\n');
            if (newline != std::string::npos) {
                line = seen_.substr(0, newline);
                seen_.erase(0, newline + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd item{output_, POLLIN, 0};
            if (::poll(&item, 1, static_cast<int>(std::min<long long>(left.count(), 60000))) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) return false;
            seen_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // What the child has written to its standard error so far (Errors::Kept
    // only).
    std::string errors() const {
        std::string text;
        if (errors_ == nullptr) return text;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fileno(errors_), buffer, sizeof buffer, at);
            if (n <= 0) return text;
            text.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
    }

    // The child's process id until it has been waited for, then -1.
    pid_t pid() const { return pid_; }

    // Sends `signal` without waiting (SIGSTOP and SIGCONT make a child hang
    // and go on).
    void signal(int signal) {
        if (pid_ > 0) ::kill(pid_, signal);
    }

    // The child's wait status once it has ended by itself within `timeout`;
    // nothing when it has not (it is then left running).
    std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    // SIGKILL now, whatever the ending chosen.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    void waitOrKill(std::chrono::milliseconds grace) {
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
    }

    void closeFds() {
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
        input_ = output_ = -1;
        if (errors_ != nullptr) std::fclose(errors_);
        errors_ = nullptr;
    }

    const Ending ending_;
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::FILE* errors_ = nullptr;
    std::string seen_;
};

}  // namespace kesh::process
