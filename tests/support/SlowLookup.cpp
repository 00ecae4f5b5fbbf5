// A stand-in for a slow name server, preloaded (LD_PRELOAD) into a test's
// program: getaddrinfo of a host whose name ends in ".slow-lookup.invalid"
// takes two seconds and fails, as a name server that does not answer would;
// every other name goes to the C library.
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** found) {
    static const char suffix[] = ".slow-lookup.invalid";
    const std::size_t length = node == nullptr ? 0 : std::strlen(node);
    if (length >= sizeof suffix - 1 && std::strcmp(node + length - (sizeof suffix - 1), suffix) == 0) {
        sleep(2);
        return EAI_AGAIN;
    }
    using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return next(node, service, hints, found);
}
