// CfgText.h - text layer of the engine's configuration files: decoding of the
// file bytes (UTF-8, or UTF-16/UTF-32 named by a byte-order mark), splitting
// into lines, white-space trimming, and the invariant-culture numbers every
// configuration, colour, panel and view text uses ("." as the decimal point
// whatever the locale of the process).
//
// Who calls it: the machine tree loader (once per file), MachineConfiguration
// for every numeric read (load time and object rebuilds), the tools and the
// fuzz targets. Stateless; any thread may call it.
// Never: depend on the C or C++ locale, throw from a parser (they answer a
// NumberStatus; the callers that know the key and line throw CfgError), read
// past the end of the bytes it is given.
#pragma once

#include "NxTypes.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ZemoGph {

// The error of a configuration value that cannot be used: it names the key,
// the text, the node (complete name or first field) and the 1-based line of
// the file (0 when the text did not come from a file).
class CfgError : public std::runtime_error {
public:
    enum class Kind {
        Format,    // not a number of the kind asked for (empty, letters, a variable reference)
        Overflow,  // a number outside the range of its type
        Io,        // a file that exists but cannot be read
    };
    CfgError(Kind kind, std::string key, std::string text, std::string node, int line);

    Kind kind() const { return kind_; }
    const std::string& key() const { return key_; }
    const std::string& text() const { return text_; }
    const std::string& node() const { return node_; }
    int line() const { return line_; }

private:
    Kind kind_;
    std::string key_, text_, node_;
    int line_;
};

class CfgText {
public:
    enum class NumberStatus { Ok, Format, Overflow };

    // The largest size (mm) of a tool, stock or object: no machine the
    // engine models is larger than 100 m. A size beyond it, or one that is
    // not finite, is refused.
    static constexpr double kMaxSizeMm = 100000.0;
    static bool isSize(double mm) { return std::isfinite(mm) && mm >= -kMaxSizeMm && mm <= kMaxSizeMm; }

    // ---- files ----
    // The whole file's bytes, the file closed on return; false when it cannot
    // be opened or a read fails (out then holds what was read).
    static bool readFile(const std::string& path, std::string& out);

    // ---- decoding ----
    // Bytes to UTF-8. A byte-order mark selects UTF-8 (EF BB BF), UTF-32 LE
    // (FF FE 00 00), UTF-32 BE (00 00 FE FF), UTF-16 LE (FF FE) or UTF-16 BE
    // (FE FF) and is dropped; without one the bytes are UTF-8. Every byte
    // sequence that cannot be decoded (and every lone surrogate) becomes U+FFFD.
    static std::string decode(std::string_view bytes);
    // Lines ended by CR, LF or CR LF; a last line without an end counts, an
    // end at the very end of the text adds no empty line.
    static std::vector<std::string> splitLines(std::string_view text);
    // decode + splitLines.
    static std::vector<std::string> decodeLines(std::string_view bytes);

    // ---- white space (the Unicode white-space set of the host runtime) ----
    static bool isWhiteSpace(char32_t c);
    // Text must be valid UTF-8 (as decode gives it); invalid bytes are kept.
    static std::string_view trim(std::string_view text);
    static std::string_view trimStart(std::string_view text);
    static std::string_view trimEnd(std::string_view text);
    // Number of characters (code points) of valid UTF-8 text.
    static size_t charCount(std::string_view text);

    // ---- numbers ----
    // Decimal double: optional blanks, an optional "+" or "-", digits with
    // an optional "." and an optional exponent (e/E, sign, digits), optional
    // blanks. Infinity and NaN texts are refused (Format); a magnitude beyond
    // the double range is Overflow; one below it reads as 0.
    static NumberStatus parseDouble(std::string_view text, double& value);
    // Decimal integers: optional blanks and sign, digits only.
    static NumberStatus parseInt16(std::string_view text, i16& value);
    static NumberStatus parseInt32(std::string_view text, i32& value);
    // A double to an integer: nearest, halves to even; NaN or out of range is Overflow.
    static NumberStatus roundToInt32(double v, i32& value);
    static NumberStatus roundToInt16(double v, i16& value);

    // General format with up to 15 significant digits, "." as decimal point,
    // scientific form "d.dddE-17" / "1E+15" when the exponent is below -4 or
    // at least 15; -0 is "0"; "NaN", "Infinity", "-Infinity".
    static std::string formatDouble(double v);
    static std::string formatInt(long long v);
};

}  // namespace ZemoGph
