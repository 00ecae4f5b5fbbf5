#pragma once
// Publish/subscribe between processes, as applications use it: a peer process
// publishes through the middleware layer's factory, and this process
// subscribes through the same factory, the vyn plug-in and the binding's
// exported subscriber entry points. One test suite for every data type,
// instantiated per interface in units of their own, so that neither unit
// compiles the subscribers of all types.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/Timing.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Subscriber.hpp>

#include "PubSubTestSupport.hpp"
#include "SubscriberTestSupport.hpp"

namespace {

using namespace std::chrono_literals;
using google::protobuf::util::MessageDifferencer;
using quon::tavo::KorrFactory;
using quon::tavo::Uri;
using quon::tavo::ps::DataEvent;
using quon::tavo::ps::DataEventFilter;

template <class R>
class SubscribedDataType : public ::testing::Test {};
TYPED_TEST_SUITE_P(SubscribedDataType);

template <class T>
using Events = std::vector<std::shared_ptr<DataEvent<T>>>;

// A peer publishing `count` samples of R on a topic of its own, and the
// URI under which this process subscribes to them.
template <class R>
struct PeerRun {
    explicit PeerRun(std::size_t count)
        : port(kesh::testing::freePortText()),
          topic("/kesh/e2e/" + R::name()),
          uri("vyn.ps://127.0.0.1:" + port + topic),
          // Closing its input tells the peer to end.
          peer({KESH_SUBSCRIBER_PEER, port, topic, R::name(), std::to_string(count)},
               kesh::testing::ChildProcess::Ending::CloseInput) {}

    const std::string port;
    const std::string topic;
    const Uri uri;
    kesh::testing::ChildProcess peer;
};

// The events of the run, in the order read; the probes before it are
// dropped. Gives up after `timeout`, or earlier when nothing has come for a
// few seconds, so that a lost sample fails the test quickly.
template <class T>
Events<T> readRun(quon::tavo::ps::Subscriber<T>& subscriber, std::size_t count, std::chrono::milliseconds timeout) {
    Events<T> run;
    const auto start = std::chrono::steady_clock::now();
    auto progress = start;
    while (run.size() < count) {
        const auto now = std::chrono::steady_clock::now();
        if (now - start > timeout || now - progress > 3s) break;
        Events<T> batch;
        if (subscriber.readDataEvents(DataEventFilter<T>(), batch, 0, 0ms) == 0) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        progress = now;
        for (auto& event : batch) {
            if (event->getSourceTimestamp() != subtest::PROBE_TIME) run.push_back(std::move(event));
        }
    }
    return run;
}

// Every type: values intact, source times as published, instance state and
// event as the queued engine derives them, and the latest value at the
// most-recent-value subscriber.
TYPED_TEST_P(SubscribedDataType, SamplesFromAnotherProcessReachBothKindsOfSubscriber) {
    using T = typename TypeParam::Type;
    using ST = typename TypeParam::Impl;
    constexpr std::size_t COUNT = 3;
    PeerRun<TypeParam> run(COUNT);
    KorrFactory& factory = KorrFactory::getInstance();
    auto subscriber = factory.getSubscriber<T>(run.uri);
    auto mrv = factory.getMrvSubscriber<T>(run.uri);
    ASSERT_TRUE(run.peer.waitForLine("ready", 10s));

    // Both have joined once each has received a probe.
    const auto joinDeadline = std::chrono::steady_clock::now() + 10s;
    Events<T> probes;
    while ((probes.empty() || mrv->readMostRecent(0ms).empty()) && std::chrono::steady_clock::now() < joinDeadline) {
        subscriber->readDataEvents(DataEventFilter<T>(), probes, 1, 20ms);
    }
    ASSERT_FALSE(probes.empty());
    ASSERT_FALSE(mrv->readMostRecent(0ms).empty());
    EXPECT_EQ(probes.front()->getInstanceEvent(), quon::tavo::ps::CREATED);
    EXPECT_EQ(probes.front()->getSourceTimestamp(), subtest::PROBE_TIME);
    run.peer.send("go");

    const Events<T> events = readRun(*subscriber, COUNT, 10s);
    ASSERT_EQ(events.size(), COUNT);
    for (std::size_t n = 0; n < COUNT; ++n) {
        SCOPED_TRACE(n);
        const DataEvent<T>& event = *events[n];
        ASSERT_TRUE(event.hasValidData());
        EXPECT_EQ(event.getSourceTimestamp(), subtest::runTime(n));
        EXPECT_EQ(event.getInstanceState(), quon::tavo::ps::ALIVE);
        EXPECT_EQ(event.getInstanceEvent(), quon::tavo::ps::UPDATED);
        const ST* received = dynamic_cast<const ST*>(event.getData().get());
        ASSERT_NE(received, nullptr);
        EXPECT_TRUE(MessageDifferencer::Equals(*received->getWireMessage(),
                                               *subtest::sample<ST>(static_cast<int>(n + 1))->getWireMessage()));
    }

    // The last sample arrived at the queued subscriber, so it is the latest
    // value of the other one too, which keeps exactly one.
    const auto expected = subtest::sample<ST>(COUNT);
    const auto isLast = [&](const std::vector<std::shared_ptr<T>>& values) {
        return values.size() == 1 && MessageDifferencer::Equals(*dynamic_cast<const ST&>(*values.front()).getWireMessage(),
                                                                *expected->getWireMessage());
    };
    EXPECT_TRUE(kesh::testing::waitUntil([&] { return isLast(mrv->readMostRecent(0ms)); }, 5s));
    EXPECT_TRUE(run.peer.waitForLine("sent", 5s));
}

REGISTER_TYPED_TEST_SUITE_P(SubscribedDataType, SamplesFromAnotherProcessReachBothKindsOfSubscriber);

}  // namespace
