// udprelay: a lossy UDP relay between the library and the CN stand-in, and a
// raw UDP echo for reference measurements.
//
//   udprelay --a-port A --a-peer PA --b-port B --b-peer PB [--host 127.0.0.1]
//            [--loss PCT] [--dup PCT] [--reorder PCT] [--corrupt PCT]
//            [--truncate PCT] [--seed N] [--ready FILE]
//   udprelay --echo PORT [--ready FILE]
//   udprelay -h | --help
//
// Relay: datagrams from PA arriving at A go out of B to PB, and those from PB
// arriving at B go out of A to PA; datagrams from any other source are
// ignored. Each forwarded datagram is, by a seeded generator and in this
// order, lost, corrupted (one byte flipped), truncated (cut to a random
// shorter length), held back to follow the next one (reordered, at most
// 10 ms) or duplicated. Percentages may have decimals. --ready is written
// with the two bound ports ("A B") once listening (a port 0 picks a free one).
// SIGTERM or SIGINT end it; the counters go to stdout. -h or --help prints
// the usage on stdout (exit 0); an unknown option, an option without its
// value, a value that is not a number of its range (ports 0 to 65535,
// percentages 0 to 100) or missing peers print a short usage on stderr
// (exit 2).
//
// Never: forward a datagram of a third party; block (one poll loop).
#include "NxCli.h"
#include "Socket.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

const nxcli::Program kProgram{
    "udprelay",
    "usage: udprelay --a-port A --a-peer PA --b-port B --b-peer PB [--host H]\n"
    "                [--loss PCT] [--dup PCT] [--reorder PCT] [--corrupt PCT]\n"
    "                [--truncate PCT] [--seed N] [--ready FILE]\n"
    "       udprelay --echo PORT [--ready FILE]\n",
    "Relays datagrams from PA arriving at A out of B to PB, and from PB arriving\n"
    "at B out of A to PA; each is lost, corrupted, truncated, reordered or\n"
    "duplicated by the given percentages (a seeded generator). Port 0 picks a\n"
    "free port; --ready is written with the two bound ports once listening, and\n"
    "one line on stderr says what it relays. --echo answers every datagram on\n"
    "PORT with itself. SIGTERM or SIGINT end it and print the counters.\n"
    "Exit status: 0, 1 when a port cannot be bound or the host resolved, 2 for a\n"
    "usage error.\n"};


std::atomic<bool> gStop{false};
void onSignal(int) { gStop.store(true); }

constexpr size_t kMaxDatagram = 65536;
constexpr int kHoldMs = 10;
constexpr u32 kSendWaitMs = 5;  // a full socket is waited for this long, then the datagram is lost

struct Side {
    int fd = -1;
    uint16_t port = 0;      // bound port
    Win::NetAddress peer;   // the only source taken on this side
};

struct Direction {
    const char* name;
    Side* in;
    Side* out;
    std::vector<uint8_t> held;  // a datagram held back for reordering
    bool holding = false;
    std::chrono::steady_clock::time_point heldAt;
    uint64_t received = 0, sent = 0, lost = 0, dup = 0, reordered = 0, corrupted = 0,
             truncated = 0, foreign = 0;
};

int bindUdp(uint16_t port, uint16_t* bound) {
    Win::UdpOptions o;
    o.localPort = port;
    o.loopbackOnly = true;
    o.receiveBufferBytes = 4 * 1024 * 1024;
    o.sendBufferBytes = 4 * 1024 * 1024;
    return Win::udpOpen(o, bound);
}

