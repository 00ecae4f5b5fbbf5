#pragma once
// For tests that check what is logged through Fast DDS's own log (the
// type-object registrations log there): while a FastDdsLogCapture lives, it
// is the only consumer of that log and records every entry with its context.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fastdds/dds/log/Log.hpp>

namespace kesh::testing {

struct FastDdsLogEntry {
    std::string message;
    std::string category;
    std::string function;
    std::string file;
    eprosima::fastdds::dds::Log::Kind kind;
};

class FastDdsLogCapture {
public:
    FastDdsLogCapture() {
        using eprosima::fastdds::dds::Log;
        Log::ClearConsumers();
        Log::ReportFilenames(true);
        Log::ReportFunctions(true);
        Log::RegisterConsumer(std::make_unique<Recorder>(state_));
    }
    ~FastDdsLogCapture() {
        eprosima::fastdds::dds::Log::Flush();
        eprosima::fastdds::dds::Log::ClearConsumers();
    }
    FastDdsLogCapture(const FastDdsLogCapture&) = delete;
    FastDdsLogCapture& operator=(const FastDdsLogCapture&) = delete;

    // What was logged so far; the log's own thread is flushed first.
    std::vector<FastDdsLogEntry> entries() {
        eprosima::fastdds::dds::Log::Flush();
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->entries;
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const FastDdsLogEntry& e : entries()) out.push_back(e.message);
        return out;
    }
    void clear() {
        eprosima::fastdds::dds::Log::Flush();
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->entries.clear();
    }

private:
    // Shared with the consumer, which Fast DDS owns and may outlive us until
    // ClearConsumers has run.
    struct State {
        std::mutex mutex;
        std::vector<FastDdsLogEntry> entries;
    };

    class Recorder : public eprosima::fastdds::dds::LogConsumer {
    public:
        explicit Recorder(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void Consume(const eprosima::fastdds::dds::Log::Entry& entry) override {
            auto text = [](const char* s) { return s != nullptr ? std::string(s) : std::string(); };
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->entries.push_back({entry.message, text(entry.context.category), text(entry.context.function),
                                       text(entry.context.filename), entry.kind});
        }

    private:
        std::shared_ptr<State> state_;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kesh::testing
