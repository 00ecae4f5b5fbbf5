// GpSv from a publishing process to this one over DDS on 127.0.0.1:
// throughput and latency of the DDS publisher and subscriber, beside raw
// Fast DDS writers and readers with the same type support and QoS (the
// publisher's and the subscriber's built-in QoS), in the same run; and the
// throughput of both with the writer in this process, which Fast DDS
// delivers to the reader directly.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include <kesh/testing/ChildProcess.hpp>
#include <keshif/KeshifTraits.hpp>
#include <keshif/ddsimpl/KeshifDdsImpl.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/dds/DdsTavo.hpp>
#include <tavo/ps/DdsPublisher.hpp>
#include <tavo/ps/DdsSubscriber.hpp>

namespace {

namespace fdds = eprosima::fastdds::dds;
using quon::tavo::KorrFactory;
using quon::tavo::Uri;
using Clock = std::chrono::steady_clock;

const std::string kTopic = "/kesh/gp/sv";
const quon::tavo::Tavo::Properties kProperties = {{"dds.wait_for_ack.timeout_ms", "0"}};

Uri uriOf(int domain) { return Uri("dds.ps://" + std::to_string(domain) + kTopic); }

// Wall-clock seconds, because the stamp is compared in another process; pacing uses the steady
// clock instead. A double holding a present-day epoch time resolves to about a quarter of a
// microsecond, which bounds the precision of the latencies.
double preciseNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Called once per run, so the timestamp inside the payload stays fixed. Latency is taken from the
// source timestamp passed with each write instead.
void fill(keshif::GpSv& sv) {
    sv.getCommon()->setTimestamp(preciseNow());
    sv.getCommon()->setQuality(true);
    sv.getCommon()->setDisplay_value("tracking");
    sv.setState("TRACKING");
    sv.setAct_x_gp_a(1.5);
    sv.setTgt_y_gp_c(-2.25);
}

// Sleeps until an absolute deadline, so oversleeping does not add up and a late loop catches up
// without sleeping. Multiplying before dividing keeps the fraction: at 3000 Hz, sample 3 is due at
// 1000 us, not 999. A rate of 0 means no pacing.
void pace(int rateHz, Clock::time_point start, long i) {
    if (rateHz > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000L / rateHz));
}

// Publishes until `stop`, having called `ready` once it can.
void ddsPublishing(int domain, int rateHz, const std::atomic<bool>& stop, const std::function<void()>& ready) {
    auto publisher = KorrFactory::getInstance().getPublisher<keshif::GpSv>(uriOf(domain), {}, kProperties);
    auto sample = publisher->createDataEntity();
    fill(*sample);
    ready();
    const auto start = Clock::now();
    for (long i = 0; !stop; ++i) {
        pace(rateHz, start, i);
        // A publish that throws is dropped and the loop moves on to the next sample. If all of
        // them fail, the receiving side notices through the timeout in waitFor.
        try {
            publisher->publish(preciseNow(), *sample, std::chrono::milliseconds(1000));
        } catch (const std::exception&) {
        }
    }
    publisher->close();
}

