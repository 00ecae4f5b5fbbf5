#pragma once
// A vyn publisher or subscriber that the life-cycle tests can steer. Knobs
// come in through the properties, so that it is made by the entry point's
// own path: "test.ignore" names a registration event it drops,
// "test.registrationTimeoutMs" shortens the waits for them,
// "test.unregisteredDelayMs" holds UNREGISTERED back on the poller thread.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include <tavo/EventsHandler.hpp>
#include <tavo/Tavo.hpp>
#include <tavo/Uri.hpp>
#include <tavo/ps/qos/QoS.hpp>
#include <tavo/vyn/VynTavo.hpp>

namespace vynprobe {

template <class Entity>
class EntityProbe : public Entity {
public:
    // How many probes of this kind exist.
    static std::atomic<int> live;

    EntityProbe(const quon::tavo::Uri& uri, const std::vector<std::shared_ptr<quon::tavo::ps::qos::QoS>>& qos,
                const quon::tavo::Properties& properties, const std::shared_ptr<quon::tavo::VynTavo>& tavo)
        : Entity(uri, qos, properties, tavo),
          ignored(knob(properties, "test.ignore")),
          unregisteredDelay(std::stol(knob(properties, "test.unregisteredDelayMs", "0"))) {
        const std::string wait = knob(properties, "test.registrationTimeoutMs");
        if (!wait.empty()) this->registrationTimeoutMs = std::stoi(wait);
        ++live;
    }
    ~EntityProbe() override { --live; }

    bool events(std::shared_ptr<zmq::socket_t>& socket, quon::tavo::VynTavoEvent event) override {
        if (event == quon::tavo::UNREGISTERED) {
            ++unregisteredEvents;
            std::this_thread::sleep_for(unregisteredDelay);
        }
        if (ignored == quon::tavo::toString(event)) return true;
        return Entity::events(socket, event);
    }

    std::atomic<int> unregisteredEvents{0};

private:
    static std::string knob(const quon::tavo::Properties& properties, const std::string& key,
                            const std::string& otherwise = "") {
        const auto it = properties.find(key);
        return it == properties.end() ? otherwise : it->second;
    }

    const std::string ignored;
    const std::chrono::milliseconds unregisteredDelay;
};

template <class Entity>
std::atomic<int> EntityProbe<Entity>::live{0};

}  // namespace vynprobe
