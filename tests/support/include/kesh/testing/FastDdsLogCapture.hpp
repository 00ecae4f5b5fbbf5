#pragma once
// For tests that check what is logged through Fast DDS's own log (the
// type-object registrations log there): while a FastDdsLogCapture lives, it
// is the only consumer of that log and records every entry with its context.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

    // What this thread has logged so far, with whatever other threads' entries
    // came before.
    std::vector<FastDdsLogEntry> entries() {
        catchUp();
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->entries;
    }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const FastDdsLogEntry& e : entries()) out.push_back(e.message);
        return out;
    }
    void clear() {
        catchUp();
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->entries.clear();
    }

private:
    static constexpr const char* kMarkerCategory = "kesh.testing.log_capture";

    // Fast DDS 2.9's Flush can return while its thread still consumes what it
    // has taken from the queue, so an entry just logged may be missing. The
    // queue keeps one thread's entries in order: once a marker queued here has
    // been consumed, so has everything this thread logged before it.
    void catchUp() {
        using eprosima::fastdds::dds::Log;
        // Numbered across captures, so that a marker left by an earlier one
        // is never taken for ours.
        static std::atomic<std::uint64_t> lastMarker{0};
        const std::uint64_t marker = ++lastMarker;
        Log::QueueLog(std::to_string(marker), Log::Context{__FILE__, __LINE__, __func__, kMarkerCategory},
                      Log::Kind::Error);
        std::unique_lock<std::mutex> lock(state_->mutex);
        // Bounded: a log thread that never comes back shows as missing entries.
        state_->consumed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return state_->markersSeen >= marker; });
    }

    // Shared with the consumer, which Fast DDS owns and may outlive us until
    // ClearConsumers has run.
    struct State {
        std::mutex mutex;
        std::condition_variable consumed;
        std::vector<FastDdsLogEntry> entries;
        std::uint64_t markersSeen = 0;
    };

    class Recorder : public eprosima::fastdds::dds::LogConsumer {
    public:
        explicit Recorder(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void Consume(const eprosima::fastdds::dds::Log::Entry& entry) override {
            auto text = [](const char* s) { return s != nullptr ? std::string(s) : std::string(); };
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (text(entry.context.category) == kMarkerCategory) {
                state_->markersSeen = std::max<std::uint64_t>(state_->markersSeen, std::stoull(entry.message));
                state_->consumed.notify_all();
                return;
            }
            state_->entries.push_back({entry.message, text(entry.context.category), text(entry.context.function),
                                       text(entry.context.filename), entry.kind});
        }

    private:
        std::shared_ptr<State> state_;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kesh::testing
