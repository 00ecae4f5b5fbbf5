/*
 * Supplies what DDS publishers and subscribers have in common: checks of uri, participant and
 * state, type registration, the making of topics, publishers and subscribers, and the arithmetic
 * for latency and deadline. Topics go through one registry for the process, which counts shares
 * per participant and name and deletes a topic it made when the last share goes. A type has to be
 * registered with the participant before a topic can be made with it. Whether an entity is made
 * from a named profile or from default QoS is decided by usesProfiles. Topics and subscribers come
 * back in holders that clean up after themselves, publishers as plain pointers.
 */
#include <tavo/ps/internal/DdsBaseCore.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/PublisherQos.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/SubscriberQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>
#include <tavo/LogMacros.hpp>

#include <tavo/TavoException.hpp>
#include <tavo/dds/DdsUri.hpp>
#include <tavo/dds/QosProfiles.hpp>
#include <tavo/ps/internal/DdsListenerThreads.hpp>
#include <tavo/util/Signals.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace internal {
namespace ddsbase {

namespace fdds = eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

namespace {

// Being noreturn, it lets callers use a pointer right after the null check that leads here.
[[noreturn]] void refuse(const log4cplus::Logger& logger, const std::string& text) {
    TAVO_LOG_ERROR(logger, text);
    throw std::runtime_error(text);
}

int toMillis(const qos::DurationBasedQoS& entry, const char* kind) {
    const auto millis = entry.getDuration().count();
    // Checked before the cast, which would otherwise change the value silently. A deadline of 30
    // days is 2592000000 ms, above the limit of 2147483647, and is refused.
    if (millis > std::numeric_limits<int>::max() || millis < std::numeric_limits<int>::min()) {
        throw TavoException(std::string(kind) + " of " + std::to_string(millis) + " ms is beyond " +
                            std::to_string(std::numeric_limits<int>::max()) + " ms");
    }
    return static_cast<int>(millis);
}

constexpr std::int64_t NANOS_PER_SECOND = 1000000000;
constexpr std::int64_t NANOS_PER_MILLI = 1000000;

}  // namespace

// Returns latency first, then deadline, both in milliseconds. Zero stands for an entry that is
// absent, and isQosExceeded takes it as no limit. If a kind occurs twice, the later entry wins;
// null entries and other kinds are passed over.
std::pair<int, int> getDeadlineAndLatencyDuration(const QosList& qos) {
    int latency = 0;
    int deadline = 0;
    for (const auto& entry : qos) {
        if (!entry) continue;
        if (const auto* l = dynamic_cast<const qos::Latency*>(entry.get())) {
            latency = toMillis(*l, "Latency");
        } else if (const auto* d = dynamic_cast<const qos::Deadline*>(entry.get())) {
            deadline = toMillis(*d, "Deadline");
        }
    }
    return {latency, deadline};
}

eprosima::fastrtps::Time_t ddsTimeFromSeconds(double seconds) {
    // Rounds down, not towards zero, so that the nanoseconds count forward from the whole second
    // even before the epoch: -0.25 becomes -1 s and 750000000 ns.
    const double whole = std::floor(seconds);
    // The negated test also refuses NaN.
    if (!(whole >= -2147483648.0 && whole < 2147483648.0)) {
        throw TavoException("Source timestamp " + std::to_string(seconds) + " cannot be represented as DDS time");
    }
    eprosima::fastrtps::Time_t time;
    time.seconds = static_cast<std::int32_t>(whole);
    time.nanosec = static_cast<std::uint32_t>((seconds - whole) * 1000000000.0);
    return time;
}

eprosima::fastrtps::Duration_t ddsDurationFromMillis(int millis) {
    // Splits into whole seconds and a rest in nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
    return eprosima::fastrtps::Duration_t(millis / 1000, static_cast<std::uint32_t>(millis % 1000) * 1000000u);
}

std::int64_t systemClock() {
    // Wall clock time, so that it can be set against source timestamps; a step of the system time
    // shifts the age computed for a sample.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// True if the sample is older than either limit allows. A limit of zero or less switches its test
// off; with both off the clock is not even read.
bool isQosExceeded(const eprosima::fastrtps::rtps::Time_t& source, int latencyMs, int deadlineMs, Clock now) {
    const std::int64_t sourceSeconds = source.seconds();
    const std::int64_t sourceNanos = source.nanosec();
    if (latencyMs > 0) {
        // Both times are cut to whole milliseconds before they are subtracted. With a limit of 50
        // ms, a source time of 10.000 s and a present time of 10.0509 s, the age is 10050 - 10000
        // = 50 and the sample still passes.
        const std::int64_t sourceMillis = sourceSeconds * 1000 + sourceNanos / NANOS_PER_MILLI;
        const std::int64_t nowNanos = now();
        const std::int64_t nowMillis = (nowNanos / NANOS_PER_SECOND) * 1000 + (nowNanos % NANOS_PER_SECOND) / NANOS_PER_MILLI;
        if (nowMillis - sourceMillis > latencyMs) return true;
    }
    if (deadlineMs <= 0) return false;
    std::int64_t expirySeconds = sourceSeconds + deadlineMs / 1000;
    // The rest of the deadline may push the nanoseconds past a full second, which the next two
    // lines carry over. Source 10 s 700000000 ns with a deadline of 1500 ms gives 11 s 1200000000
    // ns, then 12 s 200000000 ns.
    std::int64_t expiryNanos = sourceNanos + static_cast<std::int64_t>(deadlineMs % 1000) * NANOS_PER_MILLI;
    expirySeconds += expiryNanos / NANOS_PER_SECOND;
    expiryNanos %= NANOS_PER_SECOND;
    const std::int64_t nowNanos = now();
    const std::int64_t nowSeconds = nowNanos / NANOS_PER_SECOND;
    const std::int64_t nowRest = nowNanos % NANOS_PER_SECOND;
    // The deadline counts as exceeded at the very instant it expires, whereas an age equal to the
    // latency limit is still accepted.
    return nowSeconds > expirySeconds || (nowSeconds == expirySeconds && nowRest >= expiryNanos);
}

// Throws for states 0 and 2 and lets any other value pass.
void checkState(int state, const Uri& uri, const log4cplus::Logger& logger, util::LogThrottle& refusals) {
    const char* prefix = nullptr;
    if (state == 2) {
        prefix = "Entity closed";
    } else if (state == 0) {
        prefix = "Entity is not INITIALIZED.";
    } else {
        return;
    }
    const std::string text = std::string(prefix) + " Uri: " + uri.string();
    std::string note;
    // The throttle holds back log lines only; the exception below is thrown on every call.
    if (refusals.admit(note)) TAVO_LOG_ERROR(logger, text << note);
    throw IllegalStateException(text);
}

// Returns the topic name, read only after the uri has been accepted as one of the PubSub profile.
std::string checkUri(const Uri& uri, const log4cplus::Logger& logger) {
    DdsUriHelper::checkUri(uri, true);
    if (!DdsUriHelper::isPubSubUri(uri)) {
        const std::string text = "Uri " + uri.string() + " is not DDS PubSub profile";
        TAVO_LOG_ERROR(logger, text);
        throw TavoException(text);
    }
    return DdsUriHelper::topic(uri, true);
}

// To be called before the functions below that dereference the participant without a test of their
// own, such as createPublisher and createSubscriber.
void checkParticipant(const Participant& participant, const Uri& uri, const log4cplus::Logger& logger) {
    if (participant) return;
    const std::string text = "No DDS participant for Uri: " + uri.string();
    TAVO_LOG_ERROR(logger, text);
    throw TavoException(text);
}

// Any code but OK is an error, including the one Fast DDS gives when a different type already
// holds this name at the participant.
void registerType(fdds::TypeSupport& type, const Participant& participant, const Uri& uri,
                  const log4cplus::Logger& logger) {
    // Every make and deletion of a Fast DDS entity runs with the process's
    // signals blocked: the threads it starts take the calling thread's mask,
    // and Fast DDS tries no system call again that a signal cuts short.
    const ReturnCode_t code =
        util::withAsynchronousSignalsBlocked([&] { return type.register_type(participant.get()); });
    if (code == ReturnCode_t::RETCODE_OK) return;
    const std::string text = "Failed to register a DDS type. Uri: " + uri.string() + "type name" +
                             type.get_type_name() + " code:" + std::to_string(code());
    TAVO_LOG_ERROR(logger, "errMsg:" << text);
    throw std::runtime_error(text);
}

// A property that is present but empty counts as unset, so entities are then made with default
// QoS.
bool usesProfiles(const Tavo::Properties& properties) {
    const auto it = properties.find(::quon::tavo::dds::QOS_PROFILE_LIBRARY_PROPERTY);
    return it != properties.end() && !it->second.empty();
}

namespace {

// The topics this layer made, by participant and name, with the number of
// shares held. One registry for every binding in the process, since the
// bindings share participants.
class TopicRegistry {
public:
    static TopicRegistry& instance() {
        // Never destroyed: shares may be dropped during static destruction.
        static auto* registry = new TopicRegistry();
        return *registry;
    }

    // Returns the topic and whether this call made it. The name is looked for in the registry
    // first, then at the participant, and only then is a topic created. The lock is held
    // throughout, so two callers cannot both miss the same name and create it twice.
    std::pair<std::shared_ptr<fdds::Topic>, bool> share(const Participant& participant, const std::string& topicName,
                                                        const std::string& typeName, const Tavo::Properties& properties,
                                                        const Uri& uri, const log4cplus::Logger& logger,
                                                        TopicRefusal refusal) {
        std::lock_guard<std::mutex> lock(mutex_);
        const Key key{participant.get(), topicName};
        auto known = topics_.find(key);
        fdds::Topic* topic = nullptr;
        bool created = false;
        if (known != topics_.end()) {
            topic = known->second.topic;
            // Throws before the count is raised, so a caller with the wrong type leaves the shares
            // as they were.
            checkType(*topic, typeName, uri, logger);
        } else if (fdds::TopicDescription* found = participant->lookup_topicdescription(topicName)) {
            // The participant also knows other topic descriptions by name, such as content
            // filtered topics; for those the cast yields null.
            topic = dynamic_cast<fdds::Topic*>(found);
            if (topic == nullptr) refuse(logger, "Topic " + topicName + " is not a plain topic Uri: " + uri.string());
            checkType(*topic, typeName, uri, logger);
            // Made outside this layer: its maker deletes it.
            return {std::shared_ptr<fdds::Topic>(topic, [](fdds::Topic*) {}), false};
        } else {
            topic = create(*participant, topicName, typeName, properties, uri, logger);
            created = true;
            // Starts with no shares; the increment below counts this caller just as it does for a
            // topic already known.
            known = topics_.emplace(key, Entry{topic, 0}).first;
        }
        // Counted before the holder exists, because the holder's release takes one share away
        // again.
        ++known->second.shares;
        try {
            // The holder keeps the participant alive. The topic is therefore deleted before its
            // participant can go, and the raw pointer in the key cannot come to mean another
            // participant while the entry stands.
            return {dds::holdEntity(topic,
                                    [participant, key, refusal = std::move(refusal)](fdds::Topic*) {
                                        instance().release(*participant, key, refusal);
                                    }),
                    created};
        } catch (...) {
            // Takes back the share counted above. Only a topic made by this very call can drop to
            // zero here, and it is deleted directly: release() would lock the mutex that this
            // thread already holds.
            if (--known->second.shares == 0) {
                topics_.erase(known);
                deleter_.load()(*participant, topic);
            }
            throw;
        }
    }

    // Zero also for a topic that exists at the participant but was made outside this layer, since
    // such topics get no entry.
    std::size_t shares(const fdds::DomainParticipant* participant, const std::string& topicName) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = topics_.find(Key{participant, topicName});
        return it == topics_.end() ? 0 : it->second.shares;
    }

    // Returns the previous deleter so that the caller can put it back. The deleter is read at the
    // time of each deletion, so a new one applies to topics made earlier too.
    TopicDeleter exchangeDeleter(TopicDeleter deleter) { return deleter_.exchange(deleter); }

private:
    using Key = std::pair<const fdds::DomainParticipant*, std::string>;
    // Does not own the topic: what keeps it is the count, which equals the number of holders given
    // out and not yet released.
    struct Entry {
        fdds::Topic* topic;
        std::size_t shares;
    };

    // A sample of one type handed to another type's encoder would corrupt
    // memory: a name carries one type.
    static void checkType(const fdds::Topic& topic, const std::string& typeName, const Uri& uri,
                          const log4cplus::Logger& logger) {
        // Compares the names under which the types are known, not their layout.
        if (topic.get_type_name() == typeName) return;
        refuse(logger, "Topic " + topic.get_name() + " carries type " + topic.get_type_name() + ", not " + typeName +
                           " Uri: " + uri.string());
    }

    static fdds::Topic* create(fdds::DomainParticipant& participant, const std::string& topicName,
                               const std::string& typeName, const Tavo::Properties& properties, const Uri& uri,
                               const log4cplus::Logger& logger) {
        if (usesProfiles(properties)) {
            const std::string profile = getProfileNameByProfileType(TOPIC, properties);
            // Fast DDS reports a failed creation by a null pointer, for instance when the profile
            // is not known, so the result is tested right after.
            fdds::Topic* topic = util::withAsynchronousSignalsBlocked([&] {
                return participant.create_topic_with_profile(topicName, typeName, profile, nullptr,
                                                             fdds::StatusMask(STATUS_MASK));
            });
            if (topic == nullptr) refuse(logger, "Failed to create topic with profile:" + profile + " Uri: " + uri.string());
            return topic;
        }
        fdds::Topic* topic = util::withAsynchronousSignalsBlocked([&] {
            return participant.create_topic(topicName, typeName, fdds::TopicQos(), nullptr,
                                            fdds::StatusMask(STATUS_MASK));
        });
        if (topic == nullptr) refuse(logger, "Failed to create topic with Uri: " + uri.string());
        return topic;
    }

    // The last share deletes the topic, under the lock, so that no entity
    // can find it between the count reaching zero and its deletion; its
    // holder reports a refusal in its own words.
    void release(fdds::DomainParticipant& participant, const Key& key, const TopicRefusal& refusal) noexcept {
        // Runs when a holder lets go of its topic, so no holder may be dropped by a thread that
        // has this mutex. Being noexcept, it can report a failed deletion only through the log.
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = topics_.find(key);
        // The count goes down as part of the test. With two holders the first release leaves 1 and
        // returns here; the second reaches 0 and goes on to delete.
        if (it == topics_.end() || --it->second.shares > 0) return;
        fdds::Topic* topic = it->second.topic;
        // The entry goes whatever the deletion returns. If the topic then stays with the
        // participant, a later share() finds it there by lookup and treats it like one made
        // outside: not counted, and not deleted by its holder.
        topics_.erase(it);
        const ReturnCode_t code = deleter_.load()(participant, topic);
        // Precondition not met: a writer or reader of other code still uses
        // it, and the topic stays with the participant.
        if (code != ReturnCode_t::RETCODE_OK && code != ReturnCode_t::RETCODE_PRECONDITION_NOT_MET) {
            TAVO_LOG_ERROR(refusal.logger, refusal.text << " code:" << code());
        }
    }

    std::mutex mutex_;
    std::map<Key, Entry> topics_;
    std::atomic<TopicDeleter> deleter_{&deleteTopic};
};

}  // namespace

// The refusal travels with the holder and supplies the logger and text used if deleting the topic
// fails later on.
std::pair<std::shared_ptr<fdds::Topic>, bool> createTopic(const Participant& participant, const std::string& topicName,
                                                          const std::string& typeName,
                                                          const Tavo::Properties& properties, const Uri& uri,
                                                          const log4cplus::Logger& logger, TopicRefusal refusal) {
    return TopicRegistry::instance().share(participant, topicName, typeName, properties, uri, logger,
                                           std::move(refusal));
}

// The deleter the registry starts with. It hands back the code as it is; which codes count as
// errors is decided in release().
ReturnCode_t deleteTopic(fdds::DomainParticipant& participant, fdds::Topic* topic) {
    return util::withAsynchronousSignalsBlocked([&] { return participant.delete_topic(topic); });
}

// Works on the one registry, so the change holds for every user of topics in the process.
TopicDeleter exchangeTopicDeleter(TopicDeleter deleter) { return TopicRegistry::instance().exchangeDeleter(deleter); }

std::size_t topicShares(const fdds::DomainParticipant* participant, const std::string& topicName) {
    return TopicRegistry::instance().shares(participant, topicName);
}

// A null profile means default QoS. Failure comes back as a null pointer, which createPublisher
// turns into an exception.
fdds::Publisher* makePublisher(fdds::DomainParticipant& participant, const std::string* profile) {
    const fdds::StatusMask mask(STATUS_MASK);
    return util::withAsynchronousSignalsBlocked([&] {
        if (profile != nullptr) return participant.create_publisher_with_profile(*profile, nullptr, mask);
        return participant.create_publisher(fdds::PublisherQos(), nullptr, mask);
    });
}

// The counterpart of makePublisher, with the same meaning of a null profile and a null result.
fdds::Subscriber* makeSubscriber(fdds::DomainParticipant& participant, const std::string* profile) {
    const fdds::StatusMask mask(STATUS_MASK);
    return util::withAsynchronousSignalsBlocked([&] {
        if (profile != nullptr) return participant.create_subscriber_with_profile(*profile, nullptr, mask);
        return participant.create_subscriber(fdds::SubscriberQos(), nullptr, mask);
    });
}

// The result is a plain pointer that does not keep the participant alive: the caller has to delete
// the publisher through the participant, and before letting go of it.
fdds::Publisher* createPublisher(const Participant& participant, const Tavo::Properties& properties, const Uri& uri,
                                 const log4cplus::Logger& logger, PublisherMaker make) {
    if (usesProfiles(properties)) {
        const std::string profile = getProfileNameByProfileType(PUBLISHER, properties);
        // The profile is handed over by address and lives only in this block, so the maker must
        // not keep the pointer.
        fdds::Publisher* publisher = make(*participant, &profile);
        if (publisher == nullptr) refuse(logger, "Failed to create publisher with profile:" + profile + " Uri: " + uri.string());
        return publisher;
    }
    fdds::Publisher* publisher = make(*participant, nullptr);
    if (publisher == nullptr) refuse(logger, "Failed to create publisher for Uri: " + uri.string());
    return publisher;
}

// Unlike createPublisher, returns a holder that deletes the subscriber when the last copy goes.
std::shared_ptr<fdds::Subscriber> createSubscriber(const Participant& participant, const Tavo::Properties& properties,
                                                   const Uri& uri, const log4cplus::Logger& logger,
                                                   SubscriberMaker make) {
    fdds::Subscriber* subscriber = nullptr;
    if (usesProfiles(properties)) {
        const std::string profile = getProfileNameByProfileType(SUBSCRIBER, properties);
        subscriber = make(*participant, &profile);
        if (subscriber == nullptr) {
            refuse(logger, "Failed to create subscriber with profile:" + profile + " Uri: " + uri.string());
        }
    } else {
        subscriber = make(*participant, nullptr);
        if (subscriber == nullptr) refuse(logger, "Failed to create subscriber  Uri: " + uri.string());
    }
    // The deletion holds the participant, which must outlive the subscriber.
    return dds::holdEntity(subscriber, [participant, logger](fdds::Subscriber* s) {
        // Fast DDS refuses to delete a subscriber that still has readers, so these must be gone
        // before the holder is. As this runs in a deleter, a refusal is logged and not thrown.
        const ReturnCode_t code =
            util::withAsynchronousSignalsBlocked([&] { return participant->delete_subscriber(s); });
        if (code != ReturnCode_t::RETCODE_OK) TAVO_LOG_ERROR(logger, "Failed to delete subscriber code:" << code());
    });
}

}  // namespace ddsbase
}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
