#pragma once
#include <memory>

#include <tavo/ps/Subscriber.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace queue {

// A loan of a sample that has already left the queue for good: there is
// nothing to give back, so closing it changes nothing.
template <typename T, typename ST>
class NoopLoanedDataEntityImpl : public LoanedDataEntity<T> {
public:
    explicit NoopLoanedDataEntityImpl(std::shared_ptr<T> data) : data(std::move(data)) {}

    T& getData() override { return *data; }
    void close() override {}

private:
    const std::shared_ptr<T> data;
};

}  // namespace queue
}  // namespace ps
}  // namespace tavo
}  // namespace quon