bool writeReady(const std::string& path, const std::string& text) {
    if (path.empty()) return true;
    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return false;
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

void sendTo(Side& s, const uint8_t* d, size_t n) {
    Win::udpSend(s.fd, s.peer, d, static_cast<u32>(n), kSendWaitMs);
}

int runEcho(uint16_t port, const std::string& ready) {
    uint16_t bound = 0;
    const int fd = bindUdp(port, &bound);
    if (fd < 0) {
        return nxcli::failureText(kProgram, "cannot bind %u", port);
    }
    if (!writeReady(ready, std::to_string(bound) + "\n"))
        return nxcli::failureText(kProgram, "cannot write the ready file %s", ready.c_str());
    std::fprintf(stderr, "udprelay: echoing udp %u\n", bound);
    std::vector<uint8_t> buf(kMaxDatagram);
    uint64_t echoed = 0;
    while (!gStop.load()) {
        if (Win::waitReadable(fd, 100) != 1) continue;
        u32 n = 0;
        Win::NetAddress from;
        if (Win::udpReceive(fd, buf.data(), static_cast<u32>(buf.size()), &n, &from, false) !=
            Win::UdpReceive::kDatagram)
            continue;
        Win::udpSend(fd, from, buf.data(), n, kSendWaitMs);
        ++echoed;
    }
    Win::socketClose(fd);
    std::printf("udprelay: echoed %llu\n", static_cast<unsigned long long>(echoed));
    return 0;
}

int usageError(const std::string& why) { return nxcli::usageError(kProgram, "%s", why.c_str()); }

}  // namespace

