/*
 * Simulates the station: command handlers change one shared StationState, and a loop moves it
 * forward and publishes it. runStation creates the state, registers one handler object per command
 * interface with the server, and then alternates tick() and publish() without end. Each handler
 * holds a shared_ptr to the same state, and the mutex inside it keeps commands, ticks and
 * publishing apart. A handler refuses a command by throwing VuqException, which the control client
 * reports as a refusal, and otherwise replies with a text or a status record.
 */
#include "Station.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <keshif/KeshifCmds.hpp>
#include <keshif/KeshifTraits.hpp>
#include <pomif/PlainRecords.hpp>
#include <pomif/PomifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/Util.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/vyn/VynServer.hpp>
#include <vuqif/VuqException.hpp>

namespace demo {
namespace {

// The numeric value of the id picks the name and, in Gp, the array slot: value 1 is "B" and slot
// 1. % 3 keeps any value inside the table.
const char* probeName(keshif::GuideProbeId id) {
    static const char* names[] = {"A", "B", "C"};
    return names[static_cast<unsigned>(id) % 3];
}

// Three decimals without an exponent, so 12 becomes "12.000" and -3.25 becomes "-3.250".
std::string fixed(double v) {
    std::ostringstream out;
    out.precision(3);
    out << std::fixed << v;
    return out.str();
}

// Everything the commands change and the state variables report.
struct StationState {
    // Held for each read and write of the fields below, by the handlers, tick() and publish(). It
    // is not recursive, so code that already holds it must not call tick(), publish() or a helper
    // that locks, such as moveTo() or setTracking().
    std::mutex mutex;
    std::string beam = "idle";
    // The starting values matter to the control client: with controlling false and hmpsLocked
    // true, its first probe move and its first stage move are refused, as it expects.
    bool controlling = false;
    // Slots 0, 1 and 2 belong to probes A, B and C. Commands write the targets; only tick()
    // changes the actual positions.
    double actX[3] = {0, 0, 0}, actY[3] = {0, 0, 0}, tgtX[3] = {0, 0, 0}, tgtY[3] = {0, 0, 0};
    bool tracking[3] = {false, false, false};
    bool cameraRunning = true;
    std::string filter = "open", fiber = "none";
    bool light = false;
    bool hmpsParked = true, hmpsLocked = true, hmpsDrives = false, recording = false;
    double hmpsY = 0, hmpsZ = 0;
    std::string power = "nominal";
    // Not part of any published state variable; it can be read back through GetConfig only.
    std::string config = "default";

