/*
 * Drives the kesh station as a client and prints each reply and the state the station reports.
 * Control starts in runControl, which hands commandStation to showState as a callback: showState
 * subscribes first, then runs the commands, then reads the samples they caused. Commands go
 * through blocking or future-returning clients made by connect, and show runs each one and turns
 * its outcome into a printed line. The shared counter failures collects each unexpected outcome,
 * from commands and from missing state alike, and decides the exit status.
 */
#include "Control.hpp"

#include <chrono>
#include <functional>
#include <thread>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <keshif/KeshifCmds.hpp>
#include <keshif/KeshifTraits.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/rr/qos/ReplyTime.hpp>
#include <vuqif/VuqException.hpp>

namespace demo {
namespace {

using quon::tavo::KorrFactory;
using quon::tavo::Uri;

// Data values come from the binding, like every entity.
template <typename T>
std::shared_ptr<T> make(const Uri& uri) {
    return KorrFactory::getInstance().createDataEntity<T>(uri);
}

// The application's own recording properties: the client copies any
// implementation into its request.
class Recording : public pomif::RecProperties {
public:
    double getAbsTime() const override { return absTime; }
    void setAbsTime(double v) override { absTime = v; }
    std::string getId() const override { return id; }
    void setId(const std::string& v) override { id = v; }
    std::string getInfo() const override { return info; }
    void setInfo(const std::string& v) override { info = v; }
    std::vector<std::string> getPublishers() const override { return publishers; }
    void setPublishers(const std::vector<std::string>& v) override { publishers = v; }
    std::unique_ptr<pomif::RecProperties> clone() const override { return std::make_unique<Recording>(*this); }
    bool keyEquals(const pomif::RecProperties&) const override { return false; }
    std::unique_ptr<pomif::RecProperties> cloneKey() const override { return std::make_unique<Recording>(); }
    bool hasKey() const override { return false; }

