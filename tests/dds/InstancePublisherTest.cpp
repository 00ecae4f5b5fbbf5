// Instance publishers: refused for the interface's types, which have no key
// members; working with a keyed variant of GpXY that only these tests use.
#include <keshif/ddsimpl/KeshifDdsImpl.hpp>
#include <tavo/dds/DdsTavo.hpp>
#include <tavo/ps/DdsPublisher.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/LogCapture.hpp>
#include <kesh/testing/ProgramErrors.hpp>

#include "SameProcess.hpp"

#include <gtest/gtest.h>
#include <kesh/testing/Expect.hpp>

#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

namespace view = generated::ddsimpl::keshif;
using kesh::ddstest::KeyedGpXY;
using kesh::ddstest::SameProcessReader;
namespace fdds = eprosima::fastdds::dds;
using quon::tavo::Uri;
using std::chrono::milliseconds;

namespace {

using KeyedDelegator = quon::tavo::ps::DdsPublisherDelegator<keshif::GpXY, KeyedGpXY>;
using GpSvDelegator = quon::tavo::ps::DdsPublisherDelegator<keshif::GpSv, view::GpSv>;

using kesh::testing::testDomain;

using kesh::testing::errorOf;

const quon::tavo::Tavo::Properties kNoWait = {{"dds.wait_for_ack.timeout_ms", "0"}};

// GoogleTest builds a new fixture object for each test, so each starts with a DdsTavo of its own.
// All of them share one domain number and keep apart by using different topic names.
class InstancePublishers : public ::testing::Test {
protected:
    Uri uri(const std::string& topic) const { return Uri("dds.ps://" + std::to_string(domain_) + "/" + topic); }

    // The cast back to the concrete delegator gives the tests its publisher member, through which
    // they look at the topic, the writer and the list of instance publishers.
    template <typename D>
    std::unique_ptr<D> make(const std::string& topic) {
        return std::unique_ptr<D>(dynamic_cast<D*>(D::create(tavo_, uri(topic), {}, kNoWait)));
    }

    // The id selects the instance, while x and y are plain payload: an x of 1.5 gives the position
    // (1.5, -1.5).
    std::shared_ptr<keshif::GpXY> keyed(KeyedDelegator& delegator, keshif::GuideProbeId id, double x) {
        auto value = delegator.createDataEntity();
        value->setId(id);
        value->setX(x);
        value->setY(-x);
        return value;
    }

    const int domain_ = testDomain(40);
    std::shared_ptr<quon::tavo::DdsTavo> tavo_ = std::make_shared<quon::tavo::DdsTavo>();
};

}  // namespace

TEST_F(InstancePublishers, TypesWithoutKeyMembersRegisterNoInstance) {
    auto delegator = make<GpSvDelegator>("kesh/inst/gpsv");
    auto value = delegator->createDataEntity();
    kesh::testing::LogCapture log("korr.tavo.dds.publisher");
    EXPECT_EQ(errorOf([&] { delegator->createInstancePublisher(*value); }), "Key instance not created");
    EXPECT_THROW(delegator->createInstancePublisher(*value), quon::tavo::IllegalStateException);
    EXPECT_TRUE(log.contains("Key instance not created"));
    // A refused attempt must leave no entry behind in the parent's list, even after two tries.
    EXPECT_TRUE(delegator->publisher->instancePublishers.empty());
    EXPECT_FALSE(log.contains("Failed to delete"));
    // The refusals must not harm the parent: a throw from this ordinary publish would fail the
    // test.
    delegator->publish(*value, milliseconds(0));
}