// The entities a raw Fast DDS side needs, on the DDS plug-in's loopback
// participant and with the binding's type support.
struct RawEntities {
    // The initializers run in member order: the participant comes from tavo, so tavo must stay
    // declared before it. The type has to be registered before create_topic can refer to it by
    // name.
    explicit RawEntities(int domain)
        : tavo(std::make_shared<quon::tavo::DdsTavo>()),
          participant(tavo->getDomainParticipant(uriOf(domain), {})),
          type(new generated::dds_::keshif::GpSvPubSubType()) {
        type.register_type(participant.get());
        // The writer and the reader of one process share the participant,
        // and so the topic.
        topic = dynamic_cast<fdds::Topic*>(participant->lookup_topicdescription(kTopic.substr(1)));
        if (topic == nullptr) {
            topic = participant->create_topic(kTopic.substr(1), type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
            ownTopic = true;
        }
    }
    // Once the side's own entities are gone.
    void deleteTopic() {
        // Fast DDS refuses to delete a topic that a reader or writer still uses, so callers delete
        // theirs first. A side that found the topic by lookup leaves it to the side that created
        // it.
        if (ownTopic) participant->delete_topic(topic);
    }
    std::shared_ptr<quon::tavo::DdsTavo> tavo;
    std::shared_ptr<fdds::DomainParticipant> participant;
    fdds::TypeSupport type;
    fdds::Topic* topic = nullptr;
    bool ownTopic = false;
};

void rawPublishing(int domain, int rateHz, const std::atomic<bool>& stop, const std::function<void()>& ready) {
    RawEntities raw(domain);
    fdds::Publisher* publisher = raw.participant->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    fdds::DataWriter* writer =
        publisher->create_datawriter(raw.topic, quon::tavo::ps::dds::builtInWriterQos(0, true));
    generated::ddsimpl::keshif::GpSv sample;
    fill(sample);
    ready();
    const auto start = Clock::now();
    for (long i = 0; !stop; ++i) {
        pace(rateHz, start, i);
        // Splits the time into whole seconds and nanoseconds: 12.25 becomes 12 s and 250000000 ns.
        // RawReceiver joins them again the same way.
        const double t = preciseNow();
        eprosima::fastrtps::Time_t time(static_cast<std::int32_t>(t),
                                        static_cast<std::uint32_t>((t - static_cast<std::int32_t>(t)) * 1e9));
        writer->write_w_timestamp(sample.getDdsSample(), fdds::HANDLE_NIL, time);
    }
    // Children go before their parents: the writer, then its publisher, then the topic the writer
    // used.
    publisher->delete_datawriter(writer);
    raw.participant->delete_publisher(publisher);
    raw.deleteTopic();
}

using Publishing = void (*)(int, int, const std::atomic<bool>&, const std::function<void()>&);

// The stop flag stays false, so the publishing loop does not end by itself; abort backs the
// noreturn promise should it return. std::endl flushes, so that the parent waiting for the "ready"
// line sees it at once.
[[noreturn]] void publisherProcess(Publishing publishing, int domain, int rateHz) {
    const std::atomic<bool> never{false};
    publishing(domain, rateHz, never, [] { std::cout << "ready" << std::endl; });
    std::abort();
}

// Counts arrivals on the delivering thread and wakes the benchmark thread that waits for them. The
// mutex guards every other field. The count runs on for the receiver's whole life, so targets are
// absolute counts.
struct Receipts {
    std::mutex mutex;
    std::condition_variable arrived;
    long count = 0;
    long target = 0;
    std::vector<double> latencies;  // microseconds
    bool recordLatency = false;

    void add(double sourceTimestamp) {
        // Taken before locking, so that waiting for the mutex does not count as latency.
        const double latency = (preciseNow() - sourceTimestamp) * 1e6;
        bool reached;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++count;
            if (recordLatency) latencies.push_back(latency);
            // Equality signals once per target, which spares a wake-up for each sample on the way
            // there.
            reached = count == target;
        }
        if (reached) arrived.notify_one();
    }
    long current() {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }
    // Sets the target and tests the count under one lock, so no arrival can slip in between. A
    // count already at or past the target returns true at once; false means 20 seconds went by
    // without reaching it.
    bool waitFor(long until) {
        std::unique_lock<std::mutex> lock(mutex);
        target = until;
        return arrived.wait_for(lock, std::chrono::seconds(20), [&] { return count >= until; });
    }
};

// Holds the receipts in the base, so they exist before a derived constructor starts delivery and
// outlive the derived destructor that ends it.
class Receiver {
public:
    virtual ~Receiver() = default;
    Receipts receipts;
};

class DdsReceiver : public Receiver {
public:
    explicit DdsReceiver(int domain) {
        subscriber = KorrFactory::getInstance().getSubscriber<keshif::GpSv>(uriOf(domain), {}, kProperties);
        subscription = subscriber->subscribeAsync(
            quon::tavo::ps::DataEventFilter<keshif::GpSv>(),
            [this](quon::tavo::ps::Subscriber<keshif::GpSv>&, const quon::tavo::ps::DataEvent<keshif::GpSv>& event) {
                receipts.add(event.getSourceTimestamp());
            });
    }
    ~DdsReceiver() override {
        // The subscription goes first, as its callback writes to receipts through this object.
        subscription.reset();
        subscriber->close();
    }

private:
    std::unique_ptr<quon::tavo::ps::Subscriber<keshif::GpSv>> subscriber;
    std::unique_ptr<quon::tavo::ps::Subscription> subscription;
};

