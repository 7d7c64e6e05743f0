// The settings file parser (see Ini.h for the format).
//
// Callers: QrEnv.cpp, once per change of the settings file; the fuzz target.
// Never: read outside the text; throw on any input.
#include "Ini.h"

namespace Win::detail {
namespace {

// '\n' is absent because parse has already split on it; '\r' is present so that trim also removes
// the tail of a "\r\n" ending.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The zero byte keeps the pairs "ab"/"c" and "a"/"bc" apart. forEach splits the stored key at the
// first zero, so a section must never contain one; parse ensures this by skipping such lines.
std::string lowerKey(std::string_view section, std::string_view key) {
    std::string k;
    k.reserve(section.size() + 1 + key.size());
    for (char c : section) k += lower(c);
    k += '\0';
    for (char c : key) k += lower(c);
    return k;
}

}  // namespace

bool iniNameEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

void IniData::parse(std::string_view text) {
    values_.clear();
    std::string section;
    bool inSection = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // After a last line without '\n' this is one past the text's size, which still ends the
        // loop.
        pos = end + 1;
        if (line.find('\0') != std::string_view::npos) continue;
        line = trim(line);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            const size_t close = line.find(']');
            if (close == std::string_view::npos) {
                inSection = false;
                continue;
            }
            // For "[ Net ]" close is 6, so the five characters " Net " are taken and trimmed to
            // "Net". Text after the ']' is ignored.
            section = std::string(trim(line.substr(1, close - 1)));
            inSection = true;
            continue;
        }
        if (!inSection) continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));
        if (key.empty()) continue;
        // The length check keeps a lone quote, which is both front and back, as the value. Blanks
        // inside the quotes survive, since trimming came first.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        values_.try_emplace(lowerKey(section, key), value);   // the first one counts
    }
}

// The pointer refers into the table, so the next parse call invalidates it.
const std::string* IniData::find(std::string_view section, std::string_view key) const {
    const auto it = values_.find(lowerKey(section, key));
    return it == values_.end() ? nullptr : &it->second;
}

std::optional<i32> parseIniInt(std::string_view text) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A bare "0x" loses its prefix here and then yields nothing for lack of digits, not 0.
    const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex) text.remove_prefix(2);
    u64 value = 0;
    size_t digits = 0;
    const u64 limit = negative ? 2147483648ull : (hex ? 0xFFFFFFFFull : 2147483647ull);
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else break;
        value = value * (hex ? 16u : 10u) + static_cast<u64>(d);
        // Checking after each digit keeps value within 32 bits before the next multiplication, so
        // the u64 cannot wrap however long the text is.
        if (value > limit) return std::nullopt;
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    const u32 bits = static_cast<u32>(value);
    // Negating as unsigned avoids signed overflow: "-2147483648" gives bits 0x80000000, which
    // negate to themselves and convert to the lowest i32. "0xFFFFFFFF" becomes -1.
    return static_cast<i32>(negative ? 0u - bits : bits);
}

}  // namespace Win::detail
