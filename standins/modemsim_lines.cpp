// Command lines of the modem stand-in (see modemsim_lines.h).
#include "modemsim_lines.h"

namespace modemsim {

// Characters gather in line_ across calls, so a command split over two reads is still recognised
// once its CR arrives.
void AtLines::feed(const char* p, std::size_t n, std::vector<AtCommand>* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const char c = p[i];
        if (c == '\r') {
            if (line_.size() >= 2 && (line_[0] == 'A' || line_[0] == 'a') && (line_[1] == 'T' || line_[1] == 't')) {
                // A bare "AT" has no third character, so '\0' makes it kOther; "atdt5" gives 'd'
                // and kDial.
                const char k = line_.size() > 2 ? line_[2] : '\0';
                const AtKind kind = (k == 'D' || k == 'd')   ? AtKind::kDial
                                    : (k == 'H' || k == 'h') ? AtKind::kHangUp
                                                             : AtKind::kOther;
                out->push_back({line_, kind});
            }
            // Rejected lines are cleared too, or their text would prefix the next command.
            line_.clear();
        } else if (c != '\n' && line_.size() < kMaxLineChars) {
            line_ += c;
        }
    }
}

}  // namespace modemsim