    // Probes and stage creep towards their targets at every tick.
    void tick() {
        std::lock_guard<std::mutex> lock(mutex);
        for (int p = 0; p < 3; ++p) {
            // Each tick covers half of the remaining distance. A move from 0 to 1.5 passes 0.75,
            // 1.125 and so on; after 11 ticks the gap is 1.5 / 2048, about 0.0007, and so below
            // the 1e-3 that publish() compares with. At one tick per 100 ms that takes a little
            // over a second.
            actX[p] += (tgtX[p] - actX[p]) * 0.5;
            actY[p] += (tgtY[p] - actY[p]) * 0.5;
        }
    }
};

// The value is stored as it comes, without a check, and publish() sends it as both the value and
// the display text of ObpSv.
class Obp : public keshif::ObpCmds {
public:
    explicit Obp(std::shared_ptr<StationState> s) : s(std::move(s)) {}
    std::string PropagateBeam(const std::string& value) override {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->beam = value;
        return "beam propagated to " + value;
    }
    std::shared_ptr<StationState> s;
};

// Only the private helpers touch the shared state, and each takes the mutex itself, so the public
// methods call them without holding it. Methods that do not go through a helper just build a reply
// from their arguments.
class Gp : public keshif::GpCmds {
public:
    explicit Gp(std::shared_ptr<StationState> s) : s(std::move(s)) {}
    std::string ForwardCommand(const std::shared_ptr<keshif::GpForwardCommand>& command) override {
        return "forwarded command " + std::to_string(static_cast<unsigned>(command->getCommand_id())) + " (" +
               command->getArgs() + ")";
    }
    std::string MoveGPTo(const std::shared_ptr<keshif::GpXY>& args) override { return moveTo(args->getId(), args->getX(), args->getY()); }
    std::string MoveGpToNamedPos(const std::shared_ptr<keshif::GpNamedPos>& args) override {
        static const std::map<std::string, std::pair<double, double>> named = {{"home", {0, 0}}, {"park", {-10, -10}}};
        const auto it = named.find(args->getName());
        // Thrown before moveTo() is reached, so an unknown name is refused whether or not the
        // probes are under control.
        if (it == named.end()) throw vuqif::VuqException("no position named '" + args->getName() + "'");
        // From here a named position is an ordinary move, with the same control check: "park" on
        // probe A sets its target to (-10, -10).
        return moveTo(args->getId(), it->second.first, it->second.second);
    }
    std::string MoveRaw(const std::shared_ptr<keshif::GpRaw>& args) override {
        return std::string("probe ") + probeName(args->getId()) + " raw move az=" + fixed(args->getAz());
    }
    std::string StartControlling() override { return control(true); }
    std::string StopControlling() override { return control(false); }
    std::string AssignFixTrajectory(const std::shared_ptr<keshif::GpXY>& args) override {
        // Marks the probe as tracking without asking for control first; the target coordinates
        // stay as the last moveTo() left them.
        setTracking(args->getId(), true);
        return std::string("probe ") + probeName(args->getId()) + " holds (" + fixed(args->getX()) + ", " + fixed(args->getY()) + ")";
    }
    std::string AssignSkyTrajectory(const std::shared_ptr<keshif::GuideStarArgs>& args) override {
        setTracking(args->getId(), true);
        return std::string("probe ") + probeName(args->getId()) + " tracks a star at ra=" + fixed(args->getRa()) +
               " dec=" + fixed(args->getDec());
    }
    std::string SetTarget(const std::shared_ptr<keshif::TargetArgs>& args) override {
        return "target at ra=" + fixed(args->getRa()) + " dec=" + fixed(args->getDec()) + " (" + args->getEpoch() + ")";
    }
    std::string SetPointingOrigin(const std::shared_ptr<keshif::XY>& args) override {
        return "pointing origin (" + fixed(args->getX()) + ", " + fixed(args->getY()) + ")";
    }
    // Clears the tracking flag only. A move that is under way goes on towards its target.
    std::string StopFollowingTrajectory(keshif::GuideProbeId id) override {
        setTracking(id, false);
        return std::string("probe ") + probeName(id) + " stopped";
    }
    std::string SetHierarchy(const std::shared_ptr<keshif::GpHierarchyArgs>& args) override {
        return "hierarchy " + std::to_string(args->getA()) + "," + std::to_string(args->getB()) + "," +
               std::to_string(args->getC());
    }

private:
    // Sets a target and returns at once; tick() does the moving, so the reply says "moving to" and
    // not that the probe has arrived.
    std::string moveTo(keshif::GuideProbeId id, double x, double y) {
        std::lock_guard<std::mutex> lock(s->mutex);
        // Checked under the same lock that covers the writes, so StopControlling() cannot come in
        // between. A refused move leaves the old target in place.
        if (!s->controlling) throw vuqif::VuqException("guide probes are not under control");
        const unsigned p = static_cast<unsigned>(id) % 3;
        s->tgtX[p] = x;
        s->tgtY[p] = y;
        return std::string("probe ") + probeName(id) + " moving to (" + fixed(x) + ", " + fixed(y) + ")";
    }
    // Releasing control blocks new moves only: targets already set stay, and tick() keeps working
    // towards them.
    std::string control(bool on) {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->controlling = on;
        return on ? "guide probes under control" : "guide probes released";
    }
    void setTracking(keshif::GuideProbeId id, bool on) {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->tracking[static_cast<unsigned>(id) % 3] = on;
    }
    std::shared_ptr<StationState> s;
};

class Cplc : public keshif::CplcCmds {
public:
    explicit Cplc(std::shared_ptr<StationState> s) : s(std::move(s)) {}
    std::string PowerOff() override { return set(false); }
    std::string PowerOn() override { return set(true); }

private:
    // The one flag feeds three fields of CplcSv: after PowerOff() the camera is published as shut
    // down and powered off, and no longer as running.
    std::string set(bool on) {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->cameraRunning = on;
        return on ? "camera powered on" : "camera powered off";
    }
    std::shared_ptr<StationState> s;
};

// Remembers the id and start time of the last RecStart(), so that the replies to RecPause() and
// RecStop() name the same recording. Before the first start they carry the id "none" and the time
// 0.
class Rec : public keshif::RecCmds {
public:
    explicit Rec(std::shared_ptr<StationState> s) : s(std::move(s)) {}
    std::shared_ptr<pomif::RecStatus> RecPause() override { return status(pomif::RecStatusNames::Stopped, "paused"); }
    std::shared_ptr<pomif::RecStatus> RecStart(const std::shared_ptr<pomif::RecProperties>& properties) override {
        // Both members have to be set before status() is called, since it puts them into the
        // reply.
        id = properties->getId();
        started = quon::tavo::util::timestampToDouble(quon::tavo::util::currentTimeMillis());
        return status(pomif::RecStatusNames::Active, "recording " + properties->getInfo());
    }
    std::shared_ptr<pomif::RecStatus> RecStop() override { return status(pomif::RecStatusNames::Completed, "stopped"); }

private:
    std::shared_ptr<pomif::RecStatus> status(pomif::RecStatusNames state, const std::string& info) {
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            // True for Active only, so both pausing and stopping clear it. The flag is published
            // in HmpsSv.
            s->recording = state == pomif::RecStatusNames::Active;
        }
        auto out = std::make_shared<pomif::PlainRecStatus>();
        out->setId(id);
        out->setInfo(info);
        out->setStatus(state);
        out->setStartTime(started);
        // The file name is made from the id alone: "rec-001" gives "rec-001.fits". The list has
        // exactly one entry, and the control client reads entry 0.
        out->setDpFiles({id + ".fits"});
        return out;
    }
    std::shared_ptr<StationState> s;
    std::string id = "none";
    double started = 0;
};

// Holds one configuration string for the whole station. SetConfig() replaces it entirely, and
// GetConfig() puts the requested text in front of it: asking for "x" before any change gives
// "x=default".
class Dcs : public keshif::DcsCmds {
public:
    explicit Dcs(std::shared_ptr<StationState> s) : s(std::move(s)) {}
    std::string GetConfig(const std::string& parameters) override {
        std::lock_guard<std::mutex> lock(s->mutex);
        return parameters + "=" + s->config;
    }
    std::string SetConfig(const std::string& parameters) override {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->config = parameters;
        return "configuration set";
    }
    std::shared_ptr<StationState> s;
};

class Cs : public keshif::CsCmds {
public:
    explicit Cs(std::shared_ptr<StationState> s) : s(std::move(s)) {}
    std::string EnableSourceLight() override { return light(true); }
    std::string DisableSourceLight() override { return light(false); }
    // The field is passed by reference without the lock, which is fine only because select()
    // neither reads nor writes it before locking.
    std::string SelectFilter(const std::string& name) override { return select(s->filter, "filter", name); }
    std::string SelectFiber(const std::string& name) override { return select(s->fiber, "fiber", name); }

private:
    std::string light(bool on) {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->light = on;
        return on ? "calibration light on" : "calibration light off";
    }
    std::string select(std::string& slot, const char* what, const std::string& name) {
        // The empty name is refused before the lock is taken and before anything changes, so the
        // earlier selection stays.
        if (name.empty()) throw vuqif::VuqException(std::string("no ") + what + " given");
        std::lock_guard<std::mutex> lock(s->mutex);
        slot = name;
        return std::string(what) + " " + name + " selected";
    }
    std::shared_ptr<StationState> s;
};

class Hmps : public keshif::HmpsCmds {
public:
    explicit Hmps(std::shared_ptr<StationState> s) : s(std::move(s)) {}
    std::string EnableDrives() override { return set([](StationState& st) { st.hmpsDrives = true; }, "drives enabled"); }
    std::string DisableDrives() override { return set([](StationState& st) { st.hmpsDrives = false; }, "drives disabled"); }
    std::string ParkAndLock() override {
        // Sets both flags in one locked step, so a published sample cannot show the stage locked
        // but not yet parked.
        return set([](StationState& st) { st.hmpsParked = st.hmpsLocked = true; }, "parked and locked");
    }
    std::string Unlock() override { return set([](StationState& st) { st.hmpsLocked = false; }, "unlocked"); }
    // The lock flag is tested and the position written under one hold of the mutex, so
    // ParkAndLock() cannot slip in between. Unlike the probes, the stage takes its new position at
    // once, and tick() does not touch it. An accepted move also ends the parked state.
    std::string MoveTo(const std::shared_ptr<keshif::HmpsYZ>& yz) override {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->hmpsLocked) throw vuqif::VuqException("stage is locked");
        s->hmpsY = yz->getY();
        s->hmpsZ = yz->getZ();
        s->hmpsParked = false;
        return "stage moving to y=" + fixed(yz->getY()) + " z=" + fixed(yz->getZ());
    }
    std::string MoveToNamedPos(const std::string& position_name) override { return "stage moving to " + position_name; }
    std::string StartRecordingAxesPos(const std::shared_ptr<keshif::RecordingAxesArgs>& args) override {
        return "recording axes to " + args->getFile_name() + " from t=" + fixed(args->getStart_time()->getTimestamp());
    }
    std::string StopRecordingAxesPos() override { return "axes recording stopped"; }

private:
    // Runs the given change on the state while holding the mutex, so the lambdas passed in must
    // not lock it again. The text is the fixed reply.
    template <typename F>
    std::string set(F change, const char* text) {
        std::lock_guard<std::mutex> lock(s->mutex);
        change(*s);
        return text;
    }
    std::shared_ptr<StationState> s;
};

