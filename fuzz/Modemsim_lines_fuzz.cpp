// Fuzz target of the modem stand-in's AT command lines: the input, after its
// first byte, is what the library's side sends in command mode, cut into
// reads by lengths drawn from the first byte's seed. The commands do not
// depend on how the bytes were cut; each starts with "AT" (any case), holds
// no CR or LF and at most 256 characters, has the kind its third character
// gives, and there are no more of them than CRs.
#include "modemsim_lines.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool cond) {
    if (!cond) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const char* p = reinterpret_cast<const char*>(data + 1);
    const std::size_t n = size - 1;
    std::vector<modemsim::AtCommand> whole, cut;
    modemsim::AtLines a, b;
    a.feed(p, n, &whole);
    std::uint32_t seed = data[0] * 2654435761u + 1;
    for (std::size_t at = 0; at < n;) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t len = std::min<std::size_t>(n - at, 1 + (seed >> 16) % 300);
        b.feed(p + at, len, &cut);
        at += len;
    }
    check(whole.size() == cut.size());
    check(whole.size() <= static_cast<std::size_t>(std::count(p, p + n, '\r')));
    for (std::size_t i = 0; i < whole.size(); ++i) {
        const modemsim::AtCommand& c = whole[i];
        check(c.text == cut[i].text && c.kind == cut[i].kind);
        check(c.text.size() >= 2 && c.text.size() <= modemsim::AtLines::kMaxLineChars);
        check((c.text[0] == 'A' || c.text[0] == 'a') && (c.text[1] == 'T' || c.text[1] == 't'));
        check(c.text.find_first_of("\r\n") == std::string::npos);
        const char k = c.text.size() > 2 ? c.text[2] : '\0';
        const modemsim::AtKind want = (k == 'D' || k == 'd')   ? modemsim::AtKind::kDial
                                      : (k == 'H' || k == 'h') ? modemsim::AtKind::kHangUp
                                                               : modemsim::AtKind::kOther;
        check(c.kind == want);
    }
    return 0;
}
