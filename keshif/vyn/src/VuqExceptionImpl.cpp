#include <vuqif/vyn/VuqExceptionImpl.hpp>

namespace vuqif {
namespace vyn {

VuqExceptionImpl::VuqExceptionImpl() : wireMessage(std::make_shared<generated::vyn::vuqif::VuqException>()) {}

VuqExceptionImpl::VuqExceptionImpl(const generated::vyn::vuqif::VuqException& message) : VuqExceptionImpl() {
    *wireMessage = message;
}

VuqExceptionImpl::VuqExceptionImpl(const vuqif::VuqException& e) : VuqExceptionImpl() {
    wireMessage->set_desc(e.getDesc());
}

// The copy that throw_exception raises shares the message with its source.
VuqExceptionImpl::VuqExceptionImpl(const VuqExceptionImpl& other) : vuqif::VuqException(), wireMessage(other.wireMessage) {}

VuqExceptionImpl::~VuqExceptionImpl() = default;

std::string VuqExceptionImpl::getDesc() const { return wireMessage->desc(); }

}  // namespace vyn
}  // namespace vuqif
