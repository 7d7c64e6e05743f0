// The command lines of the modem stand-in (modemsim) in command mode: the
// bytes from the library's side cut into AT commands. A line ends at CR; LF is
// dropped; a line keeps at most 256 characters (the rest is dropped up to its
// CR); a line that does not start with "AT" (any case) is no command.
//
// Callers: modemsim's loop, once per read in command mode; the fuzz target.
// Never: keep more than one line's characters.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace modemsim {

enum class AtKind { kDial, kHangUp, kOther };

struct AtCommand {
    std::string text;  // as received, "AT" included, without its CR
    AtKind kind;       // by the character after "AT": D dials, H hangs up
};

class AtLines {
public:
    static constexpr std::size_t kMaxLineChars = 256;
    // Appends the commands these bytes complete, in order.
    void feed(const char* p, std::size_t n, std::vector<AtCommand>* out);

private:
    std::string line_;
};

}  // namespace modemsim
