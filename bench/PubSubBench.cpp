// GpSv from a publishing process to this one over 127.0.0.1: throughput and
// latency of a vyn publisher and subscriber, beside raw cppzmq PUB/SUB
// sending the same three frames with the same encoding, in the same run.
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <zmq.hpp>

#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/Ports.hpp>
#include <keshif/KeshifTraits.hpp>
#include <keshif/vyn/KeshifVynImpl.hpp>
#include <keshif/vyn/KeshifVynPubSub.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/Util.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/vyn/Frames.hpp>

#include <kesh/proto/vyn.pb.h>

namespace {

using quon::tavo::KorrFactory;
using quon::tavo::Uri;
using Clock = std::chrono::steady_clock;

// It ends the vyn URIs and is hashed for the raw sockets' first frame, so that a raw peer and a
// vyn peer meet on the same topic. The leading slash belongs to the hashed text and also parts the
// path from the port in the URI.
const std::string kTopic = "/kesh/gp/sv";
// The defaults of "vyn.ps.sendHighWaterMark" and "vyn.ps.receiveHighWaterMark".
constexpr int kHighWaterMark = 100000;
// The raw publisher writes this into its header, so that the type hash it sends is the one the
// library derives for GpSv.
constexpr std::uint32_t kGpSvTypeHash = quon::tavo::ps::VynTypeHash<keshif::GpSv>::value;

double now() { return quon::tavo::util::timestampToDouble(quon::tavo::util::currentTimeMillis()); }

// Wall-clock seconds with microseconds, for latencies across processes.
double preciseNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Both publishers call this once, with i = 0, so both send the same contents: 0 % 2 == 0 makes
// every flag true, and 0 * 0.001 makes every coordinate 0.0. The timestamp set here therefore
// stays that of the start; latency is taken from the source timestamp given with each send.
void fill(keshif::GpSv& sv, int i) {
    sv.getCommon()->setTimestamp(now());
    sv.getCommon()->setQuality(true);
    sv.getCommon()->setDisplay_value("tracking");
    sv.setState("TRACKING");
    sv.setDegraded(false);
    for (auto set : {&keshif::GpSv::setMoving_sa_a, &keshif::GpSv::setMoving_sa_b, &keshif::GpSv::setMoving_sa_c,
                     &keshif::GpSv::setTracking_sa_a, &keshif::GpSv::setTracking_sa_b, &keshif::GpSv::setTracking_sa_c,
                     &keshif::GpSv::setMoving_ob_a, &keshif::GpSv::setMoving_ob_b, &keshif::GpSv::setMoving_ob_c,
                     &keshif::GpSv::setTracking_ob_a, &keshif::GpSv::setTracking_ob_b, &keshif::GpSv::setTracking_ob_c,
                     &keshif::GpSv::setIn_position_gp_a, &keshif::GpSv::setIn_position_gp_b,
                     &keshif::GpSv::setIn_position_gp_c}) {
        (sv.*set)(i % 2 == 0);
    }
    // A braced list needs elements of one type, so the setters that take a number have a loop
    // apart from those that take a flag.
    for (auto set : {&keshif::GpSv::setAct_x_gp_a, &keshif::GpSv::setAct_x_gp_b, &keshif::GpSv::setAct_x_gp_c,
                     &keshif::GpSv::setTgt_x_gp_a, &keshif::GpSv::setTgt_x_gp_b, &keshif::GpSv::setTgt_x_gp_c,
                     &keshif::GpSv::setAct_y_gp_a, &keshif::GpSv::setAct_y_gp_b, &keshif::GpSv::setAct_y_gp_c,
                     &keshif::GpSv::setTgt_y_gp_a, &keshif::GpSv::setTgt_y_gp_b, &keshif::GpSv::setTgt_y_gp_c}) {
        (sv.*set)(i * 0.001);
    }
}

// Publishing processes. rate 0: as fast as the publisher can.
void pace(int rateHz, Clock::time_point start, long i) {
    // The due time is reckoned from the start and not from the previous sample, so a late send
    // does not shift the later ones: at 2000 Hz sample 3 is due at 3 * 1000000 / 2000 = 1500
    // microseconds. A publisher that has fallen behind sends without sleeping until it has caught
    // up. The test for a rate above 0 also keeps the division from dividing by zero.
    if (rateHz > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000L / rateHz));
}

