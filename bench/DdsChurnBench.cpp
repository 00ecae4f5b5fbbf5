// Memory kept by making and destroying DDS entities again and again, as a
// station does that makes a few entities anew every few seconds: per cycle a
// subscriber, a most-recent-value subscriber and a publisher of one of three
// topics, destroyed by the thread that made them, outside any listener, while
// a writer of another topic keeps the process's participant alive. Beside the
// same churn written against Fast DDS's own API, once with the QoS this layer
// gives its participant and entities and once with Fast DDS's defaults, each
// in a process of its own, so that one run's heap does not serve the next.
//
// BM_*Churn: growth per 1000 cycles after a warm-up, of the anonymous
// resident set (rss_kb_per_1000) and of the heap in use (heap_kb_per_1000:
// what malloc has handed out and not had back), the time of a cycle, and the
// time of closing one reader (reader_close_us: a subscriber's or a
// most-recent-value subscriber's close, or the deletion of a reader and its
// DDS subscriber).
// "all_used" uses each entity once (a subscription, a write, a
// most-recent-value read); the lone kinds match nothing.
//
// BM_*StalledPeer: the same churn while a peer process of the domain stops
// answering (SIGSTOP) until its lease runs out: what the backlog of
// unacknowledged discovery announcements took at its peak and what of it is
// still held once the peer is gone.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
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
#include <tavo/dds/Network.hpp>
#include <tavo/ps/DdsPublisher.hpp>
#include <tavo/ps/DdsSubscriber.hpp>
#include <tavo/ps/MrvDdsSubscriber.hpp>

namespace {

namespace fdds = eprosima::fastdds::dds;
using quon::tavo::KorrFactory;
using quon::tavo::Uri;
using Clock = std::chrono::steady_clock;

constexpr int kTopics = 3;
const std::string kKeptTopic = "kesh/churn/kept";
const std::string kProbeTopic = "kesh/churn/probe";

std::string topicName(int index) { return "kesh/churn/t" + std::to_string(index); }
Uri uriOf(int domain, const std::string& topic) { return Uri("dds.ps://" + std::to_string(domain) + "/" + topic); }

// Which entities a cycle makes.
struct Kinds {
    bool subscriber = true;
    bool mrv = true;
    bool publisher = true;
    // Each is used once: the queued subscriber has a subscription, the
    // publisher writes one sample, which the readers of the cycle get, and
    // the most-recent-value subscriber reads it.
    bool use = false;
};

Kinds kindsOf(const std::string& text) {
    if (text == "all") return {};
    if (text == "all-used") return {true, true, true, true};
    if (text == "subscriber") return {true, false, false};
    if (text == "mrv") return {false, true, false};
    if (text == "publisher") return {false, false, true};
    throw std::invalid_argument("kinds: all, all-used, subscriber, mrv or publisher, not " + text);
}

// The anonymous part of the resident set: what the process itself holds.
// The pages of its libraries and files, which the kernel drops and reads
// again as memory is short on the machine, would blur the growth.
long residentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
    }
    return 0;
}

long heapInUseKb() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// One way of making a cycle's entities and destroying them.
class Churn {
public:
    virtual ~Churn() = default;
    virtual void cycle(int topic) = 0;
    virtual std::shared_ptr<fdds::DomainParticipant> participant() const = 0;

    // The readers closed so far, and the time their closing took.
    long readerCloses() const { return readerCloses_; }
    double readerCloseSeconds() const { return readerCloseSeconds_; }

protected:
    // Runs `close`, the closing of one reader, and counts its time.
    template <class Close>
    void timeReaderClose(Close close) {
        const auto start = Clock::now();
        close();
        readerCloseSeconds_ += std::chrono::duration<double>(Clock::now() - start).count();
        ++readerCloses_;
    }

private:
    long readerCloses_ = 0;
    double readerCloseSeconds_ = 0;
};

// Through the KorrFactory, as an application does.
class LayerChurn : public Churn {
public:
    LayerChurn(int domain, Kinds kinds) : domain_(domain), kinds_(kinds) {
        kept_ = KorrFactory::getInstance().getPublisher<keshif::GpSv>(uriOf(domain, kKeptTopic));
    }

