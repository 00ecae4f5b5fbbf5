// The crowd's own reading of the objects that UndefinedBehaviorSanitizer's
// vptr check reports. The check reads an object's vtable through a pipe that
// it opens, so that an unreadable one cannot crash it; in a process at its
// limit of open files the pipe cannot be opened, and the check takes a sound
// object for one of another type: it reports that the vptr is invalid or,
// when a file came free by the time of its note, names the object's real
// type there.
//
// The report names the type that the call expects only as GCC prints it,
// without its scope and template arguments ('VynPublisher' for every
// quon::tavo::ps::VynPublisher<T>), which cannot tell a sound call from one
// through a pointer to another type of the same name. So the sanitizer's
// handler is taken over here: it notes the exact type that the call expects
// (the type information that the compiler hands the handler) and the object,
// then lets the sanitizer's own handler check and report. For a vptr report
// of that object, __ubsan_on_report (called before the report is written)
// reads the object without any file and, when the object's real type has
// exactly that expected type as its base at that address (as the
// sanitizer's check would have found, had it read the vtable), writes first
//
//   misread vptr check: '<the object's type>' derives from '<reported type>'
//
// A vptr report without that line is a real one (crowdErrors in
// ClientTest.cpp). Nothing here runs outside UndefinedBehaviorSanitizer; a
// program that links this file exports the handlers (see tests/CMakeLists.txt),
// so that the instrumented libraries it loads call them too.
#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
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

// What the compiler hands the sanitizer's vptr handler (the runtime's
// DynamicTypeCacheMissData): where the call is, the expected type's
// descriptor, its type information and the kind of check.
struct SourceLocation {
    const char* file;
    std::uint32_t line;
    std::uint32_t column;
};
struct VptrCheckData {
    SourceLocation location;
    const void* descriptor;
    const TypeInfo* expected;
    unsigned char kind;
};
using Handler = void(VptrCheckData*, std::uintptr_t, std::uintptr_t);

// The check under way on this thread, for the report it may write.
struct Checked {
    const TypeInfo* expected = nullptr;
    std::uintptr_t object = 0;
};
thread_local Checked checked;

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

// The same type, as std::type_info's equality has it: the same name, or the
// same text of a name that is not local to one library ('*' marks those).
bool same(const TypeInfo* one, const TypeInfo* other) {
    if (one == other || one->name == other->name) return true;
    return *one->name != '*' && *other->name != '*' && std::strcmp(one->name, other->name) == 0;
}

std::string demangled(const TypeInfo* type) {
    int status = 0;
    char* text = abi::__cxa_demangle(type->name + (*type->name == '*' ? 1 : 0), nullptr, nullptr, &status);
    if (text == nullptr) return type->name;
    std::string name = text;
    std::free(text);
    return name;
}

// Whether `type` has `base` as a base `offset` bytes into it, as the
// sanitizer's check finds it: the type information does not give a virtual
// base's place, and the check takes any type that it reaches a virtual base
// of, before it has found `base`, for one that has it (a sound object of a
// class with virtual bases, checked at its limit, is misread so too).
bool derives(const TypeInfo* type, const TypeInfo* base, std::ptrdiff_t offset) {
    if (same(type, base)) return offset == 0;
    switch (kindOf(type)) {
        case Kind::Single:
            return derives(reinterpret_cast<const SingleBase*>(type)->base, base, offset);
        case Kind::Multiple: {
            const auto* bases = reinterpret_cast<const Bases*>(type);
            for (unsigned i = 0; i < bases->count; ++i) {
                const BaseInfo& each = bases->bases[i];
                if ((each.offsetFlags & abi::__base_class_type_info::__virtual_mask) != 0) return true;
                const std::ptrdiff_t at = each.offsetFlags >> abi::__base_class_type_info::__offset_shift;
                if (derives(each.type, base, offset - at)) return true;
            }
            return false;
        }
        default:
            return false;
    }
}

// The sanitizer's own handler, found once past this program's.
Handler* sanitizers(const char* name) {
    Handler* found = reinterpret_cast<Handler*>(::dlsym(RTLD_NEXT, name));
    if (found == nullptr) std::abort();
    return found;
}

void checkThrough(Handler* handler, VptrCheckData* data, std::uintptr_t object, std::uintptr_t hash) {
    const Checked outer = checked;
    checked = {data->expected, object};
    handler(data, object, hash);
    checked = outer;
}

}  // namespace

extern "C" void __ubsan_handle_dynamic_type_cache_miss(VptrCheckData* data, std::uintptr_t object,
                                                       std::uintptr_t hash) {
    static Handler* const handler = sanitizers("__ubsan_handle_dynamic_type_cache_miss");
    checkThrough(handler, data, object, hash);
}

extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort(VptrCheckData* data, std::uintptr_t object,
                                                             std::uintptr_t hash) {
    static Handler* const handler = sanitizers("__ubsan_handle_dynamic_type_cache_miss_abort");
    checkThrough(handler, data, object, hash);
}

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
    const std::uintptr_t object = std::strtoull(text.c_str() + at + 8, nullptr, 16);
    // A report of another check than the one this program's handler saw has
    // no expected type to read the object against: it stays a real one.
    if (checked.expected == nullptr || checked.object != object) return;
    const char* vptr = nullptr;
    VtablePrefix prefix{};
    if (!read(reinterpret_cast<const void*>(object), &vptr, sizeof vptr) ||
        !read(vptr - sizeof prefix, &prefix, sizeof prefix) || kindOf(prefix.type) == Kind::None ||
        !derives(prefix.type, checked.expected, -prefix.offsetToTop)) {
        return;
    }
    const std::string verdict =
        "misread vptr check: '" + demangled(prefix.type) + "' derives from '" + reported + "'\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, verdict.data(), verdict.size());
}
