// udponeshot --port P [--bytes N]: the reference process of the one-shot read
// benchmark. It starts like any tool, sends one datagram to 127.0.0.1:P, waits
// (2 s at most) for the answer and ends: exit 0 when an answer came.
//
// Callers: bench/OneShotRead_bench.cpp, once per round.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    unsigned port = 0, bytes = 16;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--port") port = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (k == "--bytes") bytes = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    if (port == 0 || port > 65535 || bytes == 0 || bytes > 1024) return 64;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 2;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char out[1024], in[1024];
    std::memset(out, 0x5A, bytes);
    if (::sendto(fd, out, bytes, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != static_cast<ssize_t>(bytes))
        return 3;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return 4;
    const ssize_t n = ::recv(fd, in, sizeof in, 0);
    ::close(fd);
    return n == static_cast<ssize_t>(bytes) ? 0 : 5;
}
