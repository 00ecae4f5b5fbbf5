// A client of the kesh station: calls one command, then publishes a GpSv
// state variable and reads it back through a subscriber.
//
//   station-client <command URI> <state URI>
//   station-client vyn.rr://127.0.0.1:5000/GpCmds vyn.ps://127.0.0.1:5001/example/gp/sv
//   station-client vyn.rr://127.0.0.1:5000/GpCmds dds.ps://42/example/gp/sv
//
// The middleware is chosen by the URI alone: the program links only the
// interface library, and the factory loads the vyn or DDS binding of keshif
// when the first entity of that URI is made.
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <keshif/KeshifCmds.hpp>
#include <keshif/KeshifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/rr/qos/ReplyTime.hpp>
#include <vuqif/VuqException.hpp>

using quon::tavo::KorrFactory;
using quon::tavo::Uri;

namespace {

// vyn sends only the fields that are set, and subscribers drop a sample that
// lacks one: a sample is filled completely before it is published.
void fill(keshif::GpSv& sv, double now) {
    sv.getCommon()->setTimestamp(now);
    sv.getCommon()->setQuality(true);
    sv.getCommon()->setDisplay_value("example");
    sv.setState("CONTROLLING");
    sv.setDegraded(false);
    for (auto set : {&keshif::GpSv::setMoving_sa_a, &keshif::GpSv::setMoving_sa_b, &keshif::GpSv::setMoving_sa_c,
                     &keshif::GpSv::setTracking_sa_a, &keshif::GpSv::setTracking_sa_b, &keshif::GpSv::setTracking_sa_c,
                     &keshif::GpSv::setMoving_ob_a, &keshif::GpSv::setMoving_ob_b, &keshif::GpSv::setMoving_ob_c,
                     &keshif::GpSv::setTracking_ob_a, &keshif::GpSv::setTracking_ob_b, &keshif::GpSv::setTracking_ob_c}) {
        (sv.*set)(false);
    }
    for (auto set : {&keshif::GpSv::setIn_position_gp_a, &keshif::GpSv::setIn_position_gp_b,
                     &keshif::GpSv::setIn_position_gp_c}) {
        (sv.*set)(true);
    }
    for (auto set : {&keshif::GpSv::setAct_x_gp_a, &keshif::GpSv::setAct_x_gp_b, &keshif::GpSv::setAct_x_gp_c,
                     &keshif::GpSv::setTgt_x_gp_a, &keshif::GpSv::setTgt_x_gp_b, &keshif::GpSv::setTgt_x_gp_c,
                     &keshif::GpSv::setAct_y_gp_a, &keshif::GpSv::setAct_y_gp_b, &keshif::GpSv::setAct_y_gp_c,
                     &keshif::GpSv::setTgt_y_gp_a, &keshif::GpSv::setTgt_y_gp_b, &keshif::GpSv::setTgt_y_gp_c}) {
        (sv.*set)(0.0);
    }
    sv.setAct_x_gp_b(1.5);
}

// A blocking client waits for ever for a reply unless it is given a
// ReplyTime (or the property "vyn.rr.callTimeoutSec" is set).
std::string startControlling(const Uri& uri) {
    std::vector<std::shared_ptr<quon::tavo::rr::qos::QoS>> qos{
        std::make_shared<quon::tavo::rr::qos::ReplyTime>(std::chrono::seconds(5))};
    auto gp = KorrFactory::getInstance().getClient<keshif::GpCmdsSync>(uri, qos);
    gp->asyncConnect().wait_for(boost::chrono::seconds(10));
    const std::string answer = gp->StartControlling();
    gp->close();
    return answer;
}

// Publishes until the subscriber has the sample: a subscriber that has just
// connected (vyn) or been discovered (DDS) misses what was sent before.
bool publishAndReceive(const Uri& uri) {
    auto& factory = KorrFactory::getInstance();
    auto subscriber = factory.getSubscriber<keshif::GpSv>(uri);
    auto publisher = factory.getPublisher<keshif::GpSv>(uri);
    auto sample = publisher->createDataEntity();
    bool received = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!received && std::chrono::steady_clock::now() < deadline) {
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        fill(*sample, now);
        publisher->publish(now, *sample, std::chrono::milliseconds(100));
        std::vector<std::shared_ptr<quon::tavo::ps::DataEvent<keshif::GpSv>>> events;
        subscriber->readDataEvents(quon::tavo::ps::DataEventFilter<keshif::GpSv>(), events, 1,
                                   std::chrono::milliseconds(200));
        for (const auto& event : events) {
            if (!event->hasValidData()) continue;
            const auto& got = event->getData();
            std::cout << "GpSv received from " << uri.string() << ": state " << got->getState()
                      << ", probe B at x=" << got->getAct_x_gp_b() << std::endl;
            received = true;
        }
    }
    publisher->close();
    subscriber->close();
    return received;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: station-client <command URI> <state URI>" << std::endl;
        return 2;
    }
    try {
        const Uri commands(argv[1]);
        const Uri state(argv[2]);
        std::cout << "GpCmds.StartControlling() -> " << startControlling(commands) << std::endl;
        if (!publishAndReceive(state)) {
            std::cerr << "no GpSv came back from " << state.string() << std::endl;
            return 1;
        }
    } catch (const vuqif::VuqException& e) {
        std::cerr << "refused by the station: " << e.getDesc() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "failed: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