int main(int argc, char** argv) {
    uint16_t aPort = 0, bPort = 0, aPeer = 0, bPeer = 0, echoPort = 0;
    bool echo = false;
    std::string host = "127.0.0.1", ready;
    double loss = 0, dup = 0, reorder = 0, corrupt = 0, truncate = 0;
    uint32_t seed = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        if (k == "-h" || k == "--help") {
            nxcli::printHelp(kProgram);
            return 0;
        }
        if (k == "--version") {
            nxcli::printVersion(kProgram);
            return 0;
        }
    }
    // Every other option takes the next word as its value.
    static const char* const kOptions[] = {"--a-port", "--b-port", "--a-peer", "--b-peer", "--host",
                                           "--loss",   "--dup",    "--reorder", "--corrupt", "--truncate",
                                           "--seed",   "--ready",  "--echo"};
    for (int i = 1; i < argc; i += 2) {
        const std::string k = argv[i];
        bool known = false;
        for (const char* o : kOptions) known = known || k == o;
        if (!known) return usageError("unknown option " + k);
        if (i + 1 >= argc) return usageError("option " + k + " needs a value");
        const char* v = argv[i + 1];
        // A value that is not wholly a number of its range is a usage error.
        bool bad = false;
        const auto whole = [&](unsigned long max) -> unsigned long {
            char* end = nullptr;
            errno = 0;
            const unsigned long n = std::strtoul(v, &end, 10);
            bad = bad || end == v || *end != 0 || errno != 0 || n > max || v[0] == '-';
            return n;
        };
        const auto port = [&] { return static_cast<uint16_t>(whole(65535)); };
        const auto pct = [&] {
            char* end = nullptr;
            const double d = std::strtod(v, &end);
            bad = bad || end == v || *end != 0 || !(d >= 0 && d <= 100);
            return d;
        };
        if (k == "--a-port") aPort = port();
        else if (k == "--b-port") bPort = port();
        else if (k == "--a-peer") aPeer = port();
        else if (k == "--b-peer") bPeer = port();
        else if (k == "--host") host = v;
        else if (k == "--loss") loss = pct();
        else if (k == "--dup") dup = pct();
        else if (k == "--reorder") reorder = pct();
        else if (k == "--corrupt") corrupt = pct();
        else if (k == "--truncate") truncate = pct();
        else if (k == "--seed") seed = static_cast<uint32_t>(whole(0xFFFFFFFFul));
        else if (k == "--ready") ready = v;
        else if (k == "--echo") echo = true, echoPort = port();
        else return usageError("unknown option " + k);
        if (bad) return usageError("option " + k + " needs a number in its range, not " + v);
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    if (echo) return runEcho(echoPort, ready);
    if (aPeer == 0 || bPeer == 0) return usageError("--a-peer and --b-peer are needed");
    Side a, b;
    a.fd = bindUdp(aPort, &a.port);
    b.fd = bindUdp(bPort, &b.port);
    if (a.fd < 0 || b.fd < 0) {
        return nxcli::failureText(kProgram, "cannot bind %u or %u", aPort, bPort);
    }
    for (auto [s, p] : {std::pair{&a, aPeer}, std::pair{&b, bPeer}}) {
        s->peer.portN = Win::portToNet(p);
        if (!Win::resolveHost(host, &s->peer.addrN)) {
            return nxcli::failureText(kProgram, "cannot resolve %s", host.c_str());
        }
    }
    if (!writeReady(ready, std::to_string(a.port) + " " + std::to_string(b.port) + "\n"))
        return nxcli::failureText(kProgram, "cannot write the ready file %s", ready.c_str());
    std::fprintf(stderr, "udprelay: relaying udp %u <-> %s:%u and %u <-> %s:%u\n", a.port, host.c_str(), aPeer,
                 b.port, host.c_str(), bPeer);

    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> pct(0.0, 100.0);
    Direction dirs[2] = {{"a->b", &a, &b, {}, false, {}}, {"b->a", &b, &a, {}, false, {}}};
    std::vector<uint8_t> buf(kMaxDatagram);
    while (!gStop.load()) {
        const int fds[2] = {a.fd, b.fd};
        const u32 ready = Win::waitReadableAny(fds, 2, kHoldMs / 2);
        const auto now = std::chrono::steady_clock::now();
        for (int k = 0; k < 2; ++k) {
            Direction& d = dirs[k];
            if (d.holding && now - d.heldAt > std::chrono::milliseconds(kHoldMs)) {
                sendTo(*d.out, d.held.data(), d.held.size());
                d.holding = false;
                ++d.sent;
            }
            if (!(ready & (1u << k))) continue;
            for (;;) {
                u32 n = 0;
                Win::NetAddress from;
                if (Win::udpReceive(d.in->fd, buf.data(), static_cast<u32>(buf.size()), &n, &from, false) !=
                    Win::UdpReceive::kDatagram)
                    break;
                if (!(from == d.in->peer)) {
                    ++d.foreign;
                    continue;
                }
                ++d.received;
                size_t len = n < buf.size() ? n : buf.size();
                if (pct(rng) < loss) {
                    ++d.lost;
                    continue;
                }
                if (len > 0 && pct(rng) < corrupt) {
                    buf[rng() % len] ^= static_cast<uint8_t>(1u << (rng() % 8));
                    ++d.corrupted;
                }
                if (len > 1 && pct(rng) < truncate) {
                    len = 1 + rng() % (len - 1);
                    ++d.truncated;
                }
                if (!d.holding && pct(rng) < reorder) {
                    d.held.assign(buf.begin(), buf.begin() + static_cast<long>(len));
                    d.holding = true;
                    d.heldAt = now;
                    ++d.reordered;
                    continue;
                }
                sendTo(*d.out, buf.data(), len);
                ++d.sent;
                if (pct(rng) < dup) {
                    sendTo(*d.out, buf.data(), len);
                    ++d.dup;
                    ++d.sent;
                }
                if (d.holding) {
                    sendTo(*d.out, d.held.data(), d.held.size());
                    d.holding = false;
                    ++d.sent;
                }
            }
        }
    }
    for (Direction& d : dirs)
        std::printf("udprelay: %s received %llu sent %llu lost %llu dup %llu reordered %llu corrupted %llu "
                    "truncated %llu foreign %llu\n",
                    d.name, (unsigned long long)d.received, (unsigned long long)d.sent,
                    (unsigned long long)d.lost, (unsigned long long)d.dup, (unsigned long long)d.reordered,
                    (unsigned long long)d.corrupted, (unsigned long long)d.truncated,
                    (unsigned long long)d.foreign);
    Win::socketClose(a.fd);
    Win::socketClose(b.fd);
    return 0;
}
