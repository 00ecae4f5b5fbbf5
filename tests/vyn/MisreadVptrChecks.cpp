// The crowd's own reading of the objects that UndefinedBehaviorSanitizer's
// vptr check reports. The check reads an object's vtable through a pipe that
// it opens, so that an unreadable one cannot crash it; in a process at its
// limit of open files the pipe cannot be opened, and the check takes a sound
// object for one of another type. The sanitizer calls __ubsan_on_report
// before it writes a report: for a vptr report, this reads the object without
// any file and, when the object's real type has the reported type as its
// base at that address, writes first
//
//   misread vptr check: '<the object's type>' derives from '<reported type>'
//
// A vptr report without that line is a real one (crowdErrors in
// ClientTest.cpp). Nothing here runs outside UndefinedBehaviorSanitizer.
#include <cxxabi.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

// The sanitizer's own, present only in its builds.
extern "C" __attribute__((weak)) void __ubsan_get_current_report_data(const char** kind, const char** message,
                                                                      const char** file, unsigned* line,
                                                                      unsigned* column, char** address);

namespace {

// The Itanium C++ ABI's layouts of class type information, read as plain
// data: a member call on the objects themselves would be checked by the
// sanitizer, inside its own report.
struct TypeInfo {
    const void* vptr;
    const char* name;
};
struct SingleBase {
    TypeInfo self;
    const TypeInfo* base;
};
struct BaseInfo {
    const TypeInfo* type;
    long offsetFlags;
};
struct Bases {
    TypeInfo self;
    unsigned flags;
    unsigned count;
    BaseInfo bases[1];
};
struct VtablePrefix {
    std::ptrdiff_t offsetToTop;
    const TypeInfo* type;
};

// Copies `size` bytes at `at`, false where they cannot be read; needs no file.
bool read(const void* at, void* into, std::size_t size) {
    iovec local{into, size};
    iovec remote{const_cast<void*>(at), size};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

const void* vptrOf(const std::type_info& type) { return *reinterpret_cast<const void* const*>(&type); }

// The three kinds of class type information, told by their vtables.
enum class Kind { None, Plain, Single, Multiple };
Kind kindOf(const TypeInfo* type) {
    struct Plain {
        virtual ~Plain() = default;
    };
    struct Single : Plain {};
    struct Other {
        virtual ~Other() = default;
    };
    struct Multiple : Plain, Other {};
    static const void* const plain = vptrOf(typeid(Plain));
    static const void* const single = vptrOf(typeid(Single));
    static const void* const multiple = vptrOf(typeid(Multiple));
    TypeInfo copy;
    if (!read(type, &copy, sizeof copy)) return Kind::None;
    if (copy.vptr == plain) return Kind::Plain;
    if (copy.vptr == single) return Kind::Single;
    if (copy.vptr == multiple) return Kind::Multiple;
    return Kind::None;
}

std::string demangled(const TypeInfo* type) {
    int status = 0;
    char* text = abi::__cxa_demangle(type->name + (*type->name == '*' ? 1 : 0), nullptr, nullptr, &status);
    if (text == nullptr) return type->name;
    std::string name = text;
    std::free(text);
    return name;
}

// A type's name as GCC's reports give it: without its scope and template
// arguments, and the standard streams and string as their templates (the
// demangler gives the names of their abbreviations, std::ostream for
// basic_ostream<char>).
std::string unqualified(const std::string& name) {
    for (const char* abbreviated : {"std::string", "std::istream", "std::ostream", "std::iostream"}) {
        if (name == abbreviated) return "basic_" + name.substr(5);
    }
    std::string outer;
    int depth = 0;
    for (char c : name) {
        if (c == '<') ++depth;
        if (depth == 0) outer += c;
        if (c == '>') --depth;
    }
    const auto scope = outer.rfind("::");
    return scope == std::string::npos ? outer : outer.substr(scope + 2);
}

// Whether `type` has a base named `base` `offset` bytes into it (any offset
// through a virtual base, whose place the type information does not give).
bool derives(const TypeInfo* type, const std::string& base, std::ptrdiff_t offset, bool anywhere) {
    if (unqualified(demangled(type)) == base && (anywhere || offset == 0)) return true;
    switch (kindOf(type)) {
        case Kind::Single:
            return derives(reinterpret_cast<const SingleBase*>(type)->base, base, offset, anywhere);
        case Kind::Multiple: {
            const auto* bases = reinterpret_cast<const Bases*>(type);
            for (unsigned i = 0; i < bases->count; ++i) {
                const BaseInfo& each = bases->bases[i];
                const bool isVirtual = (each.offsetFlags & abi::__base_class_type_info::__virtual_mask) != 0;
                const std::ptrdiff_t at = each.offsetFlags >> abi::__base_class_type_info::__offset_shift;
                if (derives(each.type, base, offset - at, anywhere || isVirtual)) return true;
            }
            return false;
        }
        default:
            return false;
    }
}

}  // namespace

extern "C" void __ubsan_on_report() {
    if (__ubsan_get_current_report_data == nullptr) return;
    const char* kind = nullptr;
    const char* message = nullptr;
    const char* file = nullptr;
    unsigned line = 0;
    unsigned column = 0;
    char* address = nullptr;
    __ubsan_get_current_report_data(&kind, &message, &file, &line, &column, &address);
    if (kind == nullptr || message == nullptr || std::strcmp(kind, "dynamic-type-mismatch") != 0) return;
    // "<what> address 0x... which does not point to an object of type '<type>'"
    const std::string text = message;
    const auto at = text.find("address 0x");
    const auto open = text.find('\'');
    if (at == std::string::npos || open == std::string::npos || text.back() != '\'') return;
    const std::string reported = text.substr(open + 1, text.size() - open - 2);
    const void* object = reinterpret_cast<const void*>(std::strtoull(text.c_str() + at + 8, nullptr, 16));
    const char* vptr = nullptr;
    VtablePrefix prefix{};
    if (!read(object, &vptr, sizeof vptr) || !read(vptr - sizeof prefix, &prefix, sizeof prefix) ||
        kindOf(prefix.type) == Kind::None || !derives(prefix.type, reported, -prefix.offsetToTop, false)) {
        return;
    }
    const std::string verdict =
        "misread vptr check: '" + demangled(prefix.type) + "' derives from '" + reported + "'\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, verdict.data(), verdict.size());
}
