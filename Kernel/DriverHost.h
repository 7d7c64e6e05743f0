// The driver host's server: serves every symbolic link of the loaded driver
// as the device socket of DeviceWire.h (one thread per connection, one file
// object per connection) until asked to stop, then sets the driver's unload
// in motion and waits for the connections to end.
//
// Callers: DriverHost.cpp (main of nxdrvhost), once.
// Never: read a request longer than DevWire::kMaxRequestBytes; answer a
// request without its reply header; let a client's malformed header reach
// the driver.
#pragma once

#include "KernelHost.h"

#include <atomic>
#include <string>
#include <vector>

namespace DrvHost {

class Server {
public:
    // Binds the device socket of every link (namespace `ns`); false with a
    // text in *error when one cannot be bound (another host serves it).
    bool bind(const std::string& ns, const std::vector<std::string>& links, std::string* error);
    // Accepts and serves until `stop` reads true (checked at least every
    // pollMs) or `keepGoing` returns false.
    void run(const std::atomic<bool>& stop, bool (*keepGoing)(void* ctx), void* ctx, u32 pollMs);
    // Stops accepting, ends the idle connections (their files are closed
    // through the driver), runs the driver's unload while requests in flight
    // finish through the driver's stop flag, and joins every connection.
    void shutdown(Kern::LoadedDriver& driver);
    ~Server();

private:
    struct Listener {
        int fd = -1;
        std::string link;
    };
    struct Connection;
    void accept(Listener& l);
    void reap(bool all);

    std::vector<Listener> listeners_;
    std::vector<Connection*> connections_;
};

// Serves one accepted connection on `fd` for `link` (the conversation of
// DeviceWire.h); returns when the client closes or misbehaves. `busy` is
// true while a request is inside the driver. Exposed for tests.
void serveConnection(int fd, const std::string& link, std::atomic<bool>* busy);

}  // namespace DrvHost
