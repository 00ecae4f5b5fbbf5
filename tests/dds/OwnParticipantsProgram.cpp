// A program that uses Fast DDS itself beside the libraries: participants of
// its own, made with Fast DDS's factory (on loopback, ids chosen by Fast
// DDS), and the libraries' entities through the factory.
//
//   dds_own_participants_program before <domain> <own participants> [disabling]
//     makes its participants, then a publisher of GpSv on "own/GpSv"
//     (seed 1) and a subscriber of GpXY on "own/GpXY", which hears the
//     writer of GpXY (seed 2) of its first participant there. With
//     "disabling" its factory makes its participants disabled, and they
//     have no writer.
//   dds_own_participants_program during <domain> <domain> ...
//     one thread makes one participant of its own in each domain while
//     another makes the first publisher of GpSv of each, both at once; the
//     writer and the publisher of the first domain are as above.
//   dds_own_participants_program race <free descriptors> <warm-up domain> <domain> ...
//     with a limit of 256 open files and as many left as given, makes a
//     publisher of GpSv on "race/GpSv" of each domain, seed 1, while
//     another thread takes the last descriptors now and then; once all are
//     free again, makes those that were refused again.
//   dds_own_participants_program churn <seconds> <domain> ...
//     for that long (or until the ids that Fast DDS gives run short), two
//     threads make a participant of its own in each domain in turn and
//     delete it up to 3 ms later, while the main thread makes a subscriber
//     and a publisher of GpSv on "churn/GpSv" of each domain, publishes
//     once and closes both. It prints "churned <own participants made>
//     <publishers made>", then makes a subscriber of GpXY on
//     "churn/GpXY/async" of the first domain, prints "listening" and, once
//     the subscriber has a sample of a peer, "heard peer" (or "heard
//     nothing" after 30 s), and returns 0 without waiting for input.
//
// Otherwise it prints what it made ("made", "made <domain>", "refused <domain>: <why>",
// "made again <domain>"), then "ready", and keeps its writers until a line
// comes on its standard input (or the input ends). Then it prints "own <i> id <id> enabled|disabled"
// for each participant of its own, "ids distinct" (or "ids shared") over
// every participant of the process, and "deleted own" once it has deleted
// them, and returns 0.
#include "KeshifDdsTypes.hpp"

#include <keshif/KeshifTraits.hpp>
#include <keshif/ddsimpl/KeshifDdsImpl.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/dds/Network.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fdds = eprosima::fastdds::dds;
namespace view = generated::ddsimpl::keshif;
using ReturnCode_t = eprosima::fastrtps::types::ReturnCode_t;
using quon::tavo::Uri;

