#include <tavo/KorrFactory.hpp>

#include <string>

#include <tavo/Plugin.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/rr/Server.hpp>
#include <tavo/util/ForkedChild.hpp>
#include <tavo/util/ListenerThreads.hpp>

namespace quon::tavo {
namespace {

// Never destroyed, like everything a make reaches: a listener may make an
// entity while the program ends, and is refused only once the end has begun.
struct Creators {
    std::mutex mutex;
    std::map<std::string, KorrFactory::Creator> byWord;
};

Creators& creators() {
    static auto* const made = new Creators();
    return *made;
}

KorrFactory::Creator registeredCreator(const std::string& word) {
    Creators& all = creators();
    std::lock_guard<std::mutex> lock(all.mutex);
    const auto it = all.byWord.find(word);
    return it == all.byWord.end() ? KorrFactory::Creator() : it->second;
}

// A child forked from the process that set out to make a middleware
// instance (or from one of its children) inherits the middlewares' objects
// but none of their threads, and shares their sockets with the parent: what
// it made would reach nobody, or speak for the parent.
void admit(const Uri& uri) {
    if (util::forkedFromLibrariesUser()) {
        throw TavoException("This process is a forked child of process " + std::to_string(util::librariesUser()) +
                            ", which used the libraries: a forked child may only end or exec, and makes no "
                            "entity (" + uri.string() + ")");
    }
    if (util::programEnding()) throw TavoException("The program is ending: no entity is made (" + uri.string() + ")");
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
    // Never destroyed: listeners that run while the program ends use it.
    static auto* const instance = new KorrFactory();
    return *instance;
}

void KorrFactory::registerMiddleware(const std::string& word, Creator creator) {
    Creators& all = creators();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.byWord[word] = std::move(creator);
}

std::string KorrFactory::middlewareOf(const Uri& uri) {
    const std::string& scheme = uri.scheme();
    const std::string word = scheme.substr(0, scheme.find('.'));
    return word == "opc" ? "opcua" : word;
}

std::shared_ptr<Tavo> KorrFactory::getTavo(const Uri& uri) {
    const std::string word = middlewareOf(uri);
    if (word.empty()) throw TavoException("No middleware for URI scheme: " + uri.scheme());
    admit(uri);
    // Before the lock, the plug-in's load and the middleware's threads: a
    // child forked from here on is one of the libraries' user.
    util::beginUsingLibraries();

    // Creation happens under the lock so that two first callers cannot end up
    // with two instances of one middleware.
    std::lock_guard<std::mutex> lock(mutex_);
    std::weak_ptr<Tavo>& cached = instances_[word];
    if (auto live = cached.lock()) return live;

    std::shared_ptr<Tavo> tavo;
    try {
        if (Creator creator = registeredCreator(word)) {
            tavo = creator();
        } else {
            tavo = createFromPlugin(word, uri.scheme());
        }
    } catch (...) {
        util::endForkedChildrenOfUserHere();
        throw;
    }
    util::endForkedChildrenOfUserHere();
    if (!tavo) throw TavoException("Middleware " + word + " created no instance for URI scheme " + uri.scheme());
    util::endBeginsBeforeWhatIsMade(word);
    cached = tavo;
    return tavo;
}

std::shared_ptr<rr::Server> KorrFactory::getServer(const Uri& uri) {
    auto tavo = getTavo(uri);
    auto server = tavo->createServer(uri);
    made(*tavo, "server", "");
    return server;
}

void KorrFactory::made(const Tavo& tavo, const char* kind, const std::string& libraryName) {
    util::endBeginsBeforeWhatIsMade(tavo.middleware() + " " + kind + " " + libraryName);
}

Tavo::Properties KorrFactory::mergeProperties(const Tavo& tavo, const Tavo::Properties& properties) {
    Tavo::Properties merged = tavo.getDefaultProperties();
    for (const auto& [key, value] : properties) merged[key] = value;
    return merged;
}

}  // namespace quon::tavo
