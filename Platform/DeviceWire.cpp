// The one definition of the device-link socket name shared by both ends of
// a device connection (the Win32 stand-in's device handles and the driver
// host). Built into the platform library, so every program that links it
// agrees on the name.
//
// Callers: CreateFile of "\\.\<Name>" (once per open) and the driver host
// (once per symbolic link). Never: keep case differences (link names are
// case-insensitive), produce a name longer than an abstract socket address
// holds (the caller checks the length against sockaddr_un).
#include "DeviceWire.h"

#include <cctype>

namespace DevWire {

std::string socketName(std::string_view ns, std::string_view linkName) {
    std::string out = "nx.";
    out.append(ns);
    out += ".dev.";
    for (char c : linkName) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace DevWire
