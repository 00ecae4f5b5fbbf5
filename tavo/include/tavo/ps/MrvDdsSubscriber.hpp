#pragma once
// The most-recent-value subscriber of the DDS binding: a reader that keeps
// only the newest sample of each instance, read (not taken) on request.
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/core/condition/GuardCondition.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <log4cplus/logger.h>
#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/Tavo.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Uri.hpp>
#include <tavo/dds/DdsTavo.hpp>
#include <tavo/ps/DdsSubscription.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/ps/internal/DdsBasePubSub.hpp>
#include <tavo/ps/internal/DdsReaderCore.hpp>
#include <tavo/util/ForkedChild.hpp>
#include <tavo/util/Signals.hpp>

namespace quon {
namespace tavo {
namespace ps {

namespace dds {

// Keep-last 1: the reader's cache is the store of the newest value.
inline eprosima::fastdds::dds::DataReaderQos mrvReaderQos() {
    eprosima::fastdds::dds::DataReaderQos qos;
    qos.history().kind = eprosima::fastdds::dds::KEEP_LAST_HISTORY_QOS;
    qos.history().depth = 1;
    qos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
    return qos;
}

}  // namespace dds

template <typename T, typename ST>
class MrvDdsSubscriber : public MrvSubscriber<T>, private internal::DdsBasePubSub<T, ST> {
    using Base = internal::DdsBasePubSub<T, ST>;
    using ReturnCode = internal::ddsreader::ReturnCode;

public:
    using DdsType = typename ST::DdsType;
    using FastDDSDataSeq = eprosima::fastdds::dds::LoanableSequence<DdsType, std::true_type>;

    // The body of every most-recent-value entry point; the caller owns the
    // result.
    static MrvSubscriber<T>* create(const std::shared_ptr<DdsTavo>& tavo, const Uri& uri,
                                    const std::vector<std::shared_ptr<qos::QoS>>& qos,
                                    const Tavo::Properties& properties) {
        dds::refuseInsideListener("most-recent-value subscriber", uri);
        return new MrvDdsSubscriber(uri, qos, properties, tavo->getDomainParticipant(uri, properties));
    }

    MrvDdsSubscriber(const Uri& uri, const typename Base::QosList& qos, const Tavo::Properties& properties,
                     const typename Base::Participant& participant)
        : Base(uri, qos, properties, participant),
          logger(logging::getLogger("korr.tavo.dds.subscriber")),
          refused(this->uri, logger) {
        topic = this->createTopic({logger, std::string(internal::ddsreader::text::MRV_TOPIC_NOT_DELETED) + " Uri:" +
                                               this->uri.string()})
                    .first;
        subscriber = this->createSubscriber();
        eprosima::fastdds::dds::DataReader* made = nullptr;
        {
            std::lock_guard<std::mutex> lock(internal::ddsreader::readerLifecycleMutex());
            // Fast DDS's makes and deletions run with the signals blocked
            // (see DdsBaseCore.cpp).
            const util::AsynchronousSignalsBlocked blocked;
            made = subscriber->create_datareader(topic.get(), dds::mrvReaderQos(), nullptr,
                                                 eprosima::fastdds::dds::StatusMask::all());
        }
        if (made == nullptr) {
            const std::string text = "Failed to create data reader for Mrv dds subscriber. Uri:" + this->uri.string();
            TAVO_LOG_ERROR(logger, text);
            throw std::runtime_error(text);
        }
        const std::string uriText = this->uri.string();
        reader = internal::ddsreader::holdReader(
            made, subscriber, logger,
            [owner = subscriber, topicShare = topic, log = logger, uriText](eprosima::fastdds::dds::DataReader* r) {
                const ReturnCode code =
                    util::withAsynchronousSignalsBlocked([&] { return owner->delete_datareader(r); });
                if (code != ReturnCode::RETCODE_OK) {
                    TAVO_LOG_ERROR(log, "Failed to delete datareader for Mrv dds subscriber. Uri:"
                                             << uriText << " code:" << code());
                }
            });
        this->state = Base::INITIALIZED;
    }

