#pragma once
// Shared by the vyn subscriber tests and their publishing peer process: the
// table of keshif's data types, the samples a run publishes, a peer process
// the test can talk to, and a plain ZeroMQ PUB that sends whatever frames a
// test makes up.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include <keshif/KeshifTraits.hpp>
#include <keshif/vyn/KeshifVynImpl.hpp>
#include <tavo/TavoTypeTraits.hpp>
#include <tavo/vyn/Frames.hpp>

#include "WireTestSupport.hpp"
#include "vyn.pb.h"

extern char** environ;

namespace subtest {

using namespace std::chrono_literals;

// The type hashes are written out here, not taken from the generator's
// table, so that a wrong table shows.
template <class T, class ST, std::uint32_t Hash>
struct Row {
    using Type = T;
    using Impl = ST;
    static constexpr std::uint32_t typeHash = Hash;
    static std::string name() { return quon::tavo::TavoTypeTraits<T, true>::name; }
};

template <class... Rs>
struct RowList {};

using AllRows = RowList<
    Row<keshif::ObpSv, keshif::vyn::ObpSvImpl, 0x084e1b6du>, Row<keshif::GpSv, keshif::vyn::GpSvImpl, 0x46703fccu>,
    Row<keshif::CwmSv, keshif::vyn::CwmSvImpl, 0x9493d7c5u>, Row<keshif::CplcSv, keshif::vyn::CplcSvImpl, 0x528eb20fu>,
    Row<keshif::CsSv, keshif::vyn::CsSvImpl, 0xa02c7660u>, Row<keshif::HmpsSv, keshif::vyn::HmpsSvImpl, 0x4bd9c3d3u>,
    Row<keshif::PacSv, keshif::vyn::PacSvImpl, 0x8f528f53u>,
    Row<keshif::GpTargetTel, keshif::vyn::GpTargetTelImpl, 0x33ab4915u>,
    Row<keshif::GpTargetProbe, keshif::vyn::GpTargetProbeImpl, 0x410c42d6u>,
    Row<keshif::GpTarget, keshif::vyn::GpTargetImpl, 0xa1ccb640u>,
    Row<keshif::GpForwardCommand, keshif::vyn::GpForwardCommandImpl, 0xb7c5c76bu>,
    Row<keshif::GpXY, keshif::vyn::GpXYImpl, 0xfb8bca54u>, Row<keshif::GpNamedPos, keshif::vyn::GpNamedPosImpl, 0x926e92dau>,
    Row<keshif::GpRaw, keshif::vyn::GpRawImpl, 0x158d2a9cu>, Row<keshif::HmpsYZ, keshif::vyn::HmpsYZImpl, 0xc4aadcf1u>,
    Row<keshif::GuideStarArgs, keshif::vyn::GuideStarArgsImpl, 0x9ade0e7au>,
    Row<keshif::TargetArgs, keshif::vyn::TargetArgsImpl, 0x6c144baeu>, Row<keshif::XY, keshif::vyn::XYImpl, 0xad4ff57fu>,
    Row<keshif::GpHierarchyArgs, keshif::vyn::GpHierarchyArgsImpl, 0xf58d4386u>,
    Row<keshif::RecordingAxesArgs, keshif::vyn::RecordingAxesArgsImpl, 0xf857dd48u>>;

// Calls f(Row{}) for the row whose type is called `name`; false when none is.
template <class F, class... Rs>
bool withRow(RowList<Rs...>, const std::string& name, F&& f) {
    return ((name == Rs::name() ? (f(Rs{}), true) : false) || ...);
}

// What the peer publishes: probes until the test has joined, then a run.
// Probes carry a negative source time so that a reader can skip them.
constexpr double PROBE_TIME = -1.0;
inline double runTime(std::size_t index) { return 1000.0 + static_cast<double>(index); }

// Every field of every level set, the values differing with `seed`; run
// sample n has seed n + 1, probes seed 0.
template <class ST>
std::unique_ptr<ST> sample(int seed) {
    auto entity = std::make_unique<ST>();
    testsupport::fillAll(*entity->getWireMessage(), seed);
    return entity;
}

// A child process with pipes to its standard input and output, started with
// posix_spawn. Deleting it closes the input, which tells the peer to end, and
// kills it if it has not ended soon after.
class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& args) {
        // A peer that died must fail the test, not end the test process.
        ::signal(SIGPIPE, SIG_IGN);
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (failed != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + args[0]);
        }
    }

    ~PeerProcess() {
        ::close(input_);
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        ::close(output_);
    }

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("peer input closed");
        }
    }

    // True once the peer has written `line`; the output read on the way is
    // consumed.
    bool waitForLine(const std::string& line, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto newline = seen_.find('\n');
            if (newline != std::string::npos) {
                const std::string got = seen_.substr(0, newline);
                seen_.erase(0, newline + 1);
                if (got == line) return true;
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd item{output_, POLLIN, 0};
            if (::poll(&item, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) return false;  // the peer ended
            seen_.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string seen_;
};

// A PUB socket bound to 127.0.0.1 on a free port, sending frames exactly as
// given, so that a test can make up messages no vyn publisher would send.
class RawPublisher {
public:
    RawPublisher() : socket_(context_, zmq::socket_type::pub) {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.bind("tcp://127.0.0.1:0");
        const std::string endpoint = socket_.get(zmq::sockopt::last_endpoint);
        port_ = endpoint.substr(endpoint.rfind(':') + 1);
    }

    const std::string& port() const { return port_; }

    void send(const std::vector<std::string>& frames) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
            socket_.send(zmq::buffer(frames[i]), flags);
        }
    }

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
    std::string port_;
};

inline std::string header(std::uint32_t typeHash, double sourceTimestamp) {
    quon::tavo::vyn::rr::VynHeader h;
    h.set_typehash(typeHash);
    h.set_sourcetimestamp(sourceTimestamp);
    return h.SerializeAsString();
}

template <class ST>
std::string payload(const ST& entity) {
    std::string bytes;
    if (!entity.toByteArray(bytes)) throw std::runtime_error("entity does not encode");
    return bytes;
}

inline std::string topicFrame(const std::string& topic) {
    return quon::tavo::util::createFrame0(quon::tavo::util::topicNameHash(topic));
}

constexpr std::uint32_t XY_HASH = 0xad4ff57fu;

// The encoding of an XY, complete unless `complete` is false (y unset).
inline std::string xyPayload(double x, bool complete = true) {
    keshif::vyn::XYImpl entity;
    entity.setX(x);
    if (complete) entity.setY(-x);
    std::string bytes;
    entity.getWireMessage()->SerializePartialToString(&bytes);
    return bytes;
}

// A well-formed XY sample of `topic`, as a vyn publisher would send it.
inline std::vector<std::string> xyMessage(const std::string& topic, double x, double sourceTimestamp = 5.0) {
    return {topicFrame(topic), header(XY_HASH, sourceTimestamp), xyPayload(x)};
}

}  // namespace subtest