    // The plug-in's one participant of the domain, the kept writer's.
    std::shared_ptr<fdds::DomainParticipant> participant() const override {
        return std::make_shared<quon::tavo::DdsTavo>()->getDomainParticipant(uriOf(domain_, kKeptTopic), {});
    }

    void cycle(int topic) override {
        KorrFactory& factory = KorrFactory::getInstance();
        const Uri uri = uriOf(domain_, topicName(topic));
        std::unique_ptr<quon::tavo::ps::Subscriber<keshif::GpSv>> subscriber;
        std::unique_ptr<quon::tavo::ps::MrvSubscriber<keshif::GpSv>> mrv;
        std::unique_ptr<quon::tavo::ps::Publisher<keshif::GpSv>> publisher;
        if (kinds_.subscriber) subscriber = factory.getSubscriber<keshif::GpSv>(uri);
        if (kinds_.mrv) mrv = factory.getMrvSubscriber<keshif::GpSv>(uri);
        if (kinds_.publisher) publisher = factory.getPublisher<keshif::GpSv>(uri);
        if (kinds_.use) use(*subscriber, *mrv, *publisher);
        if (publisher) publisher->close();
        if (mrv) timeReaderClose([&mrv] { mrv->close(); });
        if (subscriber) timeReaderClose([&subscriber] { subscriber->close(); });
    }

private:
    static void use(quon::tavo::ps::Subscriber<keshif::GpSv>& subscriber,
                    quon::tavo::ps::MrvSubscriber<keshif::GpSv>& mrv,
                    quon::tavo::ps::Publisher<keshif::GpSv>& publisher) {
        std::atomic<long> received{0};
        auto subscription = subscriber.subscribeAsync(
            quon::tavo::ps::DataEventFilter<keshif::GpSv>(),
            [&received](quon::tavo::ps::Subscriber<keshif::GpSv>&, const quon::tavo::ps::DataEvent<keshif::GpSv>&) {
                ++received;
            });
        auto sample = publisher.createDataEntity();
        sample->setState("TRACKING");
        publisher.publish(*sample, std::chrono::milliseconds(1000));
        // Delivered inside the write, in this process.
        if (mrv.readMostRecent(std::chrono::milliseconds(1000)).empty() || received != 1) {
            throw std::runtime_error("the cycle's sample did not arrive");
        }
    }

    const int domain_;
    const Kinds kinds_;
    std::unique_ptr<quon::tavo::ps::Publisher<keshif::GpSv>> kept_;
};

// Takes what arrives, as the subscriber's dispatch does.
class TakingListener : public fdds::DataReaderListener {
public:
    void on_data_available(fdds::DataReader* reader) override {
        fdds::LoanableSequence<generated::dds_::keshif::GpSv, std::true_type> data;
        fdds::SampleInfoSeq infos;
        while (reader->take(data, infos) == eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
            taken += data.length();
            reader->return_loan(data, infos);
        }
    }
    std::atomic<long> taken{0};
};

