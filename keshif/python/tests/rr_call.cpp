// A C++ client of services that a Python program serves: calls the GpCmds
// service "gp" and the RecCmds service "rec" at 127.0.0.1:<port> with
// blocking clients and prints one line per call: "<method>: <outcome>".
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <keshif/KeshifCmds.hpp>
#include <keshif/KeshifTraits.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/rr/qos/ReplyTime.hpp>
#include <vuqif/VuqException.hpp>

namespace {

using quon::tavo::KorrFactory;
using quon::tavo::Uri;

// The call finishes before its result is streamed, so when it throws, only the exception's text
// follows the label. Both handlers return normally, which lets the remaining calls in main run
// after a failure.
void show(const std::string& method, const std::function<std::string()>& call) {
    std::cout << method << ": ";
    try {
        std::cout << call();
    } catch (const vuqif::VuqException& e) {
        std::cout << "VuqException: " << e.getDesc();
    } catch (const std::exception& e) {
        std::cout << "error: " << e.what();
    }
    std::cout << std::endl;
}

template <typename Client>
std::unique_ptr<Client> connect(const Uri& uri) {
    std::vector<std::shared_ptr<quon::tavo::rr::qos::QoS>> qos{
        std::make_shared<quon::tavo::rr::qos::ReplyTime>(std::chrono::milliseconds(5000))};
    auto client = KorrFactory::getInstance().getClient<Client>(uri, qos);
    // Blocks for at most 5 seconds; the client is returned even if the time runs out first.
    client->asyncConnect().wait_for(boost::chrono::seconds(5));
    return client;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: rr_call <port>" << std::endl;
        return 2;
    }
    const std::string authority = "vyn.rr://127.0.0.1:" + std::string(argv[1]);
    const Uri gpUri(authority + "/gp");
    auto gp = connect<keshif::GpCmdsSync>(gpUri);
    auto xy = KorrFactory::getInstance().createDataEntity<keshif::GpXY>(gpUri);
    xy->setId(keshif::GuideProbeId::B);
    xy->setX(1.5);
    xy->setY(-0.5);
    show("StartControlling", [&] { return gp->StartControlling(); });
    show("MoveGPTo", [&] { return gp->MoveGPTo(xy); });
    show("StopFollowingTrajectory", [&] { return gp->StopFollowingTrajectory(keshif::GuideProbeId::C); });
    show("StopControlling", [&] { return gp->StopControlling(); });

    auto rec = connect<keshif::RecCmdsSync>(Uri(authority + "/rec"));
    show("RecPause", [&] {
        auto status = rec->RecPause();
        // A null status is a valid outcome here and must be tested before its fields are read;
        // otherwise the id and the info are joined by one space.
        return status ? status->getId() + " " + status->getInfo() : std::string("no status");
    });
    show("RecStop", [&] {
        auto status = rec->RecStop();
        return status ? status->getId() + " " + status->getInfo() : std::string("no status");
    });
    gp->close();
    rec->close();
    // Failures caught by show do not change the exit status: 0 means the sequence ran to its end,
    // so the outcome of each call has to be read from the output.
    return 0;
}
