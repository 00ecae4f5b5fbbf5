// Both DDS binding libraries loaded the way the DDS plug-in loads them
// (dlopen, RTLD_NOW | RTLD_LOCAL), into a process that links neither: all
// their symbols resolve, and the types of both end up in the one process-wide
// type-object registry.
#include <fastrtps/types/TypeObjectFactory.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

namespace {

struct Library {
    const char* path;
    const char* registerAll;  // the registration of every type of the interface
};

}  // namespace

TEST(DdsBindingLibraries, KeshifAndKeshxolifLoadIntoOneProcess) {
    const Library libraries[] = {
        {KESH_DDS_KESHIF_LIBRARY, "_ZN9generated4dds_6keshif19registerKeshifTypesEv"},
        {KESH_DDS_KESHXOLIF_LIBRARY, "_ZN9generated4dds_9keshxolif22registerKeshxolifTypesEv"},
    };
    std::vector<void*> handles;
    for (const Library& library : libraries) {
        void* handle = dlopen(library.path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        handles.push_back(handle);
    }
    for (std::size_t i = 0; i < handles.size(); ++i) {
        auto registerAll = reinterpret_cast<void (*)()>(dlsym(handles[i], libraries[i].registerAll));
        ASSERT_NE(registerAll, nullptr) << libraries[i].registerAll;
        registerAll();
    }
    auto& registry = *eprosima::fastrtps::types::TypeObjectFactory::get_instance();
    for (const char* name : {"generated::dds_::keshif::GpTarget", "generated::dds_::keshif::GpSv",
                             "generated::dds_::keshxolif::GpMeasurements",
                             "generated::dds_::keshxolif::HmpsMeasurements",
                             "generated::dds_::keshxolif::ObpMeasurements"}) {
        EXPECT_NE(registry.get_type_object(name, true), nullptr) << name;
    }
    for (void* handle : handles) EXPECT_EQ(dlclose(handle), 0);
}
