// CfgText.cpp - decoding, lines, trimming and invariant numbers of the
// configuration texts.
//
// Who calls it: see CfgText.h. Runs at load time over every byte of a
// configuration file and for every numeric read of a configuration value.
// Never: consult a locale (std::from_chars / std::to_chars only), read outside
// the view it is given, throw from a parser.
#include "CfgText.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <cmath>
#include <limits>
#include <system_error>

namespace ZemoGph {

namespace {

std::string describe(CfgError::Kind kind, const std::string& key, const std::string& text,
                     const std::string& node, int line) {
    std::string what;
    switch (kind) {
    case CfgError::Kind::Format: what = "bad number"; break;
    case CfgError::Kind::Overflow: what = "number out of range"; break;
    case CfgError::Kind::Io: what = "cannot read file"; break;
    }
    if (!key.empty()) what += " in key \"" + key + "\"";
    what += ": \"" + text + "\"";
    if (!node.empty()) what += ", node \"" + node + "\"";
    if (line > 0) what += ", line " + std::to_string(line);
    return what;
}

constexpr char32_t kReplacement = 0xFFFD;

// Precondition: c is at most 0x10FFFF and no surrogate. Nothing is checked here, so the UTF-16 and
// UTF-32 decoders substitute kReplacement before they call. U+20AC takes the three-byte branch:
// 0xE0 | 0x02, 0x80 | 0x02, 0x80 | 0x2C, which is E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// One UTF-8 character at s[i]: its code point and length. An invalid sequence
// answers U+FFFD over its maximal valid prefix (at least one byte).
char32_t nextUtf8(std::string_view s, size_t i, size_t& len, bool* valid = nullptr) {
    // The caller guarantees i < s.size(). The valid flag exists because a properly encoded U+FFFD
    // and a failed sequence return the same code point; it starts false so the failure returns
    // need not set it.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (valid) *valid = false;
    if (b0 < 0x80) {
        if (valid) *valid = true;
        len = 1;
        return b0;
    }
    size_t need;
    char32_t c;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are not accepted as lead bytes: they could encode only values below 0x80, which a
    // single byte already covers.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // A stray continuation byte or an impossible lead byte consumes one byte, so the loops of
        // the callers still advance.
        len = 1;
        return kReplacement;
    }
    size_t k = 1;
    // Adds six bits per continuation byte and stops at the first one that does not fit. For E2 82
    // AC, c goes 0x02, 0x82, 0x20AC.
    for (; k <= need; ++k) {
        if (i + k >= s.size()) break;
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
        c = (c << 6) | (b & 0x3F);
    }
    // Here k is the number of bytes accepted, the lead included. E2 82 followed by 41 gives length
    // 2 and one U+FFFD; 41 stays unread and is decoded next as "A".
    if (k <= need) {
        len = k;
        return kReplacement;
    }
    len = need + 1;
    if (valid) *valid = true;
    return c;
}

void decodeUtf8(std::string_view s, std::string& out) {
    // Enough for valid input, which is copied byte for byte. One bad byte can become the three
    // bytes of U+FFFD, and then the string may have to grow again.
    out.reserve(out.size() + s.size());
    size_t i = 0;
    while (i < s.size()) {
        // Fast path: a run of ASCII.
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            size_t j = i + 1;
            while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
            out.append(s.substr(i, j - i));
            i = j;
            continue;
        }
        size_t len = 1;
        bool valid = false;
        nextUtf8(s, i, len, &valid);
        if (valid)
            out.append(s.substr(i, len));
        else
            appendUtf8(out, kReplacement);
        i += len;
    }
}

