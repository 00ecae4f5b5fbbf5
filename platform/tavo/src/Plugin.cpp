#include <tavo/Plugin.hpp>

#include <dlfcn.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

#include <tavo/TavoException.hpp>

namespace quon::tavo {
namespace {

// The libraries loaded, by file name; never closed. Never destroyed either:
// a listener may look up an entry point while the program ends.
struct Handles {
    std::mutex mutex;
    std::map<std::string, void*> byName;
};

Handles& handles() {
    static auto* const loaded = new Handles();
    return *loaded;
}

void* cachedHandle(const std::string& fileName) {
    Handles& loaded = handles();
    std::lock_guard<std::mutex> lock(loaded.mutex);
    const auto it = loaded.byName.find(fileName);
    return it == loaded.byName.end() ? nullptr : it->second;
}

std::string lastDlError() {
    const char* error = dlerror();
    return error != nullptr ? error : "unknown error";
}

struct PluginsEnd {
    std::mutex mutex;
    std::vector<void (*)()> work;
};

PluginsEnd& pluginsEnd() {
    static auto* const end = new PluginsEnd();  // used while the process exits
    return *end;
}

}  // namespace

void atPluginsEnd(void (*work)()) {
    std::lock_guard<std::mutex> lock(pluginsEnd().mutex);
    pluginsEnd().work.push_back(work);
}

void endPlugins() {
    std::vector<void (*)()> work;
    {
        std::lock_guard<std::mutex> lock(pluginsEnd().mutex);
        work.swap(pluginsEnd().work);
    }
    for (auto* step : work) step();
}

std::string bindingLibraryName(const std::string& middleware, const std::string& libraryName) {
    return "libtavo-" + middleware + "-" + libraryName + ".so";
}

std::string entryPointName(const std::string& middleware, const std::string& role, const std::string& typeName) {
    return "generated_" + middleware + "_" + role + "_" + typeName;
}

std::string libraryDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&libraryDirectory), &info) == 0 || info.dli_fname == nullptr) return ".";
    const std::string path = info.dli_fname;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void* loadLibrary(const std::string& fileName, const std::string& what) {
    if (void* handle = cachedHandle(fileName)) return handle;

    // Not under the lock: a library's static initialisers may well come back
    // here for libraries of their own, and dlopen serialises itself.
    // A library that lies beside libtavo is that tree's own: it is loaded from
    // there or not at all, since the one the search path would give (another
    // installation, through the system's cache) must not join this one in the
    // process. The search path serves only libraries this tree lacks.
    const std::string besideUs = libraryDirectory() + "/" + fileName;
    void* handle = nullptr;
    if (::access(besideUs.c_str(), F_OK) == 0) {
        handle = dlopen(besideUs.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) throw TavoException("Cannot load " + what + " " + fileName + ": " + lastDlError());
    } else {
        handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            throw TavoException("Cannot load " + what + " " + fileName + ": " + besideUs +
                                " does not exist; " + lastDlError());
        }
    }

    Handles& loaded = handles();
    std::lock_guard<std::mutex> lock(loaded.mutex);
    // A racing thread may have got there first; dlopen counted both, which
    // costs nothing since nothing is ever closed.
    return loaded.byName.emplace(fileName, handle).first->second;
}

void* findSymbol(const std::string& fileName, const std::string& what, const std::string& symbol,
                 const std::string& symbolWhat) {
    void* handle = loadLibrary(fileName, what);
    dlerror();
    void* address = dlsym(handle, symbol.c_str());
    if (address == nullptr) throw TavoException(symbolWhat + " " + symbol + " not found in " + fileName);
    return address;
}

void* findEntryPoint(const std::string& middleware, const std::string& libraryName, const std::string& role,
                     const std::string& typeName) {
    return findSymbol(bindingLibraryName(middleware, libraryName), "binding library",
                      entryPointName(middleware, role, typeName), "Entry point");
}

void* findMiddlewareCreator(const std::string& middleware) {
    return findSymbol("libtavo-" + middleware + ".so", "middleware plug-in", "tavo_create_" + middleware,
                      "Creator");
}

}  // namespace quon::tavo
