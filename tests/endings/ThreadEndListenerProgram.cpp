// A DDS publisher and a subscriber of its topic with a listener, in one
// process: each write calls the listener on the writing thread. Warm-up
// samples first, then the last samples, written after that thread's
// thread-local objects are destroyed, as the shape says:
//   <shape> <dds.ps URI>
// "static": by a function-local static's destructor, once main() has
// returned; "thread": by the destructor of a thread-local holder, made
// before the thread's first write, as that thread ends.
// Then the publisher is closed and destroyed, the subscriber too, and the
// program says "heard <n>" (the samples its listener got) and "freed memory
// untouched", or "freed memory written: <n> blocks" and ends with status 1.
// Every block this program frees through operator delete is kept, filled
// with a pattern, and checked at the end: memory written after its release
// is seen whatever the allocator would have done with it.
#include <keshif/KeshifTraits.hpp>
#include <keshif/KeshifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "ProgramLines.hpp"

namespace ps = quon::tavo::ps;
using kesh::endings::say;
using quon::tavo::Uri;

namespace {

// What operator delete let go of, kept until the end.
namespace freed {

constexpr unsigned char PATTERN = 0xa5;
// Far more than the program frees; past it the oldest block is checked and
// given back.
constexpr std::size_t KEPT = std::size_t{1} << 20;

struct Block {
    unsigned char* data;
    std::size_t size;
};

// Plain data, there at any time of the program's life; std::mutex has a
// constant initialiser and nothing to destroy.
std::mutex mutex;
Block blocks[KEPT];
std::size_t count = 0;
std::size_t written = 0;

bool untouched(const Block& block) {
    for (std::size_t i = 0; i < block.size; ++i) {
        if (block.data[i] != PATTERN) return false;
    }
    return true;
}

void keep(void* data) {
    if (data == nullptr) return;
    const Block block{static_cast<unsigned char*>(data), malloc_usable_size(data)};
    std::memset(block.data, PATTERN, block.size);
    std::lock_guard<std::mutex> lock(mutex);
    Block& slot = blocks[count % KEPT];
    if (count >= KEPT) {
        if (!untouched(slot)) ++written;
        std::free(slot.data);
    }
    slot = block;
    ++count;
}

std::size_t writtenBlocks() {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t found = written;
    for (std::size_t i = 0; i < std::min(count, KEPT); ++i) {
        if (!untouched(blocks[i])) ++found;
    }
    return found;
}

}  // namespace freed

}  // namespace

void* operator new(std::size_t size) {
    if (void* data = std::malloc(size == 0 ? 1 : size)) return data;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* data) noexcept { freed::keep(data); }
void operator delete[](void* data) noexcept { freed::keep(data); }
void operator delete(void* data, std::size_t) noexcept { freed::keep(data); }
void operator delete[](void* data, std::size_t) noexcept { freed::keep(data); }

namespace {

constexpr int WARM = 10;
constexpr int LAST = 20;

std::string uri;

quon::tavo::KorrFactory& factory() { return quon::tavo::KorrFactory::getInstance(); }

class Station {
public:
    Station() {
        publisher_ = factory().getPublisher<keshif::XY>(Uri(uri));
        subscriber_ = factory().getSubscriber<keshif::XY>(Uri(uri));
        subscription_ = subscriber_->subscribeAsync(
            ps::DataEventFilter<keshif::XY>(),
            [this](ps::Subscriber<keshif::XY>&, const ps::DataEvent<keshif::XY>&) { ++heard_; });
    }

    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    ~Station() {
        publish(LAST);
        publisher_->close();
        publisher_.reset();
        subscription_.reset();
        subscriber_->close();
        subscriber_.reset();
        say("heard " + std::to_string(heard_.load()));
        const std::size_t written = freed::writtenBlocks();
        if (written != 0) {
            say("freed memory written: " + std::to_string(written) + " blocks");
            std::_Exit(1);
        }
        say("freed memory untouched");
    }

    void publish(int samples) {
        auto sample = publisher_->createDataEntity();
        for (int i = 0; i < samples; ++i) {
            sample->setX(i);
            publisher_->publish(*sample, std::chrono::seconds(5));
        }
    }

private:
    std::unique_ptr<ps::Publisher<keshif::XY>> publisher_;
    std::unique_ptr<ps::Subscriber<keshif::XY>> subscriber_;
    std::unique_ptr<ps::Subscription> subscription_;
    std::atomic<int> heard_{0};
};

Station& functionLocal() {
    static Station station;
    return station;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s static|thread <dds.ps URI>\n", argv[0]);
        return 2;
    }
    const std::string shape = argv[1];
    uri = argv[2];
    if (shape == "static") {
        functionLocal().publish(WARM);
        return 0;
    }
    if (shape == "thread") {
        std::thread([] {
            // Made before this thread's first write, so destroyed after what
            // that write left in thread-local storage.
            thread_local Station station;
            station.publish(WARM);
        }).join();
        return 0;
    }
    std::fprintf(stderr, "unknown shape %s\n", shape.c_str());
    return 2;
}