void decodeUtf16(std::string_view s, bool bigEndian, std::string& out) {
    auto unit = [&](size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
        return bigEndian ? (char32_t(a) << 8 | b) : (char32_t(b) << 8 | a);
    };
    size_t i = 0;
    // A unit needs two bytes, so the loop ends with at most one byte over.
    while (i + 1 < s.size()) {
        char32_t u = unit(i);
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < s.size()) {
                char32_t v = unit(i);
                if (v >= 0xDC00 && v <= 0xDFFF) {
                    i += 2;
                    // Joins a surrogate pair into one code point. D83D DE00 gives 0x10000 + (0x3D
                    // << 10) + 0x200 = 0x1F600.
                    appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                    continue;
                }
            }
            // A high surrogate without its partner. The index has not moved past the following
            // unit, so that unit is decoded on its own in the next round and no good character is
            // lost.
            appendUtf8(out, kReplacement);
        } else if (isSurrogate(u)) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, u);
        }
    }
    if (i < s.size()) appendUtf8(out, kReplacement);  // an odd last byte
}

void decodeUtf32(std::string_view s, bool bigEndian, std::string& out) {
    size_t i = 0;
    for (; i + 3 < s.size(); i += 4) {
        char32_t c = 0;
        for (int k = 0; k < 4; ++k) {
            // Picks the bytes from most to least significant in both byte orders, so the shift
            // below is the same for either.
            const auto b = static_cast<unsigned char>(s[i + (bigEndian ? k : 3 - k)]);
            c = (c << 8) | b;
        }
        appendUtf8(out, (c > 0x10FFFF || isSurrogate(c)) ? kReplacement : c);
    }
    if (i < s.size()) appendUtf8(out, kReplacement);  // a partial last unit
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal and is not
// read past its end.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// White space the number parsers skip (the host runtime's number white space).
bool isNumberBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Text made of blanks alone gives an empty view, which the number parsers answer with Format.
std::string_view stripNumberBlanks(std::string_view t) {
    size_t a = 0, b = t.size();
    while (a < b && isNumberBlank(t[a])) ++a;
    while (b > a && isNumberBlank(t[b - 1])) --b;
    return t.substr(a, b - a);
}

// Shared by the 16-bit and 32-bit parsers. The value is written on Ok alone, so a caller's default
// survives a failed parse.
template <class Int>
CfgText::NumberStatus parseInteger(std::string_view text, Int& value) {
    std::string_view t = stripNumberBlanks(text);
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return CfgText::NumberStatus::Format;
    // The whole text is checked before any digit is added up, so "99999x" read as an i16 is
    // Format, not Overflow.
    for (char c : t)
        if (c < '0' || c > '9') return CfgText::NumberStatus::Format;
    // Accumulate as a negative number so the minimum of the type fits.
    long long acc = 0;
    // The negative side reaches one further than the positive: for i16, "-32768" ends exactly on
    // this limit and is accepted.
    const long long limit = static_cast<long long>(std::numeric_limits<Int>::min());
    for (char c : t) {
        acc = acc * 10 - (c - '0');
        // Testing after each digit also keeps acc far from the ends of long long, however many
        // digits the text has.
        if (acc < limit) return CfgText::NumberStatus::Overflow;
    }
    if (!negative) {
        acc = -acc;
        // "32768" as an i16 passes the negative limit as -32768 and is caught here, since 32768 is
        // above 32767.
        if (acc > static_cast<long long>(std::numeric_limits<Int>::max())) return CfgText::NumberStatus::Overflow;
    }
    value = static_cast<Int>(acc);
    return CfgText::NumberStatus::Ok;
}

template <class Int>
CfgText::NumberStatus roundInteger(double v, Int& value) {
    // NaN compares false with both bounds below, so without this test it would reach the cast,
    // which is undefined for it. Infinities are caught by the bounds.
    if (std::isnan(v)) return CfgText::NumberStatus::Overflow;
    // Rounding comes before the range test: for i16, 32767.4 becomes 32767 and fits, while 32767.5
    // becomes 32768 and overflows. 2.5 gives 2 and 3.5 gives 4.
    const double r = std::nearbyint(v);  // the default rounding mode: nearest, halves to even
    if (r < static_cast<double>(std::numeric_limits<Int>::min()) ||
        r > static_cast<double>(std::numeric_limits<Int>::max()))
        return CfgText::NumberStatus::Overflow;
    value = static_cast<Int>(r);
    return CfgText::NumberStatus::Ok;
}

}  // namespace