[[noreturn]] void vynPublisher(int port, int rateHz) {
    auto publisher = KorrFactory::getInstance().getPublisher<keshif::GpSv>(
        Uri("vyn.ps://127.0.0.1:" + std::to_string(port) + kTopic));
    auto sample = publisher->createDataEntity();
    fill(*sample, 0);
    // The parent waits for this line before it makes its receiver. It is printed only once the
    // publisher exists, and std::endl flushes it, since output to a pipe could otherwise stay in
    // the buffer.
    std::cout << "ready" << std::endl;
    const auto start = Clock::now();
    for (long i = 0;; ++i) {
        pace(rateHz, start, i);
        // A publish that throws costs that one sample and the loop goes on, as the raw publisher
        // goes on after a refused send. The index still advances, so the pace is kept.
        try {
            publisher->publish(preciseNow(), *sample, std::chrono::milliseconds(1000));
        } catch (const std::exception&) {
        }
    }
}

[[noreturn]] void rawPublisher(int port, int rateHz) {
    zmq::context_t context;
    zmq::socket_t pub(context, zmq::socket_type::pub);
    // The vyn PUB's limit and behaviour past it (refuse and count rather than
    // block), so that both sides may drop alike.
    pub.set(zmq::sockopt::sndhwm, kHighWaterMark);
    // With this option a send at the high water mark reports that it would block, where a PUB
    // socket would otherwise drop the message silently. Both options are set before the bind, as
    // the water mark applies to connections made afterwards.
    pub.set(zmq::sockopt::xpub_nodrop, 1);
    pub.bind("tcp://127.0.0.1:" + std::to_string(port));
    keshif::vyn::GpSvImpl sample;
    fill(sample, 0);
    const std::string frame0 = quon::tavo::util::createFrame0(quon::tavo::util::topicNameHash(kTopic));
    std::cout << "ready" << std::endl;
    const auto start = Clock::now();
    for (int i = 0;; ++i) {
        pace(rateHz, start, i);
        // The header and the payload are built and serialised anew for every sample, although the
        // sample does not change, so that the encoding is part of the measured cost.
        quon::tavo::vyn::rr::VynHeader header;
        header.set_topicidhash(quon::tavo::util::topicNameHash(kTopic));
        header.set_typehash(kGpSvTypeHash);
        header.set_sampleseq(i);
        header.set_sourcetimestamp(preciseNow());
        zmq::message_t payload;
        sample.toByteArray(payload);
        // The first frame decides for the whole message: if it is refused, the other two are not
        // sent, and no partial message goes out. Once it is accepted, the remaining frames belong
        // to the same multipart message. A refused sample has used its sequence number, so the
        // receiver would see a gap there.
        if (!pub.send(zmq::buffer(frame0), zmq::send_flags::sndmore | zmq::send_flags::dontwait)) continue;
        pub.send(zmq::buffer(header.SerializeAsString()), zmq::send_flags::sndmore);
        pub.send(payload, zmq::send_flags::none);
    }
}

