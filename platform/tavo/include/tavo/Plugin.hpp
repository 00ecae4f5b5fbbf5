#pragma once
// Run-time binding: the code of a middleware (libtavo-<middleware>.so) and of
// each interface library on it (libtavo-<middleware>-<library>.so) is loaded
// only when an application first asks for it, by its unversioned name, from
// the directory of the libtavo.so that is running, where the build and the
// installation put them (the installation keeps those names as links to the
// versioned files beside them). Only a library that is not there is looked
// up on the normal search path: with two installations on one machine, the
// system's library cache must not hand one the other's plug-ins. Loaded
// libraries are never unloaded: objects they created may outlive any caller.
#include <string>

namespace quon::tavo {

// "libtavo-vyn-keshif.so"
std::string bindingLibraryName(const std::string& middleware, const std::string& libraryName);
// "generated_vyn_Publisher_keshif_GpSv"
std::string entryPointName(const std::string& middleware, const std::string& role, const std::string& typeName);

// The directory holding libtavo.so, without a trailing slash.
std::string libraryDirectory();

// Opens fileName once per process and returns its handle; `what` names the
// kind of library in the TavoException thrown when it cannot be loaded
// ("Cannot load <what> <fileName>: <reason>").
void* loadLibrary(const std::string& fileName, const std::string& what);

// Loads fileName and looks up `symbol`; throws TavoException
// "<symbolWhat> <symbol> not found in <fileName>" when it is missing.
void* findSymbol(const std::string& fileName, const std::string& what, const std::string& symbol,
                 const std::string& symbolWhat);

// The generated function of `typeName` for `role` (Publisher, Subscriber,
// MrvSubscriber, Client, DataEntity, ...) in the binding library of
// `libraryName` on `middleware`.
void* findEntryPoint(const std::string& middleware, const std::string& libraryName, const std::string& role,
                     const std::string& typeName);

// The creator of a middleware plug-in: libtavo-<middleware>.so exports
// `extern "C" quon::tavo::Tavo* tavo_create_<middleware>()`.
void* findMiddlewareCreator(const std::string& middleware);

// Work that a plug-in must do before the process ends while its entities may
// still be open (the OPC UA plug-in closes its sessions on their servers).
// The plug-in runs it from an exit handler of its own as well. A host whose
// process may end without running exit handlers calls endPlugins() before:
// a Python program ended by an uncaught KeyboardInterrupt kills itself with
// SIGINT once the interpreter has finalized.
void atPluginsEnd(void (*work)());

// Runs the work registered so far, in the order it was registered, each once.
void endPlugins();

}  // namespace quon::tavo