TEST_F(InstancePublishers, KeyedInstanceIsRegisteredPublishedAndClosedWithItsParent) {
    auto delegator = make<KeyedDelegator>("kesh/inst/keyed");
    // A DDS topic belongs to the participant that created it, so the reader, which uses the
    // publisher's own topic, has to be made in that same participant.
    auto participant = tavo_->getDomainParticipant(uri("kesh/inst/keyed"), {});
    fdds::Subscriber* subscriber = participant->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
    fdds::DataReaderQos readerQos = fdds::DATAREADER_QOS_DEFAULT;
    readerQos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    // Transient local durability lets the reader still obtain samples that the writer keeps from
    // before the two matched, so the test need not wait for the match before it publishes.
    readerQos.durability().kind = fdds::TRANSIENT_LOCAL_DURABILITY_QOS;
    readerQos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    fdds::DataReader* reader = subscriber->create_datareader(delegator->publisher->topic.get(), readerQos);
    ASSERT_NE(reader, nullptr);

    auto instance = keyed(*delegator, keshif::GuideProbeId::B, 1.5);
    auto first = delegator->createInstancePublisher(*instance);
    // Asking twice for the same key gives two independent publishers, each with its own entry in
    // the parent's list, not one shared object.
    auto second = delegator->createInstancePublisher(*instance);
    EXPECT_EQ(delegator->publisher->instancePublishers.size(), 2u);
    auto& firstImpl = dynamic_cast<quon::tavo::ps::InstanceDdsPublisher<keshif::GpXY, KeyedGpXY>&>(*first);
    EXPECT_NE(firstImpl.ddsPublisher, delegator->publisher->ddsPublisher);
    const fdds::DataWriterQos qos = firstImpl.writer->get_qos();
    EXPECT_EQ(qos.history().kind, fdds::KEEP_ALL_HISTORY_QOS);
    // The depth stays at the library's default because it has no effect under KEEP_ALL; there the
    // resource limits bound the history.
    EXPECT_EQ(qos.history().depth, fdds::DataWriterQos().history().depth);
    EXPECT_EQ(qos.resource_limits().max_samples, 40000);
    EXPECT_EQ(first->getTavo(), tavo_);

    // The key entity carries the registered key (Fast DDS 2.9 hands back the
    // whole registered sample).
    auto key = first->createDataEntity();
    EXPECT_EQ(key->getId(), keshif::GuideProbeId::B);

    EXPECT_EQ(errorOf([&] { first->publish(*instance, milliseconds(-1)); }), "Negative timeout given to publish instance");
    kesh::testing::LogCapture log("korr.tavo.dds.publisher");
    // This publisher was registered for key B, so a value with key C is refused with the
    // precondition code. Had it been written all the same, the read below would find x at 2.0
    // first instead of 1.5.
    EXPECT_EQ(errorOf([&] { first->publish(*keyed(*delegator, keshif::GuideProbeId::C, 2.0), milliseconds(0)); }),
              "Publish failed code:" + std::to_string(eprosima::fastrtps::types::ReturnCode_t::RETCODE_PRECONDITION_NOT_MET));
    EXPECT_TRUE(log.contains("errMsg:Publish failed code:"));
    // The first argument is the source time in seconds: 4.5 must reach the reader as 4 s and
    // 500000000 ns, which the check on source_timestamp confirms.
    first->publish(4.5, *instance, milliseconds(0));

    generated::dds_::keshif::GpXY sample;
    fdds::SampleInfo info;
    bool received = false;
    // Delivery may lag behind the write, so the reader is polled up to 500 times, 10 ms apart,
    // which gives it about 5 seconds.
    for (int i = 0; i < 500 && !received; ++i) {
        received = reader->take_next_sample(&sample, &info) == eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK;
        if (!received) std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(received);
    EXPECT_EQ(sample.x(), 1.5);
    EXPECT_EQ(info.source_timestamp, eprosima::fastrtps::Time_t(4, 500000000));
    EXPECT_EQ(info.instance_handle, firstImpl.instanceHandle);
    // The reader uses the publisher's topic: gone before the publisher lets go of it.
    subscriber->delete_datareader(reader);
    participant->delete_subscriber(subscriber);

    // Closing the parent closes both instance publishers although the test still owns them; the
    // next checks show that the objects remain but refuse to work.
    delegator->close();
    EXPECT_EQ(errorOf([&] { first->publish(*instance, milliseconds(0)); }), "InstancePublisher already closed");
    EXPECT_THROW(second->createDataEntity(), quon::tavo::IllegalStateException);
    EXPECT_EQ(errorOf([&] { delegator->createInstancePublisher(*instance); }), "Entity closed Uri: " + uri("kesh/inst/keyed").string());
    first.reset();
    // An entry leaves the parent's list when its object is destroyed, not when it is closed: the
    // second one is closed by now and still counted.
    EXPECT_EQ(delegator->publisher->instancePublishers.size(), 1u);
    second.reset();
    EXPECT_TRUE(delegator->publisher->instancePublishers.empty());
}

TEST_F(InstancePublishers, InstancePublisherKeepsItsParentOpenAfterTheDelegatorGoes) {
    auto delegator = make<KeyedDelegator>("kesh/inst/parent");
    auto instance = keyed(*delegator, keshif::GuideProbeId::A, 3.0);
    auto publisher = delegator->createInstancePublisher(*instance);
    // A weak pointer lets the test watch the parent without becoming one of its owners, which
    // would spoil both checks on expired().
    std::weak_ptr<quon::tavo::ps::DdsPublisher<keshif::GpXY, KeyedGpXY>> parent = delegator->publisher;
    delegator.reset();
    ASSERT_FALSE(parent.expired());
    // The shared pointer from lock() lives only until the end of this statement, so it does not
    // keep the parent alive for the last check.
    EXPECT_NO_THROW(parent.lock()->checkState());
    publisher->publish(*instance, milliseconds(0));
    // With the delegator gone, this instance publisher is the last owner, so its destruction must
    // release the parent too.
    publisher.reset();
    EXPECT_TRUE(parent.expired());
}

TEST_F(InstancePublishers, NoInstancePublisherStaysOpenAfterItsParentClosed) {
    for (int round = 0; round < 3; ++round) {
        auto delegator = make<KeyedDelegator>("kesh/inst/race");
        auto instance = keyed(*delegator, keshif::GuideProbeId::C, 1.0);
        // Only the creator thread touches this vector until join(); the main thread reads it
        // afterwards, so it needs no lock.
        std::vector<std::unique_ptr<quon::tavo::ps::InstancePublisher<keshif::GpXY>>> created;
        std::atomic<bool> started{false};
        // The 20 attempts overlap the close() below. An attempt that comes too late throws and is
        // skipped; if only its publish is too late, the publisher is already in the vector and is
        // checked like the others.
        std::thread creator([&] {
            for (int i = 0; i < 20; ++i) {
                try {
                    created.push_back(delegator->createInstancePublisher(*instance));
                    created.back()->publish(*instance, milliseconds(0));
                } catch (const quon::tavo::IllegalStateException&) {
                }
                // Set after an attempt that threw as well, so that the main thread's spin ends
                // whatever the outcome. From then on close() competes with the remaining attempts.
                started = true;
            }
        });
        while (!started.load()) std::this_thread::yield();
        delegator->close();
        creator.join();
        // Whichever side won each time, a publisher that was handed out must be closed by now; one
        // created alongside the close must not slip past it.
        for (auto& publisher : created) {
            EXPECT_EQ(errorOf([&] { publisher->createDataEntity(); }), "InstancePublisher already closed");
        }
    }
}


// A listener that closes the publisher (or the instance publisher) whose
// write delivers its sample neither waits for that write nor deletes the
// writer under it: the publisher is closed at once, and the write releases
// the writer once it has returned.
TEST_F(InstancePublishers, ListenerOfThisProcessClosesThePublisherInsideItsWrite) {
    using Impl = quon::tavo::ps::InstanceDdsPublisher<keshif::GpXY, KeyedGpXY>;
    // Parent writes and closes through the delegator, ItsInstance writes and closes through the
    // instance publisher, and ParentUnderInstance closes the delegator while its instance
    // publisher is writing.
    enum class Closes { Parent, ItsInstance, ParentUnderInstance };
    for (const Closes closes : {Closes::Parent, Closes::ItsInstance, Closes::ParentUnderInstance}) {
        SCOPED_TRACE(static_cast<int>(closes));
        const std::string topic = "kesh/inst/listener" + std::to_string(static_cast<int>(closes));
        // Declared before the delegator and filled after it: locals are destroyed in reverse
        // order, so the reader object outlives both publishers.
        std::unique_ptr<SameProcessReader> sameProcess;
        auto delegator = make<KeyedDelegator>(topic);
        sameProcess = std::make_unique<SameProcessReader>(*tavo_, uri(topic), delegator->publisher->topic.get());
        SameProcessReader& reader = *sameProcess;
        auto instance = keyed(*delegator, keshif::GuideProbeId::A, 1.0);
        auto instancePublisher = delegator->createInstancePublisher(*instance);
        auto& instanceImpl = dynamic_cast<Impl&>(*instancePublisher);
        reader.onData = [&] {
            if (closes == Closes::ItsInstance) {
                instancePublisher->close();
            } else {
                delegator->close();
            }
        };
        // The first writes may come before the reader has matched, so they are repeated for up to
        // about 5 seconds. The loop stops once the listener is done, before it would write to a
        // publisher that is now closed.
        for (int i = 0; i < 500 && !reader.done; ++i) {
            if (closes == Closes::Parent) {
                delegator->publish(*instance, milliseconds(0));
            } else {
                instancePublisher->publish(*instance, milliseconds(0));
            }
            if (!reader.done) std::this_thread::sleep_for(milliseconds(10));
        }
        ASSERT_TRUE(reader.done);
        // The case is only exercised if the listener ran on the writing thread, inside publish();
        // on another thread close() would not have been called from within the write.
        EXPECT_EQ(reader.onThread, std::this_thread::get_id()) << "delivered on another thread: nothing was tried";
        EXPECT_EQ(errorOf([&] { instancePublisher->publish(*instance, milliseconds(0)); }),
                  "InstancePublisher already closed");
        // By now the interrupted publish() has returned, so the writer must have been released,
        // not merely marked as closed.
        EXPECT_EQ(instanceImpl.writer, nullptr);
        if (closes != Closes::ItsInstance) {
            EXPECT_EQ(errorOf([&] { delegator->publish(*instance, milliseconds(0)); }),
                      "Entity closed Uri: " + uri(topic).string());
            EXPECT_EQ(delegator->publisher->dataWriter, nullptr);
        } else {
            // Closing just the instance publisher must leave its parent open, so this publish has
            // to succeed.
            delegator->publish(*instance, milliseconds(0));
        }
    }
}

namespace {

// Publishers that close one another from the listeners that their writes
// call, on as many threads, each a program of its own: every close()
// returns at once and the program ends (KESH_ENDING_RUNS runs each, 10 by
// default).
struct Ring {
    // The number of topics is passed to the peer program and is also the number of "closed" lines
    // that the test expects back from it.
    int topics;
    const char* kind;
};

class ListenersClosingInARing : public ::testing::TestWithParam<Ring> {};

TEST_P(ListenersClosingInARing, EveryCloseReturnsAndTheProgramEnds) {
    const char* runs = std::getenv("KESH_ENDING_RUNS");
    const int count = runs != nullptr ? std::atoi(runs) : 10;
    for (int run = 0; run < count; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // Each run starts a fresh process with a domain number of its own: with KESH_ENDING_RUNS
        // at 3, the runs 0 to 2 use testDomain(50) to testDomain(52).
        kesh::testing::ChildProcess ring({KESH_CLOSING_RING_PEER, std::to_string(testDomain(50 + run)),
                                          std::to_string(GetParam().topics), GetParam().kind},
                                         kesh::testing::ChildProcess::Ending::Kill, {},
                                         kesh::testing::ChildProcess::Errors::Kept);
        for (int closed = 0; closed < GetParam().topics; ++closed) {
            std::string line;
            ASSERT_TRUE(ring.readLine(line, std::chrono::seconds(30))) << "a listener's close() did not return";
            // rfind with position 0 matches at the very start only, so this is a prefix test. The
            // prefix has 7 characters, hence substr(7): "closed 12" gives 12 milliseconds.
            ASSERT_EQ(line.rfind("closed ", 0), 0u) << line;
            EXPECT_LT(std::stol(line.substr(7)), 1000) << "close() took " << line.substr(7) << " ms";
        }
        const auto status = ring.waitForExit(std::chrono::seconds(30));
        // Returning from every close() is not enough: the process must also finish by itself, and
        // with status 0, as WIFEXITED is false for one ended by a signal.
        ASSERT_TRUE(status.has_value()) << "the program did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
        EXPECT_TRUE(kesh::testing::onlyExpectedErrors(ring));
    }
}

INSTANTIATE_TEST_SUITE_P(Rings, ListenersClosingInARing,
                         ::testing::Values(Ring{2, "publishers"}, Ring{3, "publishers"}, Ring{2, "instances"},
                                           Ring{3, "instances"}, Ring{2, "parents"}),
                         [](const ::testing::TestParamInfo<Ring>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the parts are joined as in "2_publishers".
                             return std::to_string(info.param.topics) + "_" + info.param.kind;
                         });

}  // namespace
