// libtavo-fake.so: a middleware plug-in that does nothing but find the
// binding's entry point and pass it what it received.
#include <tavo/Plugin.hpp>
#include <tavo/Tavo.hpp>
#include <tavo/Util.hpp>

#include "FakeInterface.hpp"

namespace {

using quon::tavo::Properties;
using quon::tavo::Uri;

// The four entity roles share forward() and differ only in the role string and reply time they
// give it; data entities take their own path because their entry points have no parameters. The
// pointer an entry point returns is handed back unchanged, since only the caller knows its
// interface type.
class FakeTavo : public quon::tavo::Tavo {
public:
    FakeTavo() : Tavo({{"fake.timeout", "100"}, {"fake.mode", "default"}}) {}

    void* createPublisher(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                          const std::vector<std::shared_ptr<quon::tavo::ps::qos::QoS>>& qos,
                          const Properties& properties) override {
        // The vector's address goes on as void* because ps and rr QoS vectors are different types;
        // its size travels separately, as it can't be read through void*. -1 means no reply time.
        return forward("Publisher", libraryName, typeName, uri, &qos, qos.size(), -1, properties);
    }
    void* createSubscriber(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                           const std::vector<std::shared_ptr<quon::tavo::ps::qos::QoS>>& qos,
                           const Properties& properties) override {
        return forward("Subscriber", libraryName, typeName, uri, &qos, qos.size(), -1, properties);
    }
    void* createMrvSubscriber(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                              const std::vector<std::shared_ptr<quon::tavo::ps::qos::QoS>>& qos,
                              const Properties& properties) override {
        return forward("MrvSubscriber", libraryName, typeName, uri, &qos, qos.size(), -1, properties);
    }
    void* createClient(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                       const std::vector<std::shared_ptr<quon::tavo::rr::qos::QoS>>& qos,
                       const Properties& properties) override {
        // The one role that reads its QoS list, to record a reply time.
        return forward("Client", libraryName, typeName, uri, &qos, qos.size(),
                       quon::tavo::util::getReplyTimeQoS(qos), properties);
    }
    void* createDataEntity(const std::string& libraryName, const std::string& typeName) override {
        auto entry = reinterpret_cast<fakeif::DataEntityEntryPoint>(
            quon::tavo::findEntryPoint("fake", libraryName, "DataEntity", typeName));
        return entry();
    }
    std::string middleware() const override { return "fake"; }

private:
    void* forward(const std::string& role, const std::string& libraryName, const std::string& typeName,
                  const Uri& uri, const void* qos, std::size_t qosCount, int64_t replyTimeMillis,
                  const Properties& properties) {
        // The cast is unchecked: each entity entry point of the binding must take a const Call&
        // and return void*.
        auto entry = reinterpret_cast<fakeif::EntityEntryPoint>(
            quon::tavo::findEntryPoint("fake", libraryName, role, typeName));
        // Positional, so the order must follow Call's fields: swapping two of the strings would
        // still compile. Strings and properties are copied, uri and qos stay the caller's objects.
        fakeif::Call call{middleware(), role, libraryName, typeName, &uri, qos, qosCount, replyTimeMillis,
                          properties};
        // `call` ends with this function, so an entity that keeps it must copy it, as Recorded
        // does.
        return entry(call);
    }
};

}  // namespace

// C linkage keeps the symbol name unmangled for lookup by name. Each call makes a new instance,
// which the caller owns.
extern "C" quon::tavo::Tavo* tavo_create_fake() { return new FakeTavo; }