namespace {

// With write(2): at its limit of open files, UndefinedBehaviorSanitizer
// takes the standard output's stream for a misread object (as
// tests/vyn/AtTheLimit.hpp tells), and leaks what it demangled for its
// report.
void say(const std::string& line) {
    const std::string whole = line + "\n";
    for (std::size_t done = 0; done < whole.size();) {
        const ssize_t written = ::write(STDOUT_FILENO, whole.data() + done, whole.size() - done);
        if (written < 0 && errno != EINTR) return;
        if (written > 0) done += static_cast<std::size_t>(written);
    }
}

quon::tavo::KorrFactory& factory() { return quon::tavo::KorrFactory::getInstance(); }

const quon::tavo::Tavo::Properties kQuickRelease = {{"dds.wait_for_ack.timeout_ms", "500"}};

Uri uriOf(int domain, const std::string& topic) { return Uri("dds.ps://" + std::to_string(domain) + "/" + topic); }

// A participant as a program makes it with Fast DDS's defaults, kept on
// loopback.
fdds::DomainParticipant* ownParticipant(int domain) {
    fdds::DomainParticipantFactory* participants = fdds::DomainParticipantFactory::get_instance();
    fdds::DomainParticipantQos qos = participants->get_default_participant_qos();
    quon::tavo::dds::restrictToLoopback(qos, static_cast<uint32_t>(domain));
    return participants->create_participant(static_cast<fdds::DomainId_t>(domain), qos);
}

int32_t idOf(const fdds::DomainParticipant& participant) {
    const auto& prefix = participant.guid().guidPrefix.value;
    return static_cast<int32_t>(prefix[8] | prefix[9] << 8 | prefix[10] << 16 | prefix[11] << 24);
}

// A writer of GpXY of a participant of the program's, writing one sample.
class OwnWriter {
public:
    OwnWriter(fdds::DomainParticipant& participant, const std::string& topicName) : participant_(participant) {
        const kesh::ddstest::TypeFacts* facts = nullptr;
        for (const auto& type : kesh::ddstest::allTypes()) {
            if (type.name == "GpXY") facts = &type;
        }
        type_ = fdds::TypeSupport(facts->support(0).release());
        type_.register_type(&participant_);
        topic_ = participant_.create_topic(topicName, type_.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
        publisher_ = participant_.create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
        fdds::DataWriterQos qos = fdds::DATAWRITER_QOS_DEFAULT;
        qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
        qos.durability().kind = fdds::TRANSIENT_LOCAL_DURABILITY_QOS;
        qos.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
        qos.history().depth = 1;
        // The libraries' reader of the same process, being deleted, now and
        // then logged that it could not open the writer's data-sharing
        // segment (1 of 30 programs); the samples go by UDP.
        qos.data_sharing().off();
        writer_ = publisher_->create_datawriter(topic_, qos);
        sample_ = type_.create_data();
        kesh::ddstest::fillSample(*facts->table, sample_, 7, 2);
    }
    ~OwnWriter() {
        type_.delete_data(sample_);
        publisher_->delete_datawriter(writer_);
        participant_.delete_publisher(publisher_);
        participant_.delete_topic(topic_);
    }
    bool write() { return writer_ != nullptr && writer_->write(sample_); }

private:
    fdds::DomainParticipant& participant_;
    fdds::TypeSupport type_;
    fdds::Topic* topic_ = nullptr;
    fdds::Publisher* publisher_ = nullptr;
    fdds::DataWriter* writer_ = nullptr;
    void* sample_ = nullptr;
};

std::shared_ptr<quon::tavo::ps::Publisher<keshif::GpSv>> publishGpSv(const Uri& uri) {
    auto publisher = factory().getPublisher<keshif::GpSv>(uri, {}, kQuickRelease);
    std::shared_ptr<keshif::GpSv> value = publisher->createDataEntity();
    kesh::ddstest::fillSample(view::GpSv::DdsPubSubType().table(), dynamic_cast<view::GpSv&>(*value).getDdsSample(),
                              7, 1);
    publisher->publish(1700000001.25, *value, std::chrono::milliseconds(0));
    return publisher;
}

// Until the library's subscriber hears the program's writer, a sample every
// 100 ms (its reader is volatile): "library heard own", or "library heard
// nothing" after 30 s.
void hearOwnWriter(int domain, OwnWriter& writer) {
    auto subscriber = factory().getSubscriber<keshif::GpXY>(uriOf(domain, "own/GpXY"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool heard = false;
    while (!heard && std::chrono::steady_clock::now() < until) {
        writer.write();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        heard = !subscriber->read(0).empty();
    }
    say(heard ? "library heard own" : "library heard nothing");
}

// A line on its standard input, or its end.
void waitForTheWordToEnd() {
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) > 0 && c != '\n') {
    }
}

// What the program's participants came to, and their deletion.
int endWith(std::vector<fdds::DomainParticipant*>& own) {
    for (std::size_t i = 0; i < own.size(); ++i) {
        say("own " + std::to_string(i) + " id " + std::to_string(idOf(*own[i])) +
            (own[i]->is_enabled() ? " enabled" : " disabled"));
    }
    std::set<int32_t> ids;
    std::size_t participants = 0;
    for (fdds::DomainId_t domain = 0; domain <= 232; ++domain) {
        for (fdds::DomainParticipant* participant :
             fdds::DomainParticipantFactory::get_instance()->lookup_participants(domain)) {
            ++participants;
            ids.insert(idOf(*participant));
        }
    }
    say(ids.size() == participants ? "ids distinct" : "ids shared");
    bool deleted = true;
    for (fdds::DomainParticipant* participant : own) {
        deleted = participant->delete_contained_entities() == ReturnCode_t::RETCODE_OK && deleted;
        deleted = fdds::DomainParticipantFactory::get_instance()->delete_participant(participant) ==
                      ReturnCode_t::RETCODE_OK &&
                  deleted;
    }
    say(deleted ? "deleted own" : "own not deleted");
    return 0;
}

int before(int domain, int count, bool enabling) {
    if (!enabling) {
        fdds::DomainParticipantFactoryQos qos;
        fdds::DomainParticipantFactory::get_instance()->get_qos(qos);
        qos.entity_factory().autoenable_created_entities = false;
        fdds::DomainParticipantFactory::get_instance()->set_qos(qos);
    }
    std::vector<fdds::DomainParticipant*> own;
    for (int i = 0; i < count; ++i) own.push_back(ownParticipant(domain));
    // A disabled participant's writer writes nothing.
    auto writer = enabling ? std::make_unique<OwnWriter>(*own.front(), "own/GpXY") : nullptr;
    auto publisher = publishGpSv(uriOf(domain, "own/GpSv"));
    say("made");
    if (writer) hearOwnWriter(domain, *writer);
    say("ready");
    waitForTheWordToEnd();
    publisher.reset();
    writer.reset();
    return endWith(own);
}

int during(const std::vector<int>& domains) {
    // Fast DDS reads its default profiles at the first participant of the
    // process, with no lock: before either thread makes one (docs/dds.md).
    // Its factory and the log it holds are made then too: ThreadSanitizer
    // does not see the guard of a function-local static inside Fast DDS, nor
    // the lock inside libc of the time zone that both threads' logs read.
    fdds::DomainParticipantFactory::get_instance()->load_profiles();
    ::tzset();
    std::atomic<int> waiting{2};
    const auto together = [&] {
        --waiting;
        while (waiting.load() > 0) std::this_thread::yield();
    };
    std::vector<fdds::DomainParticipant*> own(domains.size());
    std::thread program([&] {
        together();
        for (std::size_t i = 0; i < domains.size(); ++i) own[i] = ownParticipant(domains[i]);
    });
    std::vector<std::shared_ptr<quon::tavo::ps::Publisher<keshif::GpSv>>> publishers;
    together();
    for (const int domain : domains) publishers.push_back(publishGpSv(uriOf(domain, "own/GpSv")));
    program.join();
    auto writer = std::make_unique<OwnWriter>(*own.front(), "own/GpXY");
    say("made");
    hearOwnWriter(domains.front(), *writer);
    say("ready");
    waitForTheWordToEnd();
    publishers.clear();
    writer.reset();
    return endWith(own);
}

// Takes every descriptor left now and then, for a moment, until stopped.
class Thief {
public:
    Thief() : thread_([this] { run(); }) {}
    ~Thief() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        std::minstd_rand random(static_cast<unsigned>(::getpid()));
        std::vector<int> taken;
        while (!stop_) {
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
            for (const int fd : taken) ::close(fd);
            taken.clear();
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string madeOrRefused(const Uri& uri, std::vector<std::shared_ptr<void>>& kept) {
    try {
        kept.push_back(publishGpSv(uri));
        return "made";
    } catch (const quon::tavo::TavoException& e) {
        return std::string("refused: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("refused, not a TavoException: ") + e.what();
    }
}

int race(int free, int warmUp, const std::vector<int>& domains) {
    // Everything that the first entity of the middleware loads and starts.
    std::vector<std::shared_ptr<void>> kept{publishGpSv(uriOf(warmUp, "race/warm"))};
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        say("cannot set the limit of open files");
        return 1;
    }
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    for (int i = 0; i < free && !fillers.empty(); ++i) {
        ::close(fillers.back());
        fillers.pop_back();
    }
    std::vector<int> refused;
    {
        const Thief thief;
        for (const int domain : domains) {
            const std::string outcome = madeOrRefused(uriOf(domain, "race/GpSv"), kept);
            if (outcome != "made") refused.push_back(domain);
            say(outcome == "made" ? "made " + std::to_string(domain)
                                  : "refused " + std::to_string(domain) + outcome.substr(7));
        }
    }
    for (const int fd : fillers) ::close(fd);
    for (const int domain : refused) {
        const std::string outcome = madeOrRefused(uriOf(domain, "race/GpSv"), kept);
        say(outcome == "made" ? "made again " + std::to_string(domain)
                              : "refused again " + std::to_string(domain) + outcome.substr(7));
    }
    say("ready");
    waitForTheWordToEnd();
    return 0;
}

}  // namespace

// Participants of the program's own made and deleted by two threads, in the
// libraries' domains, while the libraries make and close their entities
// there: each deletion meets the libraries' discovery at a different point.
int churn(double seconds, const std::vector<int>& domains) {
    // As in during(): the profiles, the factory and the time zone first.
    fdds::DomainParticipantFactory::get_instance()->load_profiles();
    ::tzset();
    // Fast DDS gives each new participant the next id and ends the process
    // once a participant's port would pass 65535 (7400 + 250 * domain + 11 +
    // 2 * id): the threads stop short of that, with room for the ids that the
    // other thread and the libraries take meanwhile.
    const int highest = *std::max_element(domains.begin(), domains.end());
    const int32_t lastId = (65535 - 7400 - 250 * highest - 11) / 2 - 64;
    std::atomic<bool> stop{false};
    std::atomic<long> madeOwn{0};
    std::atomic<long> failures{0};
    const auto makeAndDelete = [&](unsigned seed) {
        std::minstd_rand random(seed);
        while (!stop) {
            for (const int domain : domains) {
                fdds::DomainParticipant* participant = ownParticipant(domain);
                if (participant == nullptr) {
                    ++failures;
                    continue;
                }
                ++madeOwn;
                if (idOf(*participant) >= lastId) stop = true;
                // Up to 3 ms: the libraries' participant discovers it within
                // that now and then, and each deletion meets the libraries'
                // discovery at another point (longer lives met it less).
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                if (fdds::DomainParticipantFactory::get_instance()->delete_participant(participant) !=
                    ReturnCode_t::RETCODE_OK) {
                    ++failures;
                }
            }
        }
    };
    std::thread first(makeAndDelete, static_cast<unsigned>(::getpid()));
    std::thread second(makeAndDelete, static_cast<unsigned>(::getpid()) + 1);
    long made = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!stop && std::chrono::steady_clock::now() < until) {
        for (const int domain : domains) {
            const Uri uri = uriOf(domain, "churn/GpSv");
            auto subscriber = factory().getSubscriber<keshif::GpSv>(uri, {}, kQuickRelease);
            auto publisher = publishGpSv(uri);
            ++made;
            publisher->close();
            subscriber->close();
        }
    }
    stop = true;
    first.join();
    second.join();
    if (failures > 0) say(std::to_string(failures) + " of the program's participants not made or not deleted");
    say("churned " + std::to_string(madeOwn) + " " + std::to_string(made));