// A reader with the subscriber's built-in QoS whose listener takes loaned
// batches until none is left, as the subscriber's dispatch does.
class RawReceiver : public Receiver, public fdds::DataReaderListener {
public:
    explicit RawReceiver(int domain) : raw(domain) {
        subscriber = raw.participant->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
        // The listener is active from creation, so on_data_available may run before reader is
        // assigned. It therefore works on its parameter and on receipts, not on the member.
        reader = subscriber->create_datareader(raw.topic, quon::tavo::ps::dds::builtInReaderQos(0), this);
    }
    ~RawReceiver() override {
        // Detaches the listener before anything is torn down, since it is this very object.
        reader->set_listener(nullptr);
        subscriber->delete_datareader(reader);
        raw.participant->delete_subscriber(subscriber);
        raw.deleteTopic();
    }

    void on_data_available(fdds::DataReader* r) override {
        for (;;) {
            // Fresh empty sequences on each pass make take lend the reader's own buffers instead
            // of copying. Each loan is given back below, before the next take.
            eprosima::fastdds::dds::LoanableSequence<generated::dds_::keshif::GpSv, std::true_type> data;
            fdds::SampleInfoSeq infos;
            // Having no data left is also reported as a code other than OK, and this is how the
            // loop normally ends.
            if (r->take(data, infos) != eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) return;
            for (fdds::LoanableCollection::size_type i = 0; i < data.length(); ++i) {
                // Entries without valid data announce a change of instance state, such as a
                // disposal, and carry no sample to count.
                if (infos[i].valid_data) {
                    receipts.add(infos[i].source_timestamp.seconds() + infos[i].source_timestamp.nanosec() / 1e9);
                }
            }
            r->return_loan(data, infos);
        }
    }

private:
    RawEntities raw;
    fdds::Subscriber* subscriber = nullptr;
    fdds::DataReader* reader = nullptr;
};

// Gives each run its own domain, so that runs do not hear each other. With pid 1000 the domains
// are 20, 31, 42 and so on, always within 20 to 219; they repeat after 200 calls.
int nextDomain() {
    static int n = 0;
    return static_cast<int>((getpid() * 7 + 11 * n++) % 200) + 20;
}

