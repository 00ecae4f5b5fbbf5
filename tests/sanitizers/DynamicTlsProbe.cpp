// A thread's dynamic thread_local read through a pointer after the thread
// has ended and pthread_detach has given its TLS back: a use after free that
// ThreadSanitizer must report with the suppressions of every test in force.
// The thread's stack is larger than glibc's cache of stacks, so that its
// release frees the TLS at once.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::mutex mutex;
int* address = nullptr;
pid_t tid = 0;
int* (*valueOf)() = nullptr;

void* run(void*) {
    int* mine = valueOf();
    std::lock_guard<std::mutex> lock(mutex);
    address = mine;
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    void* module = ::dlopen(argv[1], RTLD_NOW);
    if (module == nullptr) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 2;
    }
    valueOf = reinterpret_cast<int* (*)()>(::dlsym(module, "kesh_dynamic_tls_value"));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, std::size_t{64} << 20);
    pthread_t thread;
    if (valueOf == nullptr || pthread_create(&thread, &attributes, run, nullptr) != 0) return 2;
    pid_t ended = 0;
    while (ended == 0) {
        ::usleep(1000);
        std::lock_guard<std::mutex> lock(mutex);
        ended = tid;
    }
    // Gone once the kernel has taken the thread out of the process.
    const std::string task = "/proc/self/task/" + std::to_string(ended);
    for (struct stat about {}; ::stat(task.c_str(), &about) == 0;) ::usleep(1000);
    pthread_detach(thread);
    int* read = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        read = address;
    }
    std::printf("read %d\n", *read);
    return 0;
}
