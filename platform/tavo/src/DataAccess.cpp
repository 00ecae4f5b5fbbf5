/*
 * Answers reads and writes without touching an entity's contents: both only note its address, and
 * one write counter shared by all entities gives a read its validity and sequence. Entities come
 * from the middleware instance, which must not be null.
 */
#include <tavo/rr/da/DataAccess.hpp>

#include <chrono>
#include <utility>

#include <tavo/Tavo.hpp>
#include <tavo/TavoException.hpp>

namespace quon::tavo::rr::da {

LocalDataAccess::LocalDataAccess(std::shared_ptr<Tavo> tavo) : tavo_(std::move(tavo)) {
    if (!tavo_) {
        throw TavoException("LocalDataAccess needs a middleware instance");
    }
}

LocalDataAccess::~LocalDataAccess() = default;

void* LocalDataAccess::createDataEntity(const std::string& libraryName, const std::string& typeName) {
    return tavo_->createDataEntity(libraryName, typeName);
}

void LocalDataAccess::read(ps::DataEntityBase& entity, SampleInfo& info) {
    lastEntity_ = &entity;
    // Whichever entity was written: at a count of 0 the sample is invalid, at 2 it is valid with
    // sequence 2.
    info.valid = writes_.load() > 0;
    info.sequence = writes_.load();
    info.sourceTimestamp =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void LocalDataAccess::write(const ps::DataEntityBase& entity) {
    lastEntity_ = &entity;
    ++writes_;
}

future<void> LocalDataAccess::asyncConnect() { return boost::make_ready_future(); }

ListenerRegistration LocalDataAccess::registerConnectionListener(std::function<void(bool)> listener) {
    // Told once, on the caller's thread, before the registration is returned; calling an empty
    // function would throw.
    if (listener) {
        listener(true);
    }
    return ListenerRegistration();
}

}  // namespace quon::tavo::rr::da
