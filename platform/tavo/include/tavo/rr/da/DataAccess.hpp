#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <tavo/ps/DataEntity.hpp>
#include <tavo/rr/RrEntity.hpp>

namespace quon::tavo::rr::da {

// What a data-access client knows of the value it read.
struct SampleInfo {
    bool valid = false;
    // Seconds since the Unix epoch.
    double sourceTimestamp = 0.0;
    std::uint64_t sequence = 0;
};

// Reads and writes single values of a remote instance.
class DataAccess : public virtual RrEntity {
public:
    ~DataAccess() override = default;
    // A new, empty entity of the client's binding, owned by the caller; null
    // when the binding has no such type.
    virtual void* createDataEntity(const std::string& libraryName, const std::string& typeName) = 0;
    virtual void read(ps::DataEntityBase& entity, SampleInfo& info) = 0;
    virtual void write(const ps::DataEntityBase& entity) = 0;
};

class DataAccessSync : public virtual ClientRrEntity, public virtual DataAccess {
public:
    ~DataAccessSync() override = default;
};

// In-process client without a remote end: entities come from a middleware
// instance, reads report the count of writes seen so far. Enough for
// programs and tests that exercise the calling side.
class LocalDataAccess : public DataAccessSync {
public:
    explicit LocalDataAccess(std::shared_ptr<Tavo> tavo);
    ~LocalDataAccess() override;

    void* createDataEntity(const std::string& libraryName, const std::string& typeName) override;
    void read(ps::DataEntityBase& entity, SampleInfo& info) override;
    void write(const ps::DataEntityBase& entity) override;

    std::shared_ptr<Tavo> getTavo() const override { return tavo_; }
    future<void> asyncConnect() override;
    ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) override;

    // Address of the entity handed to the last read or write, so a caller
    // can tell that it was its own object and not a copy.
    const void* lastEntity() const { return lastEntity_.load(); }
    std::uint64_t writes() const { return writes_.load(); }

private:
    std::shared_ptr<Tavo> tavo_;
    std::atomic<const void*> lastEntity_{nullptr};
    std::atomic<std::uint64_t> writes_{0};
};

}  // namespace quon::tavo::rr::da