    double absTime = 0;
    std::string id, info;
    std::vector<std::string> publishers;
};

// Runs one command and prints its outcome; counts what failed unexpectedly.
int failures = 0;
// With expectRefusal set, a VuqException is the good outcome and a normal reply counts as a
// failure. For example, the move to "garage" must be refused, so a reply there would add 1. Any
// other exception, such as one from a lost connection, counts as a failure in both cases. Nothing
// derived from std::exception leaves this function, so the commands after a failed one still run.
void show(const std::string& what, const std::function<std::string()>& command, bool expectRefusal = false) {
    std::cout << "  " << what << "\n      -> ";
    try {
        std::cout << command() << std::endl;
        if (expectRefusal) ++failures;
    } catch (const vuqif::VuqException& e) {
        std::cout << "refused by the station: " << e.getDesc() << std::endl;
        if (!expectRefusal) ++failures;
    } catch (const std::exception& e) {
        std::cout << "failed: " << e.what() << std::endl;
        ++failures;
    }
}

template <typename Client>
std::unique_ptr<Client> connect(int port, const char* service) {
    const Uri uri("vyn.rr://127.0.0.1:" + std::to_string(port) + "/" + service);
    std::vector<std::shared_ptr<quon::tavo::rr::qos::QoS>> qos{
        std::make_shared<quon::tavo::rr::qos::ReplyTime>(std::chrono::milliseconds(3000))};
    auto client = KorrFactory::getInstance().getClient<Client>(uri, qos);
    // Waits at most 5 seconds and hands the client back whatever the outcome. The future takes
    // boost durations, hence boost::chrono here beside std::chrono above.
    client->asyncConnect().wait_for(boost::chrono::seconds(5));
    return client;
}

// The order of the commands matters, because the station keeps state between them: the refusals
// expected here depend on what has not been done yet. It also leaves behind what showState()
// prints afterwards. An exception from connect() or make() is not caught here and ends the whole
// run, unlike one from a command inside show().
void commandStation(int port) {
    // Used only to create the data entities, HmpsYZ included; the clients get their own URIs in
    // connect().
    const Uri rr("vyn.rr://127.0.0.1:" + std::to_string(port) + "/GpCmds");
    std::cout << "\nCommanding the station (blocking clients over vyn):" << std::endl;

    auto gp = connect<keshif::GpCmdsSync>(port, "GpCmds");
    auto xy = make<keshif::GpXY>(rr);
    xy->setId(keshif::GuideProbeId::B);
    xy->setX(1.5);
    xy->setY(-0.5);
    // Must stay ahead of StartControlling(): the station starts with its probes not under control
    // and refuses moves until then. The same xy is sent again afterwards and is then accepted.
    show("GpCmds.MoveGPTo(probe B, 1.5, -0.5) before taking control", [&] { return gp->MoveGPTo(xy); }, true);
    show("GpCmds.StartControlling()", [&] { return gp->StartControlling(); });
    show("GpCmds.MoveGPTo(probe B, 1.5, -0.5)", [&] { return gp->MoveGPTo(xy); });
    auto named = make<keshif::GpNamedPos>(rr);
    named->setId(keshif::GuideProbeId::A);
    named->setName("garage");
    // The station knows the names "home" and "park" only, so "garage" is refused although control
    // has been taken.
    show("GpCmds.MoveGpToNamedPos(probe A, \"garage\")", [&] { return gp->MoveGpToNamedPos(named); }, true);
    named->setName("park");
    show("GpCmds.MoveGpToNamedPos(probe A, \"park\")", [&] { return gp->MoveGpToNamedPos(named); });
    auto star = make<keshif::GuideStarArgs>(rr);
    star->setId(keshif::GuideProbeId::C);
    star->setRa(83.822);
    star->setDec(-5.391);
    star->setProper_motion_ra(0.0);
    star->setProper_motion_dec(0.0);
    star->setEpoch("J2000");
    star->setParallax(0.0);
    star->setRadvel(0.0);
    star->setRshift(0.0);
    star->setMagnitude(12.3);
    star->setBand("V");
    // This sets the tracking flag of probe C, which showState() prints as "tracking".
    show("GpCmds.AssignSkyTrajectory(probe C, ra 83.822, dec -5.391)", [&] { return gp->AssignSkyTrajectory(star); });

    auto hmps = connect<keshif::HmpsCmdsSync>(port, "HmpsCmds");
    auto yz = make<keshif::HmpsYZ>(rr);
    yz->setY(12.0);
    yz->setZ(-3.25);
    // The stage starts locked, so this has to come before Unlock(). The accepted move further down
    // also clears the parked flag, so the state read later is "unlocked" and "not parked".
    show("HmpsCmds.MoveTo(y 12, z -3.25) while locked", [&] { return hmps->MoveTo(yz); }, true);
    show("HmpsCmds.Unlock()", [&] { return hmps->Unlock(); });
    show("HmpsCmds.MoveTo(y 12, z -3.25)", [&] { return hmps->MoveTo(yz); });

    auto cs = connect<keshif::CsCmdsSync>(port, "CsCmds");
    show("CsCmds.SelectFilter(\"H-alpha\")", [&] { return cs->SelectFilter("H-alpha"); });
    show("CsCmds.EnableSourceLight()", [&] { return cs->EnableSourceLight(); });

    auto rec = connect<keshif::RecCmdsSync>(port, "RecCmds");
    auto recording = std::make_shared<Recording>();
    recording->id = "rec-001";
    recording->info = "flat fields";
    show("RecCmds.RecStart(\"rec-001\")", [&] {
        const auto status = rec->RecStart(recording);
        // The status value is the index into this table, so the order of the names has to follow
        // the enumerators; % 6 keeps the index inside it.
        static const char* names[] = {"Active", "Completed", "Stopped", "Aborted", "Failed", "Undefined"};
        // The station names one file after the id, here "rec-001.fits". With an empty list at(0)
        // would throw, and show() would count that as a failure.
        return std::string("status ") + names[static_cast<unsigned>(status->getStatus()) % 6] + " (" + status->getInfo() +
               "), files: " + status->getDpFiles().at(0);
    });

    // Several commands in flight at once on a future-returning client.
    std::cout << "\nThree commands in flight on a future-returning client:" << std::endl;
    auto cplc = connect<keshif::CplcCmdsAsync>(port, "CplcCmds");
    auto pac = connect<keshif::PacCmdsAsync>(port, "PacCmds");
    auto obp = connect<keshif::ObpCmdsAsync>(port, "ObpCmds");
    // All three commands are sent before the first get(), so none waits for the reply to another.
    auto a = cplc->PowerOn();
    auto b = pac->SetPower("reduced");
    auto c = obp->PropagateBeam("science");
    // get() is called inside show(), so that an exception carried by the future is printed and
    // counted there. The lambdas capture by reference because std::function needs a copyable
    // callable, which a move-only future held by value would prevent.
    show("CplcCmds.PowerOn()", [&] { return a.get(); });
    show("PacCmds.SetPower(\"reduced\")", [&] { return b.get(); });
    show("ObpCmds.PropagateBeam(\"science\")", [&] { return c.get(); });
}

// The latest value of a most-recent-value subscriber, as soon as it holds
// one. The read's own time-out cannot give that for every middleware: a DDS
// read returns once a value is there, but a vyn read sleeps its whole
// time-out first, value or not. So the store is asked without waiting, every
// few milliseconds, for at most `bound`, which covers a reader that discovery
// matched late (slow under a sanitizer).
template <typename T>
std::vector<std::shared_ptr<T>> latestValue(quon::tavo::ps::MrvSubscriber<T>& subscriber,
                                            std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // The store is read before the deadline is looked at, so there is one read even with a
        // bound of zero. An empty result means that the bound ran out.
        auto values = subscriber.readMostRecent(std::chrono::milliseconds(0));
        if (!values.empty() || std::chrono::steady_clock::now() >= deadline) return values;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// What a queued subscriber holds after the commands. Samples reach it only
// once discovery has matched it with the station's writer, which can come
// after the settle time (slow under a sanitizer): until something has come,
// it is read again, for at most `bound`.
template <typename T>
std::vector<std::shared_ptr<T>> queuedSamples(quon::tavo::ps::Subscriber<T>& subscriber,
                                              std::chrono::milliseconds bound) {
    // steady_clock keeps the bound right when the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Returns with the first read that yields anything; it does not go on collecting until the
        // bound.
        auto samples = subscriber.read(0);
        if (!samples.empty() || std::chrono::steady_clock::now() >= deadline) return samples;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// What the station's state variables say, read after the commands.
void showState(int statePort, StateMiddleware middleware, const std::function<void()>& commands) {
    auto& factory = KorrFactory::getInstance();
    auto gp = factory.getSubscriber<keshif::GpSv>(stateUri(middleware, statePort, "/kesh/gp/sv"));
    auto cs = factory.getSubscriber<keshif::CsSv>(stateUri(middleware, statePort, "/kesh/cs/sv"));
    auto hmps = factory.getMrvSubscriber<keshif::HmpsSv>(stateUri(middleware, statePort, "/kesh/hmps/sv"));

    commands();
    // The probes settle over a few ticks of the station.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));

    std::cout << "\nState published by the station (" << describe(middleware) << " publish/subscribe):" << std::endl;
    // The bounds add up: with no samples at all the three reads take 10 + 3 + 3 = 16 seconds, and
    // each adds one failure.
    const auto gpSamples = queuedSamples(*gp, std::chrono::milliseconds(10000));
    std::cout << "  GpSv: " << gpSamples.size() << " samples queued";
    if (!gpSamples.empty()) {
        // The last element is taken as the newest sample.
        const auto& last = gpSamples.back();
        std::cout << "; latest: state " << last->getState() << ", probe B at (" << last->getAct_x_gp_b() << ", "
                  << last->getAct_y_gp_b() << ")" << (last->getIn_position_gp_b() ? " in position" : " moving")
                  << ", probe C " << (last->getTracking_sa_c() ? "tracking" : "not tracking");
    } else {
        ++failures;
    }
    std::cout << std::endl;
    const auto csSamples = queuedSamples(*cs, std::chrono::milliseconds(3000));
    if (!csSamples.empty()) {
        std::cout << "  CsSv: filter " << csSamples.back()->getFilter_wheel() << ", calibration light "
                  << (csSamples.back()->getCalibration_light_on() ? "on" : "off") << std::endl;
    } else {
        ++failures;
    }
    const auto latest = latestValue(*hmps, std::chrono::milliseconds(3000));
    if (!latest.empty()) {
        std::cout << "  HmpsSv (most recent value): " << (latest.front()->getLocked() ? "locked" : "unlocked") << ", "
                  << (latest.front()->getParked() ? "parked" : "not parked") << std::endl;
    } else {
        ++failures;
    }
    gp->close();
    cs->close();
    hmps->close();
}

}  // namespace

int runControl(int commandPort, int statePort, StateMiddleware middleware) {
    // The command port is bound into the callback, so showState() needs to know nothing about
    // commands.
    showState(statePort, middleware, [&] { commandStation(commandPort); });
    std::cout << (failures == 0 ? "\nDemo complete." : "\nDemo complete, with unexpected failures.") << std::endl;
    return failures == 0 ? 0 : 1;
}

}  // namespace demo