// The base class is initialised first, so describe reads the strings before they are moved into
// the members.
CfgError::CfgError(Kind kind, std::string key, std::string text, std::string node, int line)
    : std::runtime_error(describe(kind, key, text, node, line)),
      kind_(kind),
      key_(std::move(key)),
      text_(std::move(text)),
      node_(std::move(node)),
      line_(line) {}

std::string CfgText::decode(std::string_view bytes) {
    std::string out;
    // The order of the tests matters: FF FE 00 00 begins with FF FE, so UTF-32 LE must be tried
    // before UTF-16 LE. The marks that contain zero bytes carry an explicit length, because a
    // plain literal would end at its first zero.
    if (startsWith(bytes, "\xEF\xBB\xBF")) {
        decodeUtf8(bytes.substr(3), out);
    } else if (startsWith(bytes, std::string_view("\xFF\xFE\x00\x00", 4))) {
        decodeUtf32(bytes.substr(4), false, out);
    } else if (startsWith(bytes, std::string_view("\x00\x00\xFE\xFF", 4))) {
        decodeUtf32(bytes.substr(4), true, out);
    } else if (startsWith(bytes, "\xFF\xFE")) {
        decodeUtf16(bytes.substr(2), false, out);
    } else if (startsWith(bytes, "\xFE\xFF")) {
        decodeUtf16(bytes.substr(2), true, out);
    } else {
        decodeUtf8(bytes, out);
    }
    return out;
}

// Returns copies of the lines without their ends. "a\r\nb\n\nc" gives "a", "b", an empty line and
// "c"; empty text gives no lines.
std::vector<std::string> CfgText::splitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0, i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.emplace_back(text.substr(start, i - start));
            // Steps over the LF of a CR LF pair; otherwise the pair would count as two ends and
            // add an empty line.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = ++i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

// The decoded text is a temporary, which is fine because splitLines returns strings of its own and
// no views.
std::vector<std::string> CfgText::decodeLines(std::string_view bytes) { return splitLines(decode(bytes)); }

bool CfgText::isWhiteSpace(char32_t c) {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view CfgText::trimStart(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        size_t len = 1;
        char32_t c = nextUtf8(text, i, len);
        // Malformed bytes decode to U+FFFD, which is not white space, so trimming stops at them.
        if (!isWhiteSpace(c)) break;
        i += len;
    }
    return text.substr(i);
}

std::string_view CfgText::trimEnd(std::string_view text) {
    size_t end = text.size();
    while (end > 0) {
        // Step back to the start of the last character.
        size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        size_t len = 1;
        char32_t c = nextUtf8(text, start, len);
        // The decoded character must end exactly at end. If it falls short, the tail is malformed
        // and is kept. For a trailing U+3000 (E3 80 80), start steps back two bytes, len is 3, and
        // all three go.
        if (start + len != end || !isWhiteSpace(c)) break;
        end = start;
    }
    return text.substr(0, end);
}

// The result is a view into the caller's text and must not outlive it.
std::string_view CfgText::trim(std::string_view text) { return trimStart(trimEnd(text)); }

