// Payloads that the type support refuses (cut short, a string longer than
// the payload, an encapsulation the codec does not read), sent by a plain
// Fast DDS writer in a process of its own between valid ones: every read of
// the subscribers, the listeners, the notifiers and the most-recent-value
// read hand out each valid sample once and nothing else, neither the refused
// payload nor what an earlier sample left in the reader's memory; each
// subscriber counts the refused ones, and its log of them is bounded.
#include <keshif/dds/GpNamedPos.hpp>
#include <keshif/ddsimpl/KeshifDdsImpl.hpp>
#include <tavo/dds/DdsTavo.hpp>
#include <tavo/dds/types/XcdrCodec.hpp>
#include <tavo/ps/DdsSubscriber.hpp>
#include <tavo/ps/MrvDdsSubscriber.hpp>

#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/LogCapture.hpp>
#include <kesh/testing/Timing.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#ifndef KESH_RAW_WRITER_PEER
#error "KESH_RAW_WRITER_PEER must name the peer executable"
#endif

namespace view = generated::ddsimpl::keshif;
namespace sample = generated::dds_::keshif;
namespace fdds = eprosima::fastdds::dds;
namespace ps = quon::tavo::ps;
namespace text = quon::tavo::ps::internal::ddsreader::text;
using quon::tavo::Uri;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;
using Names = std::vector<std::string>;

