// A C++ process on the other side of a measurement exchange, for the tests of
// the Python module of keshxolif:
//   kesh_measurement_peer <port> publish
//     publishes one sample of every measurement type on
//     vyn.ps://127.0.0.1:<port>/py/<Type>, every field set, prints
//     "<Type> <fields as JSON>" per type and "ready", then publishes them
//     again and again until its input closes;
//   kesh_measurement_peer <port> subscribe
//     subscribes to every measurement type on the same URIs, prints "ready",
//     prints "<Type> <fields as JSON>" for the first sample of each type and
//     ends; it gives up after 30 s or when its input closes.
// Fields are shown as the sample's Protocol Buffers message in JSON, under
// their member names (64-bit integers as strings, NaN as "NaN").
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/vyn/KeshxolifVynTestRows.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/TavoTypeTraits.hpp>
#include <tavo/Uri.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>

#include "WireTestSupport.hpp"

namespace {

using namespace std::chrono_literals;

// True when input is readable (a line or its end) within the time.
bool inputReady(int timeoutMs) {
    pollfd item{STDIN_FILENO, POLLIN, 0};
    return ::poll(&item, 1, timeoutMs) > 0;
}

bool inputClosed() {
    char c;
    return inputReady(0) && ::read(STDIN_FILENO, &c, 1) <= 0;
}

std::string json(const google::protobuf::Message& message) {
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    options.always_print_primitive_fields = true;
    std::string out;
    if (!google::protobuf::util::MessageToJsonString(message, &out, options).ok()) {
        throw std::runtime_error("no JSON for " + message.GetTypeName());
    }
    return out;
}

quon::tavo::Uri uriOf(const std::string& port, const std::string& type) {
    return quon::tavo::Uri("vyn.ps://127.0.0.1:" + port + "/py/" + type);
}

// What the peer does with one measurement type, bound to its classes.
struct Channel {
    std::function<void()> publish;         // publish mode: one more sample
    std::function<std::string()> receive;  // subscribe mode: JSON of a sample, or ""
    std::function<void()> close;
};

template <class T, class ST, std::uint32_t Hash>
struct Row {
    static std::string type() {
        const std::string name = quon::tavo::TavoTypeTraits<T, true>::name;
        return name.substr(name.find('_') + 1);
    }

    static Channel publisher(const std::string& port) {
        std::shared_ptr<quon::tavo::ps::Publisher<T>> publisher =
            quon::tavo::KorrFactory::getInstance().getPublisher<T>(uriOf(port, type()));
        auto sample = std::make_shared<ST>();
        testsupport::fillAll(*sample->getWireMessage(), 1);
        std::cout << type() << " " << json(*sample->getWireMessage()) << std::endl;
        return {[publisher, sample] { publisher->publish(*sample, 1000ms); }, nullptr,
                [publisher] { publisher->close(); }};
    }

    static Channel subscriber(const std::string& port) {
        std::shared_ptr<quon::tavo::ps::Subscriber<T>> subscriber =
            quon::tavo::KorrFactory::getInstance().getSubscriber<T>(uriOf(port, type()));
        return {nullptr,
                [subscriber]() -> std::string {
                    for (const auto& sample : subscriber->read(1)) {
                        auto* impl = dynamic_cast<ST*>(sample.get());
                        if (!impl) throw std::runtime_error("a sample of another binding");
                        return json(*impl->getWireMessage());
                    }
                    return "";
                },
                [subscriber] { subscriber->close(); }};
    }
};

template <class... Rs>
struct Rows {
    static std::vector<std::pair<std::string, Channel>> make(const std::string& port, bool publish) {
        return {{Rs::type(), publish ? Rs::publisher(port) : Rs::subscriber(port)}...};
    }
};

using AllRows = keshxolif::testing::DataTypeRows<Row>::List<Rows>;

int publishAll(const std::string& port) {
    auto channels = AllRows::make(port, true);
    std::cout << "ready" << std::endl;
    while (!inputClosed()) {
        for (auto& [type, channel] : channels) channel.publish();
        inputReady(50);
    }
    for (auto& [type, channel] : channels) channel.close();
    return 0;
}

int subscribeAll(const std::string& port) {
    auto channels = AllRows::make(port, false);
    std::cout << "ready" << std::endl;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::size_t left = channels.size();
    std::vector<bool> done(channels.size());
    while (left > 0 && std::chrono::steady_clock::now() < deadline && !inputClosed()) {
        for (std::size_t i = 0; i < channels.size(); ++i) {
            if (done[i]) continue;
            const std::string fields = channels[i].second.receive();
            if (!fields.empty()) {
                std::cout << channels[i].first << " " << fields << std::endl;
                done[i] = true;
                --left;
            }
        }
        inputReady(20);
    }
    for (auto& [type, channel] : channels) channel.close();
    return left == 0 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <port> publish|subscribe\n", argv[0]);
        return 2;
    }
    const std::string port = argv[1], mode = argv[2];
    try {
        if (mode == "publish") return publishAll(port);
        if (mode == "subscribe") return subscribeAll(port);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "peer failed: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