// Stores the power level as free text; publish() repeats it as the value and display text of
// PacSv.
class Pac : public keshif::PacCmds {
public:
    explicit Pac(std::shared_ptr<StationState> s) : s(std::move(s)) {}
    std::string SetPower(const std::string& value) override {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->power = value;
        return "power " + value;
    }
    std::shared_ptr<StationState> s;
};

// The station's state variables, each published on its own topic.
class StatePublishers {
public:
    StatePublishers(int port, StateMiddleware middleware) : port(port), middleware(middleware) {}

    // Sends one sample per topic, whether or not anything has changed, so a subscriber that joins
    // late gets the current state with the next round.
    void publish(StationState& s) {
        // Taken once, so that all samples of a round carry the same time, in their common part as
        // well as in the publish call.
        const double t = quon::tavo::util::timestampToDouble(quon::tavo::util::currentTimeMillis());
        // Held until the last sample is sent: the topics of one round then describe the same
        // moment, and a command that arrives meanwhile waits for the round to end. The lambdas
        // below rely on it and do not lock.
        std::lock_guard<std::mutex> lock(s.mutex);
        send(gp, "/kesh/gp/sv", [&](keshif::GpSv& sv) {
            common(sv, t, s.controlling ? "controlling" : "idle");
            sv.setState(s.controlling ? "CONTROLLING" : "IDLE");
            sv.setDegraded(false);
            const bool moving[3] = {std::fabs(s.tgtX[0] - s.actX[0]) > 1e-3, std::fabs(s.tgtX[1] - s.actX[1]) > 1e-3,
                                    std::fabs(s.tgtX[2] - s.actX[2]) > 1e-3};
            sv.setMoving_sa_a(moving[0]);
            sv.setMoving_sa_b(moving[1]);
            sv.setMoving_sa_c(moving[2]);
            sv.setTracking_sa_a(s.tracking[0]);
            sv.setTracking_sa_b(s.tracking[1]);
            sv.setTracking_sa_c(s.tracking[2]);
            sv.setMoving_ob_a(false);
            sv.setMoving_ob_b(false);
            sv.setMoving_ob_c(false);
            sv.setTracking_ob_a(false);
            sv.setTracking_ob_b(false);
            sv.setTracking_ob_c(false);
            sv.setIn_position_gp_a(!moving[0]);
            sv.setIn_position_gp_b(!moving[1]);
            sv.setIn_position_gp_c(!moving[2]);
            sv.setAct_x_gp_a(s.actX[0]);
            sv.setAct_x_gp_b(s.actX[1]);
            sv.setAct_x_gp_c(s.actX[2]);
            sv.setTgt_x_gp_a(s.tgtX[0]);
            sv.setTgt_x_gp_b(s.tgtX[1]);
            sv.setTgt_x_gp_c(s.tgtX[2]);
            sv.setAct_y_gp_a(s.actY[0]);
            sv.setAct_y_gp_b(s.actY[1]);
            sv.setAct_y_gp_c(s.actY[2]);
            sv.setTgt_y_gp_a(s.tgtY[0]);
            sv.setTgt_y_gp_b(s.tgtY[1]);
            sv.setTgt_y_gp_c(s.tgtY[2]);
        }, t);
        send(hmps, "/kesh/hmps/sv", [&](keshif::HmpsSv& sv) {
            common(sv, t, s.hmpsLocked ? "locked" : "free");
            sv.setRecording(s.recording);
            sv.setLast_recording_error("");
            sv.setParked(s.hmpsParked);
            sv.setLocked(s.hmpsLocked);
            sv.setIn_position(true);
            sv.setPositioning(false);
        }, t);
        send(cs, "/kesh/cs/sv", [&](keshif::CsSv& sv) {
            // The display text is the filter name itself, so it changes together with the filter
            // wheel field.
            common(sv, t, s.filter);
            sv.setFilter_wheel(s.filter);
            sv.setFiber_wheel(s.fiber);
            sv.setCalibration_light_on(s.light);
        }, t);
        send(cplc, "/kesh/cplc/sv", [&](keshif::CplcSv& sv) {
            common(sv, t, s.cameraRunning ? "running" : "off");
            sv.setShutting_down_0_0(false);
            sv.setShutdown_0_0(!s.cameraRunning);
            sv.setPowered_off_0_0(!s.cameraRunning);
            sv.setRunning_0_0(s.cameraRunning);
        }, t);
        send(obp, "/kesh/obp/sv", [&](keshif::ObpSv& sv) {
            common(sv, t, s.beam);
            sv.setValue(s.beam);
        }, t);
        send(pac, "/kesh/pac/sv", [&](keshif::PacSv& sv) {
            common(sv, t, s.power);
            sv.setValue(s.power);
        }, t);
        send(cwm, "/kesh/cwm/sv", [&](keshif::CwmSv& sv) {
            common(sv, t, "ok");
            sv.setValue("ok");
        }, t);
    }

private:
    template <typename T>
    static void common(T& sv, double t, const std::string& display) {
        sv.getCommon()->setTimestamp(t);
        sv.getCommon()->setQuality(true);
        sv.getCommon()->setDisplay_value(display);
    }

