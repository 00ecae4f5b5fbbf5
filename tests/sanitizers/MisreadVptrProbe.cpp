// The crowd's reading of UndefinedBehaviorSanitizer's vptr reports
// (tests/vyn/MisreadVptrChecks.cpp) in a process whose open files are all
// taken, as the crowd's are at its limit: a sound call through a base at an
// offset and a write to std::cout (whose type the demangler names by its
// abbreviation, std::ostream), which the check misreads there, are found
// misread; real faults are not: a call on an object of an unrelated type,
// and calls through a pointer to another type that GCC's report names the
// same (one::Thing as two::Thing, Pub<A> as Pub<B>). Exits 0 when all hold,
// and prints what the sanitizer wrote.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace probe {

struct Left {
    virtual ~Left() = default;
    long left = 1;
};
struct Sound {
    virtual ~Sound() = default;
    long call() const { return sound; }
    long sound = 2;
};
struct Derived : Left, Sound {};
struct Unrelated {
    virtual ~Unrelated() = default;
    long unrelated = 3;
};

namespace one {
struct Thing {
    virtual ~Thing() = default;
    long call() const { return thing; }
    long thing = 4;
};
}  // namespace one
namespace two {
struct Thing {
    virtual ~Thing() = default;
    long call() const { return thing; }
    long thing = 5;
};
}  // namespace two

struct A {};
struct B {};
template <class T>
struct Pub {
    virtual ~Pub() = default;
    long call() const { return pub; }
    long pub = 6;
};

}  // namespace probe

int main() {
    std::FILE* kept = std::tmpfile();
    const int ownErrors = ::dup(STDERR_FILENO);
    if (kept == nullptr || ownErrors < 0 || ::dup2(fileno(kept), STDERR_FILENO) < 0) return 2;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return 2;
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);

    probe::Derived derived;
    const probe::Sound* sound = &derived;
    long sum = sound->call();
    std::cout << std::flush;
    // Each real fault's place in the sanitizer's report.
    std::vector<std::string> faults;
    const auto at = [&faults](int line) { faults.push_back("MisreadVptrProbe.cpp:" + std::to_string(line) + ":"); };
    probe::Unrelated unrelated;
    at(__LINE__ + 1);
    sum += reinterpret_cast<const probe::Sound*>(&unrelated)->call();
    probe::one::Thing thing;
    at(__LINE__ + 1);
    sum += reinterpret_cast<const probe::two::Thing*>(&thing)->call();
    probe::Pub<probe::A> pub;
    at(__LINE__ + 1);
    sum += reinterpret_cast<const probe::Pub<probe::B>*>(&pub)->call();

    for (int fd : taken) ::close(fd);
    std::string errors;
    char buffer[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fileno(kept), buffer, sizeof buffer, at);
        if (n <= 0) break;
        errors.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    ::dup2(ownErrors, STDERR_FILENO);
    std::printf("%s(%ld)\n", errors.c_str(), sum);
    std::vector<std::string> lines(1);
    for (char c : errors) {
        if (c == '\n') {
            lines.emplace_back();
        } else {
            lines.back().push_back(c);
        }
    }
    bool soundFound = false;
    bool streamFound = false;
    std::vector<bool> realReported(faults.size(), false);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        soundFound = soundFound || lines[i] == "misread vptr check: 'probe::Derived' derives from 'Sound'";
        streamFound = streamFound || lines[i] == "misread vptr check: 'std::ostream' derives from 'basic_ostream'";
        for (std::size_t fault = 0; fault < faults.size(); ++fault) {
            if (lines[i].find(faults[fault]) != std::string::npos) {
                realReported[fault] = i == 0 || lines[i - 1].rfind("misread vptr check:", 0) != 0;
            }
        }
    }
    std::printf("%s\n%s\n", soundFound ? "the sound call was found misread" : "the sound call was NOT found misread",
                streamFound ? "the write was found misread" : "the write was NOT found misread");
    bool allReal = true;
    for (std::size_t fault = 0; fault < faults.size(); ++fault) {
        std::printf("the real fault at %s was %sreported as a real one\n", faults[fault].c_str(),
                    realReported[fault] ? "" : "NOT ");
        allReal = allReal && realReported[fault];
    }
    return soundFound && streamFound && allReal ? 0 : 1;
}
