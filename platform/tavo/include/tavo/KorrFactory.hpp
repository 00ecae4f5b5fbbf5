#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tavo/Tavo.hpp>
#include <tavo/TavoTypeTraits.hpp>
#include <tavo/Uri.hpp>

namespace quon::tavo::ps {
// Declared here, defined by the entity headers that the caller includes; the
// returned unique_ptr must be destroyed where they are complete.
template <class T>
class Publisher;
template <class T>
class Subscriber;
template <class T>
class MrvSubscriber;
}  // namespace quon::tavo::ps

namespace quon::tavo {

// Entry point of applications: binds an interface type to the middleware
// named by a URI's scheme and returns the entity that the middleware created.
class KorrFactory {
public:
    using Creator = std::function<std::shared_ptr<Tavo>()>;

    // Tests make their own; applications share getInstance().
    KorrFactory();
    KorrFactory(const KorrFactory&) = delete;
    KorrFactory& operator=(const KorrFactory&) = delete;

    static KorrFactory& getInstance();

    // Makes `creator` the source of instances of middleware `word` in this
    // process, before any plug-in library of that name.
    static void registerMiddleware(const std::string& word, Creator creator);

    // The scheme up to its first '.', with "opc" standing for "opcua".
    static std::string middlewareOf(const Uri& uri);

    // The live instance of the URI's middleware, or a new one when nobody
    // holds one any more. Throws TavoException when there is no such
    // middleware, once the end of the program has begun ("The program is
    // ending"), and in a child forked from a process whose factory made a
    // middleware instance: every make goes through here.
    std::shared_ptr<Tavo> getTavo(const Uri& uri);

    // A new request/reply server of the URI's middleware, bound at the URI's
    // authority.
    std::shared_ptr<rr::Server> getServer(const Uri& uri);

    template <class T>
    std::unique_ptr<ps::Publisher<T>> getPublisher(const Uri& uri,
                                                   const std::vector<std::shared_ptr<ps::qos::QoS>>& qos = {},
                                                   const Tavo::Properties& properties = {}) {
        return create<ps::Publisher<T>, T>(&Tavo::createPublisher, "publisher", uri, qos, properties);
    }

    template <class T>
    std::unique_ptr<ps::Subscriber<T>> getSubscriber(const Uri& uri,
                                                     const std::vector<std::shared_ptr<ps::qos::QoS>>& qos = {},
                                                     const Tavo::Properties& properties = {}) {
        return create<ps::Subscriber<T>, T>(&Tavo::createSubscriber, "subscriber", uri, qos, properties);
    }

    template <class T>
    std::unique_ptr<ps::MrvSubscriber<T>> getMrvSubscriber(const Uri& uri,
                                                           const std::vector<std::shared_ptr<ps::qos::QoS>>& qos = {},
                                                           const Tavo::Properties& properties = {}) {
        return create<ps::MrvSubscriber<T>, T>(&Tavo::createMrvSubscriber, "most-recent-value subscriber", uri, qos,
                                               properties);
    }

    template <class T>
    std::unique_ptr<T> getClient(const Uri& uri, const std::vector<std::shared_ptr<rr::qos::QoS>>& qos = {},
                                 const Tavo::Properties& properties = {}) {
        return create<T, T>(&Tavo::createClient, "client", uri, qos, properties);
    }

    // A new, empty data entity of type T as the URI's middleware implements it.
    template <class T>
    std::shared_ptr<T> createDataEntity(const Uri& uri) {
        auto tavo = getTavo(uri);
        const std::string typeName = TavoTypeTraits<T, true>::name;
        const std::string libraryName = TavoTypeTraits<T, true>::libraryName;
        std::shared_ptr<T> entity(static_cast<T*>(tavo->createDataEntity(libraryName, typeName)));
        made(*tavo, "data entity", libraryName);
        return entity;
    }

private:
    // One body for every kind of entity: the URI's instance creates it under
    // T's registered names with the merged properties. The instance hands back
    // a pointer to exactly Result, so a static conversion suffices.
    template <class Result, class T, class QoSList>
    std::unique_ptr<Result> create(void* (Tavo::*operation)(const std::string&, const std::string&, const Uri&,
                                                            const QoSList&, const Tavo::Properties&),
                                   const char* kind, const Uri& uri, const QoSList& qos,
                                   const Tavo::Properties& properties) {
        auto tavo = getTavo(uri);
        const Tavo::Properties merged = mergeProperties(*tavo, properties);
        const std::string typeName = TavoTypeTraits<T, true>::name;
        const std::string libraryName = TavoTypeTraits<T, true>::libraryName;
        std::unique_ptr<Result> entity(
            static_cast<Result*>(((*tavo).*operation)(libraryName, typeName, uri, qos, merged)));
        made(*tavo, kind, libraryName);
        return entity;
    }

    // After a make of `kind` from `libraryName`: the end of the program
    // begins before the static objects that the make brought about go.
    static void made(const Tavo& tavo, const char* kind, const std::string& libraryName);

    // The instance's defaults overridden entry by entry by the caller's,
    // empty values included.
    static Tavo::Properties mergeProperties(const Tavo& tavo, const Tavo::Properties& properties);

    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<Tavo>> instances_;
};

}  // namespace quon::tavo