    template <typename T, typename Fill>
    void send(std::unique_ptr<quon::tavo::ps::Publisher<T>>& publisher, const char* topic, Fill fill, double t) {
        // The first call for a topic creates its publisher in the member passed by reference, and
        // later calls reuse it. Hence the first publish() sets up all the topics.
        if (!publisher) {
            publisher = quon::tavo::KorrFactory::getInstance().getPublisher<T>(stateUri(middleware, port, topic));
        }
        // A new sample is created each time, so fill has to set every field that matters; nothing
        // carries over from the round before.
        auto sample = publisher->createDataEntity();
        // fill runs right here, inside publish(), so the references it captured and the lock it
        // depends on are still valid.
        fill(*sample);
        publisher->publish(t, *sample, std::chrono::milliseconds(100));
    }

    int port;
    StateMiddleware middleware;
    // Empty until send() first uses them. The type of each one fixes the type its fill lambda
    // receives.
    std::unique_ptr<quon::tavo::ps::Publisher<keshif::GpSv>> gp;
    std::unique_ptr<quon::tavo::ps::Publisher<keshif::HmpsSv>> hmps;
    std::unique_ptr<quon::tavo::ps::Publisher<keshif::CsSv>> cs;
    std::unique_ptr<quon::tavo::ps::Publisher<keshif::CplcSv>> cplc;
    std::unique_ptr<quon::tavo::ps::Publisher<keshif::ObpSv>> obp;
    std::unique_ptr<quon::tavo::ps::Publisher<keshif::PacSv>> pac;
    std::unique_ptr<quon::tavo::ps::Publisher<keshif::CwmSv>> cwm;
};

