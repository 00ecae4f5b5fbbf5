#pragma once
// What the Python modules built on ravivozur must see exactly as ravivozur
// does: the opaque QoS lists (a list converted element by element would not
// be the class ravivozur registers) and the holder of subscription handles.
#include <memory>
#include <vector>

#include <pybind11/pybind11.h>

#include <ravivozur/Gil.hpp>
#include <ravivozur/Methods.hpp>

#include <tavo/ps/Subscription.hpp>
#include <tavo/ps/qos/QoS.hpp>
#include <tavo/rr/qos/ReplyTime.hpp>

PYBIND11_MAKE_OPAQUE(std::vector<std::shared_ptr<quon::tavo::ps::qos::QoS>>)
PYBIND11_MAKE_OPAQUE(std::vector<std::shared_ptr<quon::tavo::rr::qos::QoS>>)

namespace quon::tavo::python {

using PsQoSList = std::vector<std::shared_ptr<ps::qos::QoS>>;
using RrQoSList = std::vector<std::shared_ptr<rr::qos::QoS>>;

template <class T>
using GilFreeUnique = std::unique_ptr<T, GilFreeDelete>;

template <class T>
GilFreeUnique<T> gilFree(std::unique_ptr<T> p) {
    return GilFreeUnique<T>(p.release());
}

template <class T>
std::shared_ptr<T> gilFreeShared(std::unique_ptr<T> p) {
    if (!p) {
        return {};
    }
    return std::shared_ptr<T>(p.release(), GilFreeDelete());
}

// A registration of a subscriber; dropping it removes the registration.
using SubscriptionHolder = GilFreeUnique<ps::Subscription>;

}  // namespace quon::tavo::python
