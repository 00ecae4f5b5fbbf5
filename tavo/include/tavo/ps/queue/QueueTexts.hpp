#pragma once
// The texts the queued subscribers raise or print, kept in one place because
// applications and tests match on them.

namespace quon {
namespace tavo {
namespace ps {
namespace queue {
namespace detail {

inline constexpr const char* kSubscriberClosed = "Subscriber already closed";
inline constexpr const char* kNegativeTimeoutPoll = "negative timeout given to poll";
inline constexpr const char* kNegativeTimeoutReadDataEvents = "negative timeout given to readDataEvents";
inline constexpr const char* kFilterIntersection = "filter intersection";
inline constexpr const char* kNotTavoType = "data type for instance or value is incorrect. Not a Tavo supported type";
// The output value of readInstance has always been refused with this text.
inline constexpr const char* kNotDdsType = "data type for instance or value is incorrect. Not a DDS supported type";

// A callback that runs while its engine holds the queue lock cannot wait for
// that lock again; the call is refused instead of blocking the thread forever.
inline constexpr const char* kReentrantCall =
    "Subscriber operation called from a listener or notifier of the same subscriber while it holds its queue";

// An empty callback would lose every event routed to it.
inline constexpr const char* kEmptySyncListener = "empty listener given to subscribe";
inline constexpr const char* kEmptyAsyncListener = "empty listener given to subscribeAsync";
inline constexpr const char* kEmptyNotifier = "empty notifier given to subscribeAsync";

// Printed on std::cerr, spelled as the station's operators know them.
inline constexpr const char* kListenerFailed = "Exception occured in listener: ";
inline constexpr const char* kListenerFailedUnknown = "Exception occurred in listener \n";
inline constexpr const char* kNotifierFailed = "Exception occurred in notifier: ";

inline constexpr const char* kMrvClosed = "VynMrvSubscriber already closed";
inline constexpr const char* kMrvNegativeTimeout = "negative timeout given to Mrv subscriber readMostRecent";

}  // namespace detail
}  // namespace queue
}  // namespace ps
}  // namespace tavo
}  // namespace quon
