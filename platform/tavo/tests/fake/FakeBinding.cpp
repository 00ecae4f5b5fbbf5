// libtavo-fake-fakeif.so: the generated binding of "fakeif" on "fake", as
// far as the tests need it. Each result is converted to void* from the
// interface pointer that the factory will cast it back to.
#include "FakeInterface.hpp"

namespace {

template <class Interface>
class Recorded : public Interface {
public:
    explicit Recorded(const fakeif::Call& call) : call_(call) {}
    const fakeif::Call& call() const override { return call_; }

private:
    const fakeif::Call call_;
};

class FakeThing : public fakeif::Thing {
public:
    std::string madeBy() const override { return "libtavo-fake-fakeif"; }
};

template <class Interface>
void* make(const fakeif::Call& call) {
    Interface* entity = new Recorded<Interface>(call);
    return entity;
}

}  // namespace

extern "C" {

void* generated_fake_Publisher_fakeif_Thing(const fakeif::Call& call) {
    return make<quon::tavo::ps::Publisher<fakeif::Thing>>(call);
}
void* generated_fake_Subscriber_fakeif_Thing(const fakeif::Call& call) {
    return make<quon::tavo::ps::Subscriber<fakeif::Thing>>(call);
}
void* generated_fake_MrvSubscriber_fakeif_Thing(const fakeif::Call& call) {
    return make<quon::tavo::ps::MrvSubscriber<fakeif::Thing>>(call);
}
void* generated_fake_Client_fakeif_ThingService(const fakeif::Call& call) {
    return make<fakeif::ThingService>(call);
}
void* generated_fake_DataEntity_fakeif_Thing() {
    fakeif::Thing* thing = new FakeThing;
    return thing;
}

}  // extern "C"