// The name serves twice: "GpCmds" is registered under the path "/GpCmds", which the client's URI
// has to match, and with the label "keshif_GpCmds". Service must be constructible from the shared
// state.
template <typename Service>
void serve(quon::tavo::rr::VynServer& server, const std::shared_ptr<StationState>& state, const char* name) {
    std::shared_ptr<quon::tavo::rr::RrEntity> service = std::make_shared<Service>(state);
    server.registerService(std::string("/") + name, service, "keshif", std::string("keshif_") + name);
}

}  // namespace

// Does not return; only an exception leaves the loop, and the caller has to handle it.
void runStation(int commandPort, int statePort, StateMiddleware middleware) {
    // Shared by all services and by the loop below, so a command handled by one service shows up
    // in the next published round.
    auto state = std::make_shared<StationState>();
    const quon::tavo::Uri commands("vyn.rr://127.0.0.1:" + std::to_string(commandPort) + "/station");
    auto tavo = std::dynamic_pointer_cast<quon::tavo::VynTavo>(quon::tavo::KorrFactory::getInstance().getTavo(commands));
    quon::tavo::rr::VynServer server(commands, tavo);
    serve<Obp>(server, state, "ObpCmds");
    serve<Gp>(server, state, "GpCmds");
    serve<Cplc>(server, state, "CplcCmds");
    serve<Rec>(server, state, "RecCmds");
    serve<Dcs>(server, state, "DcsCmds");
    serve<Cs>(server, state, "CsCmds");
    serve<Hmps>(server, state, "HmpsCmds");
    serve<Pac>(server, state, "PacCmds");
    StatePublishers publishers(statePort, middleware);
    // Publishes once before "ready" is printed, so the publishers already exist when the control
    // side starts to subscribe.
    publishers.publish(*state);
    // The demo process waits for the line "ready" before it sends commands, so this has to follow
    // the registrations and the first publish. std::endl flushes it, without which it could stay
    // in the buffer when the output is a pipe.
    std::cout << "Station serving: " << endpoints(commandPort, statePort, middleware) << "\nready" << std::endl;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Ticking before publishing puts the new positions into the same round. The 100 ms pause
        // sets the speed of the probes too, since each tick halves their distance: a shorter pause
        // makes them settle sooner.
        state->tick();
        publishers.publish(*state);
    }
}

}  // namespace demo