    // A child forked after the subscriber was made leaves it to the parent,
    // also when it closes it.
    ~MrvDdsSubscriber() override {
        if (util::keepInForkedChild(process, reader, subscriber, topic, this->participant)) return;
        if (this->state.load() != Base::CLOSED) release();
    }

    // Ends a readMostRecent that waits; one that runs keeps the reader until
    // it returns.
    void close() override {
        if (util::leftToParent(process)) return;
        if (this->state.load() == Base::CLOSED) {
            TAVO_LOG_DEBUG(logger, "MrvSubscriber already closed");
            return;
        }
        release();
    }

    // The newest value of each live instance with data: at once when the
    // reader holds one, else as soon as one arrives within the time-out;
    // inside a DDS listener or write of this thread, at once whatever the
    // time-out (see DdsSubscriber::readDataEvents).
    std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override {
        this->checkState();
        if (timeout.count() < 0) {
            throw TavoException("Negative timeout given to Mrv subscriber readMostRecent. Uri:" + this->uri.string());
        }
        std::shared_ptr<eprosima::fastdds::dds::DataReader> held;
        {
            std::lock_guard<std::mutex> lock(readerMutex);
            held = reader;
        }
        if (!held) this->checkState();
        std::vector<std::shared_ptr<T>> values = readOnce(*held);
        if (!values.empty() || timeout.count() == 0 || dds::insideListenerOrWrite()) return values;
        internal::ddsreader::ReaderWait wait(held, closeGuard, this->uri, logger);
        const auto deadline = internal::ddsreader::deadlineAfter(timeout);
        while (values.empty() && wait.wait(deadline) == internal::ddsreader::ReaderWait::Outcome::DATA) {
            values = readOnce(*held);
            // A sample without data (a disposal), or one whose payload could
            // not be decoded, wakes the wait as well.
            if (values.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return values;
    }

    // Samples whose payload the type support refused: never returned,
    // counted here.
    std::uint64_t refusedSamples() const { return refused.count(); }

    // For tests.
    eprosima::fastdds::dds::DataReader& dataReader() { return *reader; }

private:
    void release() {
        this->state = Base::CLOSED;
        closeGuard.set_trigger_value(true);
        std::shared_ptr<eprosima::fastdds::dds::DataReader> released;
        {
            std::lock_guard<std::mutex> lock(readerMutex);
            released = std::move(reader);
        }
        released.reset();
        topic.reset();
    }

    std::vector<std::shared_ptr<T>> readOnce(eprosima::fastdds::dds::DataReader& from) {
        namespace fdds = eprosima::fastdds::dds;
        std::vector<std::shared_ptr<T>> values;
        FastDDSDataSeq data;
        fdds::SampleInfoSeq infos;
        const ReturnCode code = from.read(data, infos, fdds::LENGTH_UNLIMITED, fdds::ANY_SAMPLE_STATE,
                                          fdds::ANY_VIEW_STATE, fdds::ALIVE_INSTANCE_STATE);
        if (code == ReturnCode::RETCODE_NO_DATA) return values;
        if (code != ReturnCode::RETCODE_OK) {
            internal::ddsreader::fail(
                logger, internal::ddsreader::withUriAndCode("Read failed for Mrv dds subscriber.", this->uri, code));
        }
        dds::LoanReturn<FastDDSDataSeq> loan(from, data, infos, logger,
                                             "Reader failed to return loaned data back to the middle-layer for Mrv dds "
                                             "subscriber");
        for (fdds::LoanableCollection::size_type i = 0; i < data.length(); ++i) {
            // A refused payload is no value: neither it nor what its memory
            // held before reaches the application.
            if (infos[i].valid_data && !refused.passOver(data[i], infos[i])) {
                values.push_back(dds::createDataEntityFrom<T, ST>(data[i]));
            }
        }
        return values;
    }

    log4cplus::Logger logger;
    internal::ddsreader::RefusedSamples refused;
    std::shared_ptr<eprosima::fastdds::dds::Topic> topic;
    std::shared_ptr<eprosima::fastdds::dds::Subscriber> subscriber;
    std::shared_ptr<eprosima::fastdds::dds::DataReader> reader;
    std::mutex readerMutex;
    eprosima::fastdds::dds::GuardCondition closeGuard;
    const util::OwningProcess process;
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
