#include <tavo/KorrFactory.hpp>

#include <tavo/Plugin.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/rr/Server.hpp>

namespace quon::tavo {
namespace {

std::mutex creatorsMutex;
std::map<std::string, KorrFactory::Creator> creators;

KorrFactory::Creator registeredCreator(const std::string& word) {
    std::lock_guard<std::mutex> lock(creatorsMutex);
    const auto it = creators.find(word);
    return it == creators.end() ? KorrFactory::Creator() : it->second;
}

std::shared_ptr<Tavo> createFromPlugin(const std::string& word, const std::string& scheme) {
    using CreateFunction = Tavo* (*)();
    void* creator = nullptr;
    try {
        creator = findMiddlewareCreator(word);
    } catch (const TavoException& e) {
        throw TavoException("No middleware for URI scheme: " + scheme + " (" + e.what() + ")");
    }
    return std::shared_ptr<Tavo>(reinterpret_cast<CreateFunction>(creator)());
}

}  // namespace

KorrFactory::KorrFactory() = default;

KorrFactory& KorrFactory::getInstance() {
    static KorrFactory instance;
    return instance;
}

void KorrFactory::registerMiddleware(const std::string& word, Creator creator) {
    std::lock_guard<std::mutex> lock(creatorsMutex);
    creators[word] = std::move(creator);
}

std::string KorrFactory::middlewareOf(const Uri& uri) {
    const std::string& scheme = uri.scheme();
    const std::string word = scheme.substr(0, scheme.find('.'));
    return word == "opc" ? "opcua" : word;
}

std::shared_ptr<Tavo> KorrFactory::getTavo(const Uri& uri) {
    const std::string word = middlewareOf(uri);
    if (word.empty()) throw TavoException("No middleware for URI scheme: " + uri.scheme());

    // Creation happens under the lock so that two first callers cannot end up
    // with two instances of one middleware.
    std::lock_guard<std::mutex> lock(mutex_);
    std::weak_ptr<Tavo>& cached = instances_[word];
    if (auto live = cached.lock()) return live;

    std::shared_ptr<Tavo> tavo;
    if (Creator creator = registeredCreator(word)) {
        tavo = creator();
    } else {
        tavo = createFromPlugin(word, uri.scheme());
    }
    if (!tavo) throw TavoException("Middleware " + word + " created no instance for URI scheme " + uri.scheme());
    cached = tavo;
    return tavo;
}

std::shared_ptr<rr::Server> KorrFactory::getServer(const Uri& uri) { return getTavo(uri)->createServer(uri); }

Tavo::Properties KorrFactory::mergeProperties(const Tavo& tavo, const Tavo::Properties& properties) {
    Tavo::Properties merged = tavo.getDefaultProperties();
    for (const auto& [key, value] : properties) merged[key] = value;
    return merged;
}

}  // namespace quon::tavo
