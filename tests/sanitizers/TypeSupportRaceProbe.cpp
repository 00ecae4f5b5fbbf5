// A race of the project's own kind on a type support: one thread serializes
// a sample through it while another drops its last share, which deletes it,
// with nothing ordering the two (the flag below is relaxed, so the deletion
// still comes after the serialization in time). Fast DDS's deletion of its
// own copy, as a participant is deleted, is what tsan.supp leaves alone; this
// one must be reported (see CMakeLists.txt).
#include <tavo/dds/types/TableTopicDataType.hpp>

#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/common/SerializedPayload.h>

#include <atomic>
#include <thread>

#include "TestTypes.hpp"

int main() {
    eprosima::fastdds::dds::TypeSupport share(
        new quon::tavo::dds::types::TableTopicDataType(generated::dds_::keshif::kGpXYType));
    eprosima::fastdds::dds::TopicDataType* support = share.get();
    std::atomic<bool> serialized{false};
    std::thread writer([&] {
        generated::dds_::keshif::GpXY sample;
        eprosima::fastrtps::rtps::SerializedPayload_t payload(support->m_typeSize);
        support->serialize(&sample, &payload);
        serialized.store(true, std::memory_order_relaxed);
    });
    while (!serialized.load(std::memory_order_relaxed)) std::this_thread::yield();
    share.reset();
    writer.join();
    return 0;
}
