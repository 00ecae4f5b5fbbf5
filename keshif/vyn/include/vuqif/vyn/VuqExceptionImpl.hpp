#pragma once
#include <memory>
#include <string>

#include <vuqif/VuqException.hpp>

#include <kesh/proto/Vuqif.pb.h>

namespace vuqif {
namespace vyn {

// The interface exception as it travels in a reply: the description lives in
// the wire message, which every copy shares.
class VuqExceptionImpl : public vuqif::VuqException {
public:
    VuqExceptionImpl();
    // From a reply's exception field; the message is copied whole.
    explicit VuqExceptionImpl(const generated::vyn::vuqif::VuqException& message);
    // From an exception a service raised, of any implementation.
    explicit VuqExceptionImpl(const vuqif::VuqException& e);
    VuqExceptionImpl(const VuqExceptionImpl& other);
    ~VuqExceptionImpl() override;

    std::string getDesc() const override;

    const std::shared_ptr<generated::vyn::vuqif::VuqException>& getWireMessage() const { return wireMessage; }

private:
    std::shared_ptr<generated::vyn::vuqif::VuqException> wireMessage;
};

}  // namespace vyn
}  // namespace vuqif