namespace {

using SubDelegator = ps::DdsSubscriberDelegator<keshif::GpNamedPos, view::GpNamedPos>;
using Sub = ps::Subscriber<keshif::GpNamedPos>;
using Filter = ps::DataEventFilter<keshif::GpNamedPos>;
using Mrv = ps::MrvDdsSubscriber<keshif::GpNamedPos, view::GpNamedPos>;

const quon::tavo::Tavo::Properties kNoWait = {{"dds.wait_for_ack.timeout_ms", "0"}};

// XCDR1, little endian: header 00 01 00 00, id (4 bytes), the name's length
// with its terminating zero (4 bytes), its characters.
Bytes valid(const std::string& name) {
    sample::GpNamedPos value;
    value.id() = sample::GuideProbeId::B;
    value.name() = name;
    Bytes bytes(256);
    bytes.resize(quon::tavo::dds::types::serializePayload(sample::kGpNamedPosType, &value, 0, bytes.data(),
                                                          bytes.size()));
    return bytes;
}

// The name's length says more characters than follow.
Bytes truncated() {
    Bytes bytes = valid("a name that is cut short");
    bytes.resize(4 + 4 + 4 + 3);
    return bytes;
}

// A string length far beyond the payload.
Bytes oversizedString() {
    Bytes bytes = valid("x");
    bytes[8] = 0xf0;
    bytes[9] = 0xff;
    bytes[10] = 0xff;
    bytes[11] = 0x7f;
    return bytes;
}

// A parameter list (PL_CDR_LE), which the codec does not read.
Bytes parameterList() {
    Bytes bytes = valid("not read");
    bytes[1] = 0x03;
    return bytes;
}

Bytes unknownEncapsulation() {
    Bytes bytes = valid("not read either");
    bytes[0] = 0x12;
    bytes[1] = 0x34;
    return bytes;
}

std::string hex(const Bytes& bytes) {
    std::string text;
    char pair[3];
    for (std::uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

class RawWriter {
public:
    RawWriter(int domain, const std::string& topic)
        : peer_({KESH_RAW_WRITER_PEER, std::to_string(domain), topic, "generated::dds_::keshif::GpNamedPos"},
                kesh::testing::ChildProcess::Ending::CloseInput) {}

    bool ready() { return peer_.waitForLine("ready", std::chrono::seconds(30)); }

    bool matched(int readers) {
        peer_.send("matched " + std::to_string(readers));
        return peer_.waitForLine("matched", std::chrono::seconds(35));
    }

    void write(const Bytes& payload) {
        peer_.send(hex(payload));
        std::string line;
        ASSERT_TRUE(peer_.readLine(line, std::chrono::seconds(10)));
        ASSERT_EQ(line, "sent");
    }

private:
    kesh::testing::ChildProcess peer_;
};

bool readerMatched(fdds::DataReader& reader) {
    return kesh::testing::waitUntil(
        [&] {
            fdds::SubscriptionMatchedStatus status;
            reader.get_subscription_matched_status(status);
            return status.current_count > 0;
        },
        std::chrono::seconds(30));
}

// One way of reading a subscriber: what it has handed out so far.
struct Receiver {
    std::string name;
    std::unique_ptr<Sub> subscriber;
    std::function<void(Names&)> drain;
    std::unique_ptr<ps::Subscription> subscription;
    Names received;

    ps::DdsSubscriber<keshif::GpNamedPos, view::GpNamedPos>& dds() {
        return dynamic_cast<SubDelegator&>(*subscriber).subscriber();
    }
};

class RefusedPayloads : public ::testing::Test {
protected:
    Uri uri() const { return Uri("dds.ps://" + std::to_string(domain_) + "/" + topic_); }

    std::unique_ptr<Sub> subscriber() { return std::unique_ptr<Sub>(SubDelegator::create(tavo_, uri(), {}, kNoWait)); }

    const int domain_ = kesh::testing::testDomain(160);
    const std::string topic_ = "kesh/refused/pos";
    std::shared_ptr<quon::tavo::DdsTavo> tavo_ = std::make_shared<quon::tavo::DdsTavo>();
};

}  // namespace

TEST_F(RefusedPayloads, EveryReadHandsOutEachValidSampleOnceAndNothingElse) {
    kesh::testing::LogCapture log("korr.tavo.dds.subscriber", log4cplus::WARN_LOG_LEVEL);
    RawWriter writer(domain_, topic_);
    ASSERT_TRUE(writer.ready());

    std::vector<std::unique_ptr<Receiver>> receivers;
    const auto add = [&](const std::string& name) -> Receiver& {
        receivers.push_back(std::make_unique<Receiver>());
        receivers.back()->name = name;
        receivers.back()->subscriber = subscriber();
        return *receivers.back();
    };
    {
        Receiver& r = add("read");
        r.drain = [&r](Names& out) {
            for (const auto& value : r.subscriber->read(0)) out.push_back(value->getName());
        };
    }
    {
        Receiver& r = add("readDataEvents until a time-out");
        r.drain = [&r](Names& out) {
            std::vector<std::shared_ptr<ps::DataEvent<keshif::GpNamedPos>>> events;
            r.subscriber->readDataEvents(Filter(), events, 0, milliseconds(20));
            for (const auto& event : events) out.push_back(event->getData()->getName());
        };
    }
    {
        Receiver& r = add("loanedRead");
        r.drain = [&r](Names& out) {
            while (const auto loan = r.subscriber->loanedRead()) out.push_back(loan->getData().getName());
        };
    }
    std::size_t polled = 0;
    {
        Receiver& r = add("poll");
        auto got = std::make_shared<Names>();
        r.subscription = r.subscriber->subscribe(
            Filter(), [got](Sub&, const ps::DataEvent<keshif::GpNamedPos>& e) { got->push_back(e.getData()->getName()); });
        r.drain = [&r, got, &polled](Names& out) {
            polled += r.subscriber->poll(0, milliseconds(20));
            out.insert(out.end(), got->begin(), got->end());
            got->clear();
        };
    }
    {
        Receiver& r = add("listener");
        auto mutex = std::make_shared<std::mutex>();
        auto got = std::make_shared<Names>();
        r.subscription = r.subscriber->subscribeAsync(
            Filter(), [mutex, got](Sub&, const ps::DataEvent<keshif::GpNamedPos>& e) {
                std::lock_guard<std::mutex> lock(*mutex);
                got->push_back(e.getData()->getName());
            });
        r.drain = [mutex, got](Names& out) {
            std::lock_guard<std::mutex> lock(*mutex);
            out.insert(out.end(), got->begin(), got->end());
            got->clear();
        };
    }
    {
        // The notifier reads what arrives and leaves it; the reads take it.
        Receiver& r = add("notifier, then read");
        r.subscription = r.subscriber->subscribeAsync(Filter(), [](Sub&) {});
        r.drain = [&r](Names& out) {
            for (const auto& value : r.subscriber->read(0)) out.push_back(value->getName());
        };
    }
    for (auto& r : receivers) ASSERT_TRUE(readerMatched(*r->dds().dataReader)) << r->name;
    ASSERT_TRUE(writer.matched(static_cast<int>(receivers.size())));

    const std::vector<Bytes> malformed = {truncated(), oversizedString(), parameterList(), unknownEncapsulation()};
    Names sent;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < malformed.size(); ++i) {
        sent.push_back("valid-" + std::to_string(i + 1));
        writer.write(valid(sent.back()));
        writer.write(malformed[i]);
        ++refused;
    }
    // More than the log lets through.
    for (int i = 0; i < 26; ++i, ++refused) writer.write(malformed[i % malformed.size()]);
    sent.push_back("valid-last");
    writer.write(valid(sent.back()));

    const bool complete = kesh::testing::waitUntil(
        [&] {
            bool all = true;
            for (auto& r : receivers) {
                r->drain(r->received);
                all = all && r->received.size() >= sent.size();
            }
            return all;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(complete);
    for (auto& r : receivers) {
        SCOPED_TRACE(r->name);
        r->drain(r->received);
        EXPECT_EQ(r->received, sent);
        EXPECT_EQ(r->dds().refusedSamples(), refused);
    }
    EXPECT_EQ(polled, sent.size());

    const std::string where = " Uri:" + uri().string();
    for (const char* reason : {quon::tavo::dds::types::kPayloadEndsEarly,
                               quon::tavo::dds::types::kUnsupportedEncapsulation}) {
        EXPECT_TRUE(log.contains(std::string(text::PAYLOAD_REFUSED) + reason + where)) << reason;
    }
    std::size_t lines = 0;
    for (const auto& event : log.events()) {
        if (event.second.rfind(text::PAYLOAD_REFUSED, 0) != 0) continue;
        EXPECT_EQ(event.first, log4cplus::ERROR_LOG_LEVEL);
        ++lines;
    }
    // At most ten lines per subscriber in ten seconds.
    EXPECT_GE(lines, receivers.size());
    EXPECT_LE(lines, 10 * receivers.size());
}

TEST_F(RefusedPayloads, TheMostRecentValueIsNeverARefusedPayloadNorTheValueBefore) {
    RawWriter writer(domain_ + 1, topic_);
    ASSERT_TRUE(writer.ready());
    const Uri mrvUri("dds.ps://" + std::to_string(domain_ + 1) + "/" + topic_);
    std::unique_ptr<Mrv> mrv(dynamic_cast<Mrv*>(Mrv::create(tavo_, mrvUri, {}, {})));
    ASSERT_TRUE(mrv);
    ASSERT_TRUE(readerMatched(mrv->dataReader()));
    ASSERT_TRUE(writer.matched(1));

    const auto names = [&] {
        Names out;
        for (const auto& value : mrv->readMostRecent(milliseconds(0))) out.push_back(value->getName());
        return out;
    };
    const auto arrived = [&] {
        return kesh::testing::waitUntil([&] { return mrv->dataReader().get_unread_count() > 0; },
                                        std::chrono::seconds(10));
    };

    writer.write(valid("before"));
    ASSERT_TRUE(arrived());
    EXPECT_EQ(names(), Names{"before"});

    std::uint64_t refused = 0;
    for (const Bytes& payload : {parameterList(), truncated(), unknownEncapsulation(), oversizedString()}) {
        writer.write(payload);
        ASSERT_TRUE(arrived());
        // The newest value is the refused one: there is none to give, and the
        // waiting read waits its time out.
        EXPECT_EQ(names(), Names{});
        EXPECT_EQ(mrv->refusedSamples(), ++refused);
        EXPECT_EQ(mrv->readMostRecent(milliseconds(30)), std::vector<std::shared_ptr<keshif::GpNamedPos>>{});
        // Met once, counted once.
        EXPECT_EQ(mrv->refusedSamples(), refused);
    }

    writer.write(valid("after"));
    ASSERT_TRUE(arrived());
    EXPECT_EQ(names(), Names{"after"});
    EXPECT_EQ(mrv->refusedSamples(), refused);
}