// The publisher of a run: a process of its own, or a thread of this one,
// whose writer hands each sample to the reader on the writing thread (Fast
// DDS's delivery within a process).
class PublisherSide {
public:
    PublisherSide(const char* mode, Publishing here, int domain, int rateHz) {
        if (here == nullptr) {
            // The child gets the domain as an argument, because nextDomain would give another
            // under its own pid. With the program name this makes the argc of 4 that main checks
            // for.
            process_ = std::make_unique<kesh::testing::ChildProcess>(
                std::vector<std::string>{SELF, mode, std::to_string(domain), std::to_string(rateHz)});
            if (!process_->waitForLine("ready", std::chrono::seconds(20))) {
                throw std::runtime_error("publisher did not start");
            }
            return;
        }
        std::promise<void> ready;
        // The thread refers to the local promise, which stays valid because the constructor waits
        // for it to be set. It also uses stop_ through this, so the object must stay in place
        // until the join.
        thread_ = std::thread([&, here, domain, rateHz] { here(domain, rateHz, stop_, [&] { ready.set_value(); }); });
        ready.get_future().wait();
    }
    ~PublisherSide() {
        // Ends the loop of an in-process publisher and waits for its clean-up; a child process
        // does not see this flag.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::unique_ptr<kesh::testing::ChildProcess> process_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

template <typename R>
std::unique_ptr<Receiver> start(const char* mode, Publishing here, int rateHz, std::unique_ptr<PublisherSide>& publisher) {
    const int domain = nextDomain();
    // The publisher comes up first, so in a shared process its side creates the topic and the
    // receiver finds it.
    publisher = std::make_unique<PublisherSide>(mode, here, domain, rateHz);
    auto receiver = std::make_unique<R>(domain);
    // Ten arrivals show that discovery is over, which keeps start-up out of the measurement.
    if (!receiver->receipts.waitFor(10)) throw std::runtime_error("nothing arrives");
    return receiver;
}

template <typename R>
void throughput(benchmark::State& state, const char* mode, Publishing here = nullptr) {
    // Declared before the receiver and so destroyed after it: in one process the reader must be
    // gone before the publishing thread deletes the topic.
    std::unique_ptr<PublisherSide> publisher;
    auto receiver = start<R>(mode, here, 0, publisher);
    long received = 0;
    for (auto _ : state) {
        const long from = receiver->receipts.current();
        if (!receiver->receipts.waitFor(from + 1000)) state.SkipWithError("stalled");
        // Adds what really arrived, which may exceed the 1000 waited for: from 5000 to 6040 adds
        // 1040.
        received += receiver->receipts.current() - from;
    }
    state.SetItemsProcessed(received);
}

// Publish-to-receive latency at 2000 samples/s: median and 99th percentile.
template <typename R>
void latency(benchmark::State& state, const char* mode) {
    std::unique_ptr<PublisherSide> publisher;
    auto receiver = start<R>(mode, nullptr, 2000, publisher);
    {
        // Recording starts after the warm-up in start, so the first samples stay out of the
        // percentiles.
        std::lock_guard<std::mutex> lock(receiver->receipts.mutex);
        receiver->receipts.recordLatency = true;
    }
    // The iterations set how long samples are gathered; 4000 of them take about two seconds. The
    // time reported per iteration reflects the gap between arrivals, while the latency is in the
    // counters.
    for (auto _ : state) {
        const long from = receiver->receipts.current();
        if (!receiver->receipts.waitFor(from + 1)) state.SkipWithError("stalled");
    }
    std::vector<double> all;
    {
        // Copied under the lock, as the receiver is still appending.
        std::lock_guard<std::mutex> lock(receiver->receipts.mutex);
        all = receiver->receipts.latencies;
    }
    std::sort(all.begin(), all.end());
    if (!all.empty()) {
        // With 4000 sorted values the median is the one at index 2000 and the 99th percentile the
        // one at 3960.
        state.counters["median_us"] = all[all.size() / 2];
        state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
}

// The mode strings here and below must match those main compares with, as they select what the
// child publishes.
void BM_RawFastDdsThroughput(benchmark::State& s) { throughput<RawReceiver>(s, "--raw-publisher"); }
void BM_DdsGpSvThroughput(benchmark::State& s) { throughput<DdsReceiver>(s, "--dds-publisher"); }
void BM_RawFastDdsLatency(benchmark::State& s) { latency<RawReceiver>(s, "--raw-publisher"); }
void BM_DdsGpSvLatency(benchmark::State& s) { latency<DdsReceiver>(s, "--dds-publisher"); }

// Writer and reader in this process.
void BM_RawFastDdsSameProcessThroughput(benchmark::State& s) { throughput<RawReceiver>(s, "", &rawPublishing); }
// The mode is unused when a publishing function is given, hence the empty string.
void BM_DdsGpSvSameProcessThroughput(benchmark::State& s) { throughput<DdsReceiver>(s, "", &ddsPublishing); }

// Real time is needed because the measuring thread mostly sleeps, so its CPU time says nothing
// about the rate. To reach the minimum time the library may call the function several times, each
// with a new publisher and domain.
BENCHMARK(BM_RawFastDdsThroughput)->UseRealTime()->MinTime(2);
BENCHMARK(BM_DdsGpSvThroughput)->UseRealTime()->MinTime(2);
BENCHMARK(BM_RawFastDdsSameProcessThroughput)->UseRealTime()->MinTime(2);
BENCHMARK(BM_DdsGpSvSameProcessThroughput)->UseRealTime()->MinTime(2);
// A fixed count avoids those trial runs.
BENCHMARK(BM_RawFastDdsLatency)->UseRealTime()->Iterations(4000);
BENCHMARK(BM_DdsGpSvLatency)->UseRealTime()->Iterations(4000);

}  // namespace

int main(int argc, char** argv) {
    // The child modes are handled before the benchmark library sees the arguments, and
    // publisherProcess does not return.
    if (argc == 4 && std::string(argv[1]) == "--dds-publisher") {
        publisherProcess(&ddsPublishing, std::atoi(argv[2]), std::atoi(argv[3]));
    }
    if (argc == 4 && std::string(argv[1]) == "--raw-publisher") {
        publisherProcess(&rawPublishing, std::atoi(argv[2]), std::atoi(argv[3]));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
