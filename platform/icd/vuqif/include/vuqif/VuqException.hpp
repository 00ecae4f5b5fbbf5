#pragma once
#include <memory>
#include <string>

#include <tavo/TavoException.hpp>

namespace vuqif {

// The interface exception of every command. Copies share one Attributes
// record, so a copy always reports the description of its original.
class VuqException : public quon::tavo::TavoException {
public:
    struct Attributes {
        std::string desc;
    };

    VuqException() : quon::tavo::TavoException(std::string()), attributes_(std::make_shared<Attributes>()) {}
    explicit VuqException(const std::string& desc)
        : quon::tavo::TavoException(std::string()), attributes_(std::make_shared<Attributes>(Attributes{desc})) {}
    VuqException(const VuqException&) = default;
    ~VuqException() override;

    const char* what() const noexcept override { return "::vuqif::VuqException"; }
    virtual std::string getDesc() const { return attributes_->desc; }

protected:
    std::shared_ptr<Attributes> attributes_;
};

}  // namespace vuqif