    auto subscriber = factory().getSubscriber<keshif::GpXY>(uriOf(domains.front(), "churn/GpXY/async"));
    say("listening");
    const auto heardBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool heard = false;
    while (!heard && std::chrono::steady_clock::now() < heardBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        heard = !subscriber->read(0).empty();
    }
    say(heard ? "heard peer" : "heard nothing");
    return 0;
}

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if ((args.size() == 3 || (args.size() == 4 && args[3] == "disabling")) && args[0] == "before") {
        return before(std::stoi(args[1]), std::stoi(args[2]), args.size() == 3);
    }
    if (args.size() >= 2 && args[0] == "during") {
        std::vector<int> domains;
        for (std::size_t i = 1; i < args.size(); ++i) domains.push_back(std::stoi(args[i]));
        return during(domains);
    }
    if (args.size() >= 4 && args[0] == "race") {
        std::vector<int> domains;
        for (std::size_t i = 3; i < args.size(); ++i) domains.push_back(std::stoi(args[i]));
        return race(std::stoi(args[1]), std::stoi(args[2]), domains);
    }
    if (args.size() >= 3 && args[0] == "churn") {
        std::vector<int> domains;
        for (std::size_t i = 2; i < args.size(); ++i) domains.push_back(std::stoi(args[i]));
        return churn(std::stod(args[1]), domains);
    }
    std::cerr << "usage: dds_own_participants_program before|during|race|churn ..." << std::endl;
    return 2;
}
