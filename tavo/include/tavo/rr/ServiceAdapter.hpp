#pragma once
// Serves a blocking implementation as an asynchronous one: the call runs on
// the serving thread and its outcome comes back as a ready future.
#include <stdexcept>
#include <utility>

#include <tavo/ThreadConfig.hpp>  // before any Boost.Thread header
#include <boost/thread/future.hpp>

#include <tavo/Future.hpp>
#include <tavo/TavoException.hpp>

namespace quon {
namespace tavo {
namespace rr {
namespace adapter {

// Exceptions are stored as copies of their own class, because a plain throw
// captured by the future library would come back as a bare std::exception:
// the interface exception as its binding form (which keeps the description
// of any implementation), the layer's exceptions as themselves.
template <typename Exception, typename ExceptionImpl, typename Call>
future<decltype(std::declval<Call>()())> ready(Call&& call) {
    boost::promise<decltype(call())> promise;
    try {
        promise.set_value(call());
    } catch (const Exception& e) {
        promise.set_exception(boost::copy_exception(ExceptionImpl(e)));
    } catch (const TimeoutException& e) {
        promise.set_exception(boost::copy_exception(e));
    } catch (const IllegalStateException& e) {
        promise.set_exception(boost::copy_exception(e));
    } catch (const HashMismatchException& e) {
        promise.set_exception(boost::copy_exception(e));
    } catch (const DataEntityNullException& e) {
        promise.set_exception(boost::copy_exception(e));
    } catch (const UnhandledRemoteException& e) {
        promise.set_exception(boost::copy_exception(e));
    } catch (const TavoException& e) {
        promise.set_exception(boost::copy_exception(e));
    } catch (const std::exception& e) {
        promise.set_exception(boost::copy_exception(std::runtime_error(e.what())));
    } catch (...) {
        promise.set_exception(boost::current_exception());
    }
    return promise.get_future();
}

}  // namespace adapter
}  // namespace rr
}  // namespace tavo
}  // namespace quon
