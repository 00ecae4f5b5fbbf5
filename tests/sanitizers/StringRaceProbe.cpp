// A race of the project's own kind on a std::string: one thread assigns it
// while another inserts it into a stream or compares it with a C string. The
// copies and the comparison run inside libstdc++, which is not instrumented;
// ThreadSanitizer sees them through its memcpy and memcmp interceptors, with
// the libstdc++ function as the frame above (see CMakeLists.txt).
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "stream") != 0 && std::strcmp(argv[1], "compare") != 0)) {
        std::cerr << "usage: " << argv[0] << " stream|compare\n";
        return 2;
    }
    const bool stream = std::strcmp(argv[1], "stream") == 0;
    // Longer than a string's own buffer, as an address is.
    std::string text(40, 'a');
    std::thread reader([&] {
        if (stream) {
            std::ostringstream out;
            out << text;
            return out.str().size() == text.size();
        }
        return text.compare("tcp://127.0.0.1:5555/placeholder-address") == 0;
    });
    // No order with the reader: the thread was made before the write.
    text.assign(40, 'b');
    text.replace(0, 40, "tcp://127.0.0.1:5555/placeholder-address");
    reader.join();
    return 0;
}
