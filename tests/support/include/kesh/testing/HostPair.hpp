#pragma once
// Two hosts on one network, for tests of DDS between machines: two private
// network namespaces joined by a virtual Ethernet pair, 10.77.0.1 and
// 10.77.0.2 on "veth0" (IPv4 only), each with its own loopback interface. Nothing the
// tests send there reaches the machine's own interfaces. Each namespace lives
// as long as the process that holds it, a `cat` reading a pipe from this
// object, so a test that dies leaves nothing behind. Making them needs root
// (CAP_SYS_ADMIN and CAP_NET_ADMIN); without it problem() says why.
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <kesh/testing/ChildProcess.hpp>

namespace kesh::testing {

class HostPair {
public:
    static constexpr const char* ADDRESSES[2] = {"10.77.0.1", "10.77.0.2"};
    static constexpr const char* INTERFACE = "veth0";

    HostPair() {
        if (geteuid() != 0) {
            problem_ = "private network namespaces need root";
            return;
        }
        for (auto* tool : {&unshare_, &nsenter_, &ip_}) {
            *tool = installed(*tool);
            if (tool->empty()) {
                problem_ = "no unshare, nsenter or ip (util-linux, iproute2)";
                return;
            }
        }
        for (int side = 0; side < 2; ++side) {
            holders_[side] = std::make_unique<ChildProcess>(
                std::vector<std::string>{unshare_, "--net", "--", "/bin/sh", "-c", "echo $$; exec cat"},
                ChildProcess::Ending::CloseInput);
            if (!holders_[side]->readLine(pids_[side], std::chrono::seconds(10)) || pids_[side].empty()) {
                problem_ = "unshare --net failed";
                return;
            }
        }
        // Made inside the namespaces, never on the machine's own.
        std::string script = ip_ + " link add " + INTERFACE + " netns " + pids_[0] +
                             " type veth peer name " + INTERFACE + " netns " + pids_[1];
        for (int side = 0; side < 2; ++side) {
            // IPv4 only: no IPv6 router solicitations or listener reports
            // on the link, whose packets tests may count.
            const std::string noIpv6 = std::string("/proc/sys/net/ipv6/conf/") + INTERFACE + "/disable_ipv6";
            script += " && " + nsenter_ + " -t " + pids_[side] + " -n /bin/sh -c '" + ip_ + " addr add " +
                      ADDRESSES[side] + "/24 dev " + INTERFACE + " && { [ ! -e " + noIpv6 + " ] || echo 1 > " +
                      noIpv6 + "; } && " + ip_ + " link set " + INTERFACE + " up && " + ip_ + " link set lo up'";
        }
        // Fast DDS takes only interfaces with a link, which the kernel
        // reports a moment after both ends are up.
        for (int side = 0; side < 2; ++side) {
            script += " && " + nsenter_ + " -t " + pids_[side] + " -n /bin/sh -c 'for i in $(seq 200); do " + ip_ +
                      " link show " + INTERFACE + " | grep -q \"state UP\" && exit 0; sleep 0.05; done; exit 1'";
        }
        ChildProcess setUp({"/bin/sh", "-c", script + " && echo made"});
        if (!setUp.waitForLine("made", std::chrono::seconds(20))) {
            problem_ = "cannot join them by a virtual Ethernet pair (ip says why on standard error)";
        }
    }

    HostPair(const HostPair&) = delete;
    HostPair& operator=(const HostPair&) = delete;

    // Empty once both hosts are there.
    const std::string& problem() const { return problem_; }

    // The command line that runs `args` on host `side` (0 or 1).
    std::vector<std::string> on(int side, const std::vector<std::string>& args) const {
        std::vector<std::string> line{nsenter_, "-t", pids_[side], "-n", "--"};
        line.insert(line.end(), args.begin(), args.end());
        return line;
    }

private:
    // The path of the tool `name`, or "".
    static std::string installed(const std::string& name) {
        for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
            if (access((dir + name).c_str(), X_OK) == 0) return dir + name;
        }
        return "";
    }

    std::string unshare_ = "unshare";
    std::string nsenter_ = "nsenter";
    std::string ip_ = "ip";

    std::array<std::unique_ptr<ChildProcess>, 2> holders_;
    std::array<std::string, 2> pids_;
    std::string problem_;
};

}  // namespace kesh::testing