// Counts the bytes that are not continuation bytes, which is one per character in valid UTF-8: the
// five bytes C3 A9 E2 82 AC count as 2.
size_t CfgText::charCount(std::string_view text) {
    size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Checks the grammar by hand before converting, so "inf", "nan" and a second sign end as Format.
// The value is written on Ok alone.
CfgText::NumberStatus CfgText::parseDouble(std::string_view text, double& value) {
    std::string_view t = stripNumberBlanks(text);
    bool negative = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    // Digits [. digits] [e [sign] digits], at least one mantissa digit.
    size_t i = 0, mantissaDigits = 0;
    int firstNonZero = -1, pointPos = -1;  // positions among the mantissa digits
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        if (firstNonZero < 0 && t[i] != '0') firstNonZero = static_cast<int>(mantissaDigits);
        ++i;
        ++mantissaDigits;
    }
    // The number of digits before the point; the count then runs on through the fraction, so both
    // positions share one scale.
    pointPos = static_cast<int>(mantissaDigits);
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            if (firstNonZero < 0 && t[i] != '0') firstNonZero = static_cast<int>(mantissaDigits);
            ++i;
            ++mantissaDigits;
        }
    }
    // ".5" and "5." pass, while ".", a lone sign and empty text do not.
    if (mantissaDigits == 0) return NumberStatus::Format;
    long long exponent = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool expNegative = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) expNegative = t[i++] == '-';
        size_t expDigits = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            // Stops growing once it reaches 100000, so a very long exponent cannot overflow; the
            // remaining digits are still checked and skipped.
            if (exponent < 100000) exponent = exponent * 10 + (t[i] - '0');
            ++i;
            ++expDigits;
        }
        if (expDigits == 0) return NumberStatus::Format;
        if (expNegative) exponent = -exponent;
    }
    if (i != t.size()) return NumberStatus::Format;
    // A zero mantissa is settled here, so "0e999999" is 0 whatever its exponent says. The sign is
    // kept.
    if (firstNonZero < 0) {
        value = negative ? -0.0 : 0.0;
        return NumberStatus::Ok;
    }
    double v = 0;
    // from_chars accepts no leading "+", which is one reason the sign was taken off first. Its
    // range error covers both too large and too small and leaves v unset, so the two are told
    // apart below.
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Decimal magnitude of the number: above the range overflows, below reads as 0.
        const long long magnitude = static_cast<long long>(pointPos) - firstNonZero + exponent;
        // "1e400" has pointPos 1, firstNonZero 0 and exponent 400, so 401: Overflow. "0.001e-400"
        // gives 1 - 3 - 400 = -402 and reads as 0.
        if (magnitude > 0) return NumberStatus::Overflow;
        value = negative ? -0.0 : 0.0;
        return NumberStatus::Ok;
    }
    if (ec != std::errc() || ptr != t.data() + t.size()) return NumberStatus::Format;
    if (std::isinf(v)) return NumberStatus::Overflow;
    value = negative ? -v : v;
    return NumberStatus::Ok;
}

CfgText::NumberStatus CfgText::parseInt16(std::string_view text, i16& value) { return parseInteger(text, value); }

CfgText::NumberStatus CfgText::parseInt32(std::string_view text, i32& value) { return parseInteger(text, value); }

CfgText::NumberStatus CfgText::roundToInt32(double v, i32& value) { return roundInteger(v, value); }

CfgText::NumberStatus CfgText::roundToInt16(double v, i16& value) { return roundInteger(v, value); }

bool CfgText::readFile(const std::string& path, std::string& out) {
    // Binary mode hands the bytes over unchanged; newline translation would damage UTF-16 and
    // UTF-32 text.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    // For an empty file this sets the fail bit of the output stream, which is not consulted, so an
    // empty file reads as success with empty text.
    all << in.rdbuf();
    out = std::move(all).str();
    return !in.bad();
}

std::string CfgText::formatDouble(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    // Catches -0 too, which to_chars would print with its sign.
    if (v == 0) return "0";
    char buf[64];
    // 15 digits hide binary rounding noise: 0.1 + 0.2 prints as "0.3". The price is that reading
    // the text back may give a neighbouring double.
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    if (ec != std::errc()) return "0";
    std::string s(buf, ptr);
    for (char& c : s)
        if (c == 'e') c = 'E';
    return s;
}

std::string CfgText::formatInt(long long v) {
    // The longest value, the minimum of long long, takes 20 characters, so the buffer is large
    // enough.
    char buf[32];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, ec == std::errc() ? ptr : buf);
}

}  // namespace ZemoGph