// The system calls one thread makes, as the kernel's raw_syscalls:sys_enter
// tracepoint counts them (root, or a perf_event_paranoid that allows it, and
// tracefs); -1 where they cannot be counted.
class SyscallCounter {
public:
    explicit SyscallCounter(pid_t tid) {
        long id = -1;
        // The same tracepoint id is found under tracefs mounted by itself or under debugfs. A file
        // that does not open leaves the id at -1, and the next path is tried.
        for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                                 "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
            std::ifstream file(path);
            if (file >> id) break;
        }
        // A tid of 0 must not reach perf_event_open, which takes it for the calling thread: the
        // count would then be that of the benchmark's thread and not of the receiver's.
        if (id < 0 || tid <= 0) return;
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.config = static_cast<std::uint64_t>(id);
        // The arguments after the tid mean any CPU, no event group and no flags. As the attribute
        // is not marked disabled, counting starts at once, so callers take the difference of two
        // readings. A refusal returns -1, which leaves the counter in its uncounted state.
        fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, 0));
    }
    ~SyscallCounter() {
        if (fd >= 0) close(fd);
    }
    // The object owns the descriptor; a copy would close it a second time.
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;

    long count() const {
        std::uint64_t value = 0;
        // With no read format asked for, the kernel hands back a single 64-bit value, so any other
        // length counts as a failure.
        if (fd < 0 || read(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return -1;
        return static_cast<long>(value);
    }

private:
    int fd = -1;
};

// What the receiving side counts; fed on the receiving thread.
struct Receipts {
    // Guards the other fields, which the receiving thread writes while the benchmark's thread
    // reads them or sets the target and the recording flag.
    std::mutex mutex;
    std::condition_variable arrived;
    long count = 0;
    // What the waiting thread waits for: a receiver wakes it only then.
    long target = 0;
    // Grows by one for every sample received while recordLatency is set, not by one for every
    // benchmark iteration.
    std::vector<double> latencies;  // microseconds
    bool recordLatency = false;
    // The receiving thread: vyn's poller, or the raw receiver's own.
    pid_t thread = 0;

    void add(double sourceTimestamp) {
        // Taken before the lock, so that waiting for the mutex does not count as latency. The
        // difference is in seconds, hence the factor: 0.00025 s becomes 250 microseconds.
        const double latency = (preciseNow() - sourceTimestamp) * 1e6;
        bool reached;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (thread == 0) thread = gettid();
            ++count;
            if (recordLatency) latencies.push_back(latency);
            // Equality is enough, and cannot be stepped over, because the count grows by one under
            // the lock and waitFor sets its target under the same lock. The waiter is thus woken
            // once for a target and not for every sample, which keeps the cost of waking out of
            // the throughput. There is one target, so only one thread may wait at a time.
            reached = count == target;
        }
        // Notified after the lock is released, so that the woken thread does not at once block on
        // the mutex.
        if (reached) arrived.notify_one();
    }
    long current() {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }
    pid_t receivingThread() {
        std::lock_guard<std::mutex> lock(mutex);
        return thread;
    }
    bool waitFor(long until) {
        std::unique_lock<std::mutex> lock(mutex);
        target = until;
        // A count that is already past the target returns true at once, without a notification.
        // False means that ten seconds went by first; the callers treat that as a stall.
        return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return count >= until; });
    }
};

// The receiving side of either kind.
class Receiver {
public:
    // start hands out the receivers as pointers to this base, so deleting one must run the derived
    // destructor. That destructor stops the receiving while the receipts, which belong to the base
    // and are destroyed after it, still exist.
    virtual ~Receiver() = default;
    Receipts receipts;
};

class VynReceiver : public Receiver {
public:
    explicit VynReceiver(int port) {
        subscriber = KorrFactory::getInstance().getSubscriber<keshif::GpSv>(
            Uri("vyn.ps://127.0.0.1:" + std::to_string(port) + kTopic));
        subscription = subscriber->subscribeAsync(
            quon::tavo::ps::DataEventFilter<keshif::GpSv>(),
            [this](quon::tavo::ps::Subscriber<keshif::GpSv>&, const quon::tavo::ps::DataEvent<keshif::GpSv>& event) {
                receipts.add(event.getSourceTimestamp());
            });
    }
    ~VynReceiver() override {
        // The callback holds this object's address, so the subscription is ended first and the
        // subscriber closed after it.
        subscription.reset();
        subscriber->close();
    }

private:
    std::unique_ptr<quon::tavo::ps::Subscriber<keshif::GpSv>> subscriber;
    std::unique_ptr<quon::tavo::ps::Subscription> subscription;
};