// The same entities on Fast DDS's own API, as the layer makes them: a topic
// that lives while the cycle's entities do, a DDS publisher per writer and a
// DDS subscriber per reader, the queued subscriber's reader with a listener.
// With `layerQos` the participant is the plug-in's and the writer and the
// readers take the layer's built-in QoS; else the participant takes Fast
// DDS's default QoS (kept on loopback) and the entities Fast DDS's defaults.
class RawChurn : public Churn {
public:
    RawChurn(int domain, Kinds kinds, bool layerQos)
        : kinds_(kinds), layerQos_(layerQos), type_(new generated::dds_::keshif::GpSvPubSubType()) {
        if (layerQos) {
            tavo_ = std::make_shared<quon::tavo::DdsTavo>();
            participant_ = tavo_->getDomainParticipant(uriOf(domain, kKeptTopic), {});
        } else {
            auto factory = fdds::DomainParticipantFactory::get_shared_instance();
            fdds::DomainParticipantQos qos = factory->get_default_participant_qos();
            quon::tavo::dds::restrictToLoopback(qos, static_cast<uint32_t>(domain));
            participant_.reset(factory->create_participant(static_cast<uint32_t>(domain), qos),
                               [factory](fdds::DomainParticipant* p) { factory->delete_participant(p); });
        }
        if (!participant_) throw std::runtime_error("no participant");
        type_.register_type(participant_.get());
        keptTopic_ = participant_->create_topic(kKeptTopic, type_.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
        keptPublisher_ = participant_->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
        keptWriter_ = keptPublisher_->create_datawriter(keptTopic_, writerQos());
        if (keptWriter_ == nullptr) throw std::runtime_error("no writer");
    }

    std::shared_ptr<fdds::DomainParticipant> participant() const override { return participant_; }

    ~RawChurn() override {
        keptPublisher_->delete_datawriter(keptWriter_);
        participant_->delete_publisher(keptPublisher_);
        participant_->delete_topic(keptTopic_);
    }

    void cycle(int topicIndex) override {
        fdds::Topic* topic = participant_->create_topic(topicName(topicIndex), type_.get_type_name(),
                                                        fdds::TOPIC_QOS_DEFAULT);
        fdds::Subscriber* subscriber = nullptr;
        fdds::DataReader* reader = nullptr;
        fdds::Subscriber* mrvSubscriber = nullptr;
        fdds::DataReader* mrvReader = nullptr;
        fdds::Publisher* publisher = nullptr;
        fdds::DataWriter* writer = nullptr;
        const fdds::StatusMask mask(quon::tavo::ps::internal::ddsbase::STATUS_MASK);
        if (kinds_.subscriber) {
            subscriber = participant_->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
            reader = subscriber->create_datareader(
                topic, layerQos_ ? quon::tavo::ps::dds::builtInReaderQos(0) : fdds::DATAREADER_QOS_DEFAULT, &listener_,
                mask);
        }
        if (kinds_.mrv) {
            mrvSubscriber = participant_->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
            mrvReader = mrvSubscriber->create_datareader(
                topic, layerQos_ ? quon::tavo::ps::dds::mrvReaderQos() : fdds::DATAREADER_QOS_DEFAULT, nullptr,
                fdds::StatusMask::all());
        }
        if (kinds_.publisher) {
            publisher = participant_->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
            writer = publisher->create_datawriter(topic, writerQos(), nullptr, mask);
        }
        if ((kinds_.subscriber && reader == nullptr) || (kinds_.mrv && mrvReader == nullptr) ||
            (kinds_.publisher && writer == nullptr)) {
            throw std::runtime_error("an entity was refused");
        }
        if (kinds_.use) use(*writer, *mrvReader);
        if (writer != nullptr) {
            publisher->delete_datawriter(writer);
            participant_->delete_publisher(publisher);
        }
        if (mrvReader != nullptr) {
            timeReaderClose([&] {
                mrvSubscriber->delete_datareader(mrvReader);
                participant_->delete_subscriber(mrvSubscriber);
            });
        }
        if (reader != nullptr) {
            timeReaderClose([&] {
                subscriber->delete_datareader(reader);
                participant_->delete_subscriber(subscriber);
            });
        }
        participant_->delete_topic(topic);
    }

private:
    // As the layer's use: the listener takes the sample, the most-recent
    // reader reads it on loan.
    void use(fdds::DataWriter& writer, fdds::DataReader& mrvReader) {
        listener_.taken = 0;
        generated::ddsimpl::keshif::GpSv sample;
        sample.setState("TRACKING");
        writer.write(sample.getDdsSample());
        fdds::LoanableSequence<generated::dds_::keshif::GpSv, std::true_type> data;
        fdds::SampleInfoSeq infos;
        if (mrvReader.read(data, infos) != eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK || listener_.taken != 1) {
            throw std::runtime_error("the cycle's sample did not arrive");
        }
        mrvReader.return_loan(data, infos);
    }

    fdds::DataWriterQos writerQos() const {
        return layerQos_ ? quon::tavo::ps::dds::builtInWriterQos(0, true) : fdds::DATAWRITER_QOS_DEFAULT;
    }

    const Kinds kinds_;
    const bool layerQos_;
    std::shared_ptr<quon::tavo::DdsTavo> tavo_;
    std::shared_ptr<fdds::DomainParticipant> participant_;
    fdds::TypeSupport type_;
    TakingListener listener_;
    fdds::Topic* keptTopic_ = nullptr;
    fdds::Publisher* keptPublisher_ = nullptr;
    fdds::DataWriter* keptWriter_ = nullptr;
};

// Whether a peer's writer of kProbeTopic is matched: the churning process
// sees the peer come and, once its lease has run out, go.
class PeerProbe {
public:
    explicit PeerProbe(const std::shared_ptr<fdds::DomainParticipant>& participant)
        : participant_(participant), type_(new generated::dds_::keshif::GpSvPubSubType()) {
        type_.register_type(participant_.get());
        topic_ = participant_->create_topic(kProbeTopic, type_.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
        subscriber_ = participant_->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
        reader_ = subscriber_->create_datareader(topic_, fdds::DATAREADER_QOS_DEFAULT);
        if (reader_ == nullptr) throw std::runtime_error("no probe reader");
    }
    ~PeerProbe() {
        subscriber_->delete_datareader(reader_);
        participant_->delete_subscriber(subscriber_);
        participant_->delete_topic(topic_);
    }

    bool peerThere() const {
        fdds::SubscriptionMatchedStatus status;
        reader_->get_subscription_matched_status(status);
        return status.current_count > 0;
    }

private:
    std::shared_ptr<fdds::DomainParticipant> participant_;
    fdds::TypeSupport type_;
    fdds::Topic* topic_ = nullptr;
    fdds::Subscriber* subscriber_ = nullptr;
    fdds::DataReader* reader_ = nullptr;
};

std::unique_ptr<Churn> makeChurn(const std::string& mode, Kinds kinds, int domain) {
    if (mode == "layer") return std::make_unique<LayerChurn>(domain, kinds);
    if (mode == "raw") return std::make_unique<RawChurn>(domain, kinds, true);
    if (mode == "raw-defaults") return std::make_unique<RawChurn>(domain, kinds, false);
    throw std::invalid_argument("mode: layer, raw or raw-defaults, not " + mode);
}

void mark(const char* label, int cycle, Clock::time_point start, const Churn& churn) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << label << " " << cycle << " " << residentKb() << " " << heapInUseKb() << " " << seconds << " "
              << churn.readerCloses() << " " << churn.readerCloseSeconds() << std::endl;
}

// The churning child: "at <cycle> <rss kB> <heap kB> <seconds> <readers
// closed> <seconds of their closing>" every `every` cycles from 0 on, then
// "done".
int churn(const std::string& mode, const std::string& kinds, int domain, int cycles, int every) {
    std::unique_ptr<Churn> churn = makeChurn(mode, kindsOf(kinds), domain);
    const auto start = Clock::now();
    for (int i = 0; i <= cycles; ++i) {
        if (i % every == 0) mark("at", i, start, *churn);
        if (i < cycles) churn->cycle(i % kTopics);
    }
    churn.reset();
    std::cout << "done" << std::endl;
    return 0;
}

// The churning child beside the peer `peerPid`: once it sees the peer, a
// warm-up of `warmup` cycles ("before"), then the peer is stopped and the
// churn goes on until the peer is gone ("peak": the most seen meanwhile);
// "after" once what waited for the peer has been let go, then "done".
int churnBesideStalledPeer(const std::string& mode, int domain, pid_t peerPid, int warmup) {
    std::unique_ptr<Churn> churn = makeChurn(mode, Kinds{}, domain);
    PeerProbe probe(churn->participant());
    const auto start = Clock::now();
    while (!probe.peerThere()) {
        if (Clock::now() - start > std::chrono::seconds(20)) throw std::runtime_error("the peer was not found");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int cycle = 0;
    for (; cycle < warmup; ++cycle) churn->cycle(cycle % kTopics);
    mark("before", cycle, start, *churn);
    ::kill(peerPid, SIGSTOP);
    const auto stopped = Clock::now();
    long peakHeapKb = 0;
    long peakRssKb = 0;
    while (probe.peerThere()) {
        if (Clock::now() - stopped > std::chrono::seconds(120)) throw std::runtime_error("the peer stayed");
        churn->cycle(cycle++ % kTopics);
        if (cycle % 50 == 0) {
            peakHeapKb = std::max(peakHeapKb, heapInUseKb());
            peakRssKb = std::max(peakRssKb, residentKb());
        }
    }
    std::cout << "peak " << cycle << " " << peakRssKb << " " << peakHeapKb << " 0 0 0" << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    mark("after", cycle, start, *churn);
    churn.reset();
    std::cout << "done" << std::endl;
    return 0;
}

// The peer: a participant that announces itself every half second and is
// taken for gone after two silent seconds, with a writer of kProbeTopic; it
// tells its process id.
[[noreturn]] void peer(int domain) {
    auto factory = fdds::DomainParticipantFactory::get_shared_instance();
    fdds::DomainParticipantQos qos = factory->get_default_participant_qos();
    quon::tavo::dds::restrictToLoopback(qos, static_cast<uint32_t>(domain));
    qos.wire_protocol().builtin.discovery_config.leaseDuration = eprosima::fastrtps::Duration_t(2, 0);
    qos.wire_protocol().builtin.discovery_config.leaseDuration_announcementperiod =
        eprosima::fastrtps::Duration_t(0, 500000000);
    fdds::DomainParticipant* participant = factory->create_participant(static_cast<uint32_t>(domain), qos);
    fdds::TypeSupport type(new generated::dds_::keshif::GpSvPubSubType());
    type.register_type(participant);
    fdds::Topic* topic = participant->create_topic(kProbeTopic, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
    fdds::Publisher* publisher = participant->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    if (publisher->create_datawriter(topic, fdds::DATAWRITER_QOS_DEFAULT) == nullptr) std::exit(1);
    std::cout << "ready " << getpid() << std::endl;
    for (;;) pause();
}

int envOr(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

int nextDomain() {
    static int n = 0;
    return static_cast<int>((getpid() * 7 + 11 * n++) % 200) + 20;
}

struct Mark {
    std::string label;
    int cycle = 0;
    long rssKb = 0;
    long heapKb = 0;
    double seconds = 0;
    long readerCloses = 0;
    double readerCloseSeconds = 0;
};

// The marks of a child up to its "done"; empty when it did not get there.
std::vector<Mark> marksOf(kesh::testing::ChildProcess& child) {
    std::vector<Mark> marks;
    std::string line;
    while (child.readLine(line, std::chrono::minutes(5))) {
        if (line == "done") return marks;
        std::istringstream in(line);
        Mark mark;
        if (in >> mark.label >> mark.cycle >> mark.rssKb >> mark.heapKb >> mark.seconds >> mark.readerCloses >>
            mark.readerCloseSeconds) {
            marks.push_back(mark);
        }
    }
    return {};
}

// KESH_CHURN_CYCLES cycles (5000), growth from the end of a warm-up of
// KESH_CHURN_WARMUP cycles (500).
void measureChurn(benchmark::State& state, const char* mode, const char* kinds) {
    const int warmup = envOr("KESH_CHURN_WARMUP", 500);
    const int cycles = envOr("KESH_CHURN_CYCLES", 5000);
    for (auto _ : state) {
        kesh::testing::ChildProcess child({SELF, "--churn", mode, kinds, std::to_string(nextDomain()),
                                           std::to_string(cycles), "100"});
        const std::vector<Mark> marks = marksOf(child);
        const Mark* from = nullptr;
        for (const Mark& mark : marks) {
            if (mark.cycle >= warmup) {
                from = &mark;
                break;
            }
        }
        if (from == nullptr || marks.back().cycle != cycles || cycles == from->cycle) {
            state.SkipWithError("the churning process did not finish its cycles after the warm-up");
            return;
        }
        const Mark& to = marks.back();
        const double thousands = (to.cycle - from->cycle) / 1000.0;
        state.counters["rss_kb_per_1000"] = (to.rssKb - from->rssKb) / thousands;
        state.counters["heap_kb_per_1000"] = (to.heapKb - from->heapKb) / thousands;
        state.counters["us_per_cycle"] = (to.seconds - from->seconds) * 1e6 / (to.cycle - from->cycle);
        if (to.readerCloses > from->readerCloses) {
            state.counters["reader_close_us"] =
                (to.readerCloseSeconds - from->readerCloseSeconds) * 1e6 / (to.readerCloses - from->readerCloses);
        }
    }
}

void measureStalledPeer(benchmark::State& state, const char* mode) {
    for (auto _ : state) {
        const int domain = nextDomain();
        // Killed at the end, stopped or not.
        kesh::testing::ChildProcess peer({SELF, "--peer", std::to_string(domain)});
        std::string ready;
        if (!peer.readLine(ready, std::chrono::seconds(20)) || ready.rfind("ready ", 0) != 0) {
            state.SkipWithError("the peer did not start");
            return;
        }
        kesh::testing::ChildProcess child({SELF, "--beside-stalled-peer", mode, std::to_string(domain),
                                           ready.substr(6), std::to_string(envOr("KESH_CHURN_WARMUP", 500))});
        const std::vector<Mark> marks = marksOf(child);
        if (marks.size() != 3) {
            state.SkipWithError("the churning process did not finish");
            return;
        }
        const Mark& before = marks[0];
        const Mark& peak = marks[1];
        const Mark& after = marks[2];
        state.counters["stalled_cycles"] = peak.cycle - before.cycle;
        state.counters["heap_kb_peak"] = peak.heapKb - before.heapKb;
        state.counters["rss_kb_peak"] = peak.rssKb - before.rssKb;
        state.counters["heap_kb_kept"] = after.heapKb - before.heapKb;
        state.counters["rss_kb_kept"] = after.rssKb - before.rssKb;
    }
}

void BM_DdsEntityChurn(benchmark::State& s, const char* kinds) { measureChurn(s, "layer", kinds); }
void BM_RawFastDdsChurn(benchmark::State& s, const char* kinds) { measureChurn(s, "raw", kinds); }
void BM_RawFastDdsDefaultQosChurn(benchmark::State& s, const char* kinds) { measureChurn(s, "raw-defaults", kinds); }
void BM_DdsEntityStalledPeer(benchmark::State& s) { measureStalledPeer(s, "layer"); }
void BM_RawFastDdsStalledPeer(benchmark::State& s) { measureStalledPeer(s, "raw"); }
void BM_RawFastDdsDefaultQosStalledPeer(benchmark::State& s) { measureStalledPeer(s, "raw-defaults"); }

// One churning process each: the measurement is the run, not its iterations.
#define CHURN(function, name, kinds) \
    BENCHMARK_CAPTURE(function, name, kinds)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond)

CHURN(BM_DdsEntityChurn, all, "all");
CHURN(BM_RawFastDdsChurn, all, "all");
CHURN(BM_RawFastDdsDefaultQosChurn, all, "all");
CHURN(BM_DdsEntityChurn, all_used, "all-used");
CHURN(BM_RawFastDdsChurn, all_used, "all-used");
CHURN(BM_RawFastDdsDefaultQosChurn, all_used, "all-used");
CHURN(BM_DdsEntityChurn, publisher, "publisher");
CHURN(BM_RawFastDdsChurn, publisher, "publisher");
CHURN(BM_DdsEntityChurn, subscriber, "subscriber");
CHURN(BM_RawFastDdsChurn, subscriber, "subscriber");
CHURN(BM_DdsEntityChurn, mrv, "mrv");
CHURN(BM_RawFastDdsChurn, mrv, "mrv");
BENCHMARK(BM_DdsEntityStalledPeer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RawFastDdsStalledPeer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RawFastDdsDefaultQosStalledPeer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::string(argv[1]) == "--churn") {
        return churn(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
    }
    if (argc == 6 && std::string(argv[1]) == "--beside-stalled-peer") {
        return churnBesideStalledPeer(argv[2], std::atoi(argv[3]), static_cast<pid_t>(std::atoi(argv[4])),
                                      std::atoi(argv[5]));
    }
    if (argc == 3 && std::string(argv[1]) == "--peer") peer(std::atoi(argv[2]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
