// A hostile peer in a process of its own, so that what it buffers does not
// count against the process under test:
//   vyn_flood_peer <endpoint> <count> <maxMessage>
// connects a DEALER to a vyn server and sends <count> malformed messages,
// then twenty messages eight times larger than <maxMessage> from a second
// DEALER, says "sent" and waits for its input to close.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <zmq.hpp>

namespace {

void send(zmq::socket_t& socket, const std::vector<std::string>& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        socket.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <endpoint> <count> <maxMessage>\n", argv[0]);
        return 2;
    }
    const std::string endpoint = argv[1];
    const long count = std::stol(argv[2]);
    const std::size_t maxMessage = std::stoul(argv[3]);
    zmq::context_t context;
    zmq::socket_t hostile(context, zmq::socket_type::dealer);
    hostile.set(zmq::sockopt::linger, 2000);
    hostile.set(zmq::sockopt::sndhwm, 0);
    hostile.connect(endpoint);
    std::mt19937 random(7);
    const std::string big(100 * 1024, '\x5a');
    // A well-formed topic frame of protocol version 1 for "/echo" is not
    // needed: every message is wrong in a way of its own.
    for (long n = 0; n < count; ++n) {
        switch (n % 4) {
            case 0:  // a topic frame of the wrong size and a body
                send(hostile, {big, "x"});
                break;
            case 1:  // a frame alone
                send(hostile, {std::string(8, static_cast<char>(random()))});
                break;
            case 2:  // a header that is not one
                send(hostile, {std::string(8, '\0'), std::string(64, static_cast<char>(random())), "y"});
                break;
            default:  // random bytes in every frame
                send(hostile, {std::string(9, static_cast<char>(random())), "z"});
        }
    }
    zmq::socket_t oversized(context, zmq::socket_type::dealer);
    oversized.set(zmq::sockopt::linger, 0);
    oversized.connect(endpoint);
    const std::string huge(8 * maxMessage, 'o');
    for (int n = 0; n < 20; ++n) send(oversized, {std::string(8, '\0'), huge});
    std::cout << "sent" << std::endl;
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
}