class RawReceiver : public Receiver {
public:
    explicit RawReceiver(int port) : sub(context, zmq::socket_type::sub) {
        sub.set(zmq::sockopt::subscribe, quon::tavo::util::createFrame0(quon::tavo::util::topicNameHash(kTopic)));
        // Lets the receiving thread look at the stop flag at least about every 100 ms when nothing
        // arrives. Without it a silent publisher would leave recv blocked and the destructor's
        // join waiting for ever.
        sub.set(zmq::sockopt::rcvtimeo, 100);
        sub.set(zmq::sockopt::rcvhwm, kHighWaterMark);
        sub.connect("tcp://127.0.0.1:" + std::to_string(port));
        // Started last, when the socket is fully set up: a ZeroMQ socket must not be used by two
        // threads at once, and from here on this thread alone uses it until the join.
        thread = std::thread([this] {
            while (!stop) {
                zmq::message_t frame0, header, payload;
                // Empty after the timeout, which leads back to the stop flag. ZeroMQ delivers a
                // multipart message whole, so once the first frame is here the other two can be
                // read without waiting.
                if (!sub.recv(frame0)) continue;
                (void)sub.recv(header);
                (void)sub.recv(payload);
                quon::tavo::vyn::rr::VynHeader parsed;
                parsed.ParseFromArray(header.data(), static_cast<int>(header.size()));
                keshif::vyn::GpSvImpl sample;
                // The payload is decoded for every sample, so that the raw side bears that cost
                // too, and a sample that does not decode is not counted.
                if (sample.fromByteArray(payload.data(), payload.size())) receipts.add(parsed.sourcetimestamp());
            }
        });
    }
    ~RawReceiver() override {
        // The thread uses the socket and the receipts, so it must have ended before any member is
        // destroyed.
        stop = true;
        thread.join();
    }

private:
    // Declared before the socket, so that it is destroyed after it: ending a context waits until
    // its sockets are closed.
    zmq::context_t context;
    zmq::socket_t sub;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Starts this program again as the publishing process and connects a receiver of type R to it. The
// process goes to the caller's pointer, which the callers declare before the receiver, so that the
// receiver is destroyed first. The three arguments after SELF make the argc of 4 that main looks
// for, for example "--raw-publisher 40001 2000".
template <typename R>
std::unique_ptr<Receiver> start(const char* mode, int rateHz, std::unique_ptr<kesh::testing::ChildProcess>& publisher) {
    const int port = kesh::testing::freePort();
    publisher = std::make_unique<kesh::testing::ChildProcess>(
        std::vector<std::string>{SELF, mode, std::to_string(port), std::to_string(rateHz)});
    if (!publisher->waitForLine("ready", std::chrono::seconds(20))) throw std::runtime_error("publisher did not start");
    auto receiver = std::make_unique<R>(port);
    // Past the slow joiner: the first samples show the subscription is live.
    if (!receiver->receipts.waitFor(10)) throw std::runtime_error("nothing arrives");
    return receiver;
}

// Samples received per second while the publisher sends as fast as it can,
// and the system calls the receiving thread makes per sample meanwhile.
template <typename R>
void throughput(benchmark::State& state, const char* mode) {
    std::unique_ptr<kesh::testing::ChildProcess> publisher;
    auto receiver = start<R>(mode, 0, publisher);
    // The thread is known by now, because start returns only after samples have arrived and the
    // first of them recorded it.
    const SyscallCounter syscalls(receiver->receipts.receivingThread());
    const long syscallsBefore = syscalls.count();
    long received = 0;
    for (auto _ : state) {
        const long from = receiver->receipts.current();
        if (!receiver->receipts.waitFor(from + 1000)) state.SkipWithError("stalled");
        // Counts what really came and not the 1000 waited for: from 5000, a wait that ends when
        // the count stands at 6040 adds 1040.
        received += receiver->receipts.current() - from;
    }
    const long syscallsAfter = syscalls.count();
    state.SetItemsProcessed(received);
    if (syscallsBefore >= 0 && syscallsAfter >= 0 && received > 0) {
        // The counter is reported only if both readings succeeded; 500 calls over 2000 samples
        // give 0.25, which means several samples were taken per call.
        state.counters["syscalls_per_sample"] = static_cast<double>(syscallsAfter - syscallsBefore) / received;
    }
}

// Publish-to-receive latency at 2000 samples/s: median and 99th percentile.
template <typename R>
void latency(benchmark::State& state, const char* mode) {
    std::unique_ptr<kesh::testing::ChildProcess> publisher;
    auto receiver = start<R>(mode, 2000, publisher);
    {
        std::lock_guard<std::mutex> lock(receiver->receipts.mutex);
        // Switched on only now, so that the samples of the connection phase stay out of the
        // percentiles. The lock is needed because the receiving thread is already running.
        receiver->receipts.recordLatency = true;
    }
    for (auto _ : state) {
        const long from = receiver->receipts.current();
        if (!receiver->receipts.waitFor(from + 1)) state.SkipWithError("stalled");
    }
    std::vector<double> all;
    {
        std::lock_guard<std::mutex> lock(receiver->receipts.mutex);
        // Copied under the lock, as the publisher is still sending and the vector may be growing.
        all = receiver->receipts.latencies;
    }
    std::sort(all.begin(), all.end());
    if (!all.empty()) {
        state.counters["median_us"] = all[all.size() / 2];
        // With 4000 latencies this is index 3960 of the sorted values, and the median is index
        // 2000, the upper of the two middle ones.
        state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
}

// The template argument chooses the receiver in this process, and the string chooses the publisher
// in the other.
void BM_RawPubSubThroughput(benchmark::State& s) { throughput<RawReceiver>(s, "--raw-publisher"); }
void BM_VynGpSvThroughput(benchmark::State& s) { throughput<VynReceiver>(s, "--vyn-publisher"); }
// Each side of vyn against the raw other side: where the time goes.
void BM_VynPublisherRawSubscriberThroughput(benchmark::State& s) { throughput<RawReceiver>(s, "--vyn-publisher"); }
void BM_RawPublisherVynSubscriberThroughput(benchmark::State& s) { throughput<VynReceiver>(s, "--raw-publisher"); }
void BM_RawPubSubLatency(benchmark::State& s) { latency<RawReceiver>(s, "--raw-publisher"); }
void BM_VynGpSvLatency(benchmark::State& s) { latency<VynReceiver>(s, "--vyn-publisher"); }
void BM_VynPublisherRawSubscriberLatency(benchmark::State& s) { latency<RawReceiver>(s, "--vyn-publisher"); }
void BM_RawPublisherVynSubscriberLatency(benchmark::State& s) { latency<VynReceiver>(s, "--raw-publisher"); }

// Real time is needed because the benchmark's thread sleeps while it waits, so its CPU time would
// say little about the rate.
BENCHMARK(BM_RawPubSubThroughput)->UseRealTime()->MinTime(2);
BENCHMARK(BM_VynGpSvThroughput)->UseRealTime()->MinTime(2);
BENCHMARK(BM_VynPublisherRawSubscriberThroughput)->UseRealTime()->MinTime(2);
BENCHMARK(BM_RawPublisherVynSubscriberThroughput)->UseRealTime()->MinTime(2);
// A fixed count gives a run of about two seconds at 2000 samples per second, as an iteration waits
// for the next sample.
BENCHMARK(BM_RawPubSubLatency)->UseRealTime()->Iterations(4000);
BENCHMARK(BM_VynGpSvLatency)->UseRealTime()->Iterations(4000);
BENCHMARK(BM_VynPublisherRawSubscriberLatency)->UseRealTime()->Iterations(4000);
BENCHMARK(BM_RawPublisherVynSubscriberLatency)->UseRealTime()->Iterations(4000);

}  // namespace

int main(int argc, char** argv) {
    // The publishing modes come before the benchmark library sees the arguments, and they do not
    // return, so a child process never runs benchmarks itself.
    if (argc == 4 && std::string(argv[1]) == "--vyn-publisher") vynPublisher(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc == 4 && std::string(argv[1]) == "--raw-publisher") rawPublisher(std::atoi(argv[2]), std::atoi(argv[3]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
