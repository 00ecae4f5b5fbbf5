#pragma once
// The vyn side of the publish/subscribe tests: the topic frame a vyn entity
// of a topic sends or subscribes to, and the header it sends.
#include <stdexcept>
#include <string>

#include <kesh/testing/Ports.hpp>
#include <kesh/testing/RawZmq.hpp>
#include <kesh/testing/Timing.hpp>
#include <tavo/vyn/Frames.hpp>

#include <kesh/proto/vyn.pb.h>

namespace pubsubtest {

using kesh::testing::Frames;
using kesh::testing::RawPublisher;
using kesh::testing::RawSubscriber;

inline std::string topicFrame(const std::string& topic) {
    return quon::tavo::util::createFrame0(quon::tavo::util::topicNameHash(topic));
}

inline quon::tavo::vyn::rr::VynHeader parseHeader(const std::string& bytes) {
    quon::tavo::vyn::rr::VynHeader header;
    if (!header.ParseFromString(bytes)) throw std::runtime_error("header does not parse");
    return header;
}

}  // namespace pubsubtest
