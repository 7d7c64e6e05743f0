// Fuzz target of the tool database's limits: each input picks a limit (file
// bytes, line bytes, records, entities of one shape, tools of one head,
// variables of one device, name bytes), a count from two below to two above
// it, and the bytes of the comments, empty lines and line ends laid between
// the records. A database within the limit reads whole; one past it is
// refused at the line that crosses it, with no records.
#include "TarvoDatabase.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace ZemoTrv;

// The fuzz bytes after the header, handed out one at a time (0 when spent).
struct Bytes {
    const std::uint8_t* p;
    std::size_t n;
    std::size_t at = 0;
    std::uint8_t next() { return at < n ? p[at++] : 0; }
};

struct Text {
    std::string s;
    int lines = 0;
    // Ends a line with LF or CR LF, and sometimes lays a comment or an empty
    // line after it (neither counts as a record).
    void end(Bytes& b, bool filler) {
        const std::uint8_t c = b.next();
        s += (c & 1) ? "\r\n" : "\n";
        ++lines;
        if (!filler) return;
        if (c & 2) {
            s += (c & 4) ? "   \t\n" : "\n";
            ++lines;
        }
        if (c & 8) {
            s += "# ";
            for (std::uint8_t k = 0, len = static_cast<std::uint8_t>(b.next() & 15); k < len; ++k) {
                const std::uint8_t x = b.next();
                s += (x == '\n' || x == '\r' || x == 0) ? ' ' : static_cast<char>(x);
            }
            s += '\n';
            ++lines;
        }
    }
    // Lines 1 to count of line(i), each ended (with a filler after it when
    // its number has none of fillerMask's bits); the line of number limit + 1
    // is the one that crosses the limit.
    template <class Line>
    void records(Bytes& b, std::size_t count, std::size_t limit, std::size_t fillerMask, int& crossing, Line line) {
        for (std::size_t i = 1; i <= count; ++i) {
            s += line(i);
            if (i == limit + 1) crossing = lines + 1;
            end(b, (i & fillerMask) == 0);
        }
    }
};

// A comment padding a line to exactly `len` bytes (without its line end).
void padTo(std::string& s, std::size_t lineStart, std::size_t len) {
    const std::size_t have = s.size() - lineStart;
    if (have >= len) return;
    s += '#';
    s.append(len - have - 1, 'x');
}

void check(bool cond) {
    if (!cond) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int kind = data[0] % 7;
    const int delta = static_cast<int>(data[1] % 5) - 2;
    Bytes b{data + 2, size - 2};
    Text t;
    std::size_t limit = 0;
    int crossing = 0;  // the line that crosses the limit, 0 for the file as a whole
    switch (kind) {
    case 0: {  // file bytes: one record, the rest comment lines of 4,000 bytes
        limit = kMaxDatabaseBytes;
        const std::size_t want = limit + delta;
        t.s = "TOOL 1 d=10\n";
        while (t.s.size() < want) {
            const std::size_t room = want - t.s.size();
            if (room == 1) {
                t.s += '\n';
                break;
            }
            const std::size_t len = std::min<std::size_t>(room - 1, 4000);
            t.s += '#';
            t.s.append(len - 1, static_cast<char>('a' + b.next() % 26));
            t.s += '\n';
        }
        check(t.s.size() == want);
        break;
    }
    case 1: {  // line bytes: a record padded by its comment
        limit = kMaxDatabaseLineBytes;
        t.s = "VAR a 1";
        t.end(b, true);
        const std::size_t start = t.s.size();
        t.s += "TOOL 7 l=5 ";
        padTo(t.s, start, limit + delta);
        t.end(b, false);
        break;
    }
    case 2: {  // records
        limit = kMaxDatabaseRecords;
        t.records(b, limit + delta, limit, 1023, crossing,
                  [](std::size_t i) { return "VAR v " + std::to_string(i % 1000); });
        break;
    }
    case 3: {  // entities of one shape
        limit = kMaxShapeEntities;
        t.s = "TOOL 1 d=4";
        t.end(b, true);
        t.records(b, limit + delta, limit, 255, crossing,
                  [](std::size_t i) { return std::string((i & 1) ? "G1 1 " : "G0 0 ") + std::to_string(i % 97); });
        break;
    }
    case 4: {  // tools of one head
        limit = kMaxHeadTools;
        t.s = "HEAD 1 box=1/1/1";
        t.end(b, true);
        t.records(b, limit + delta, limit, 0, crossing,
                  [](std::size_t i) { return "HEADTOOL " + std::to_string(i + 1); });
        break;
    }
    case 5: {  // variables of one device, all on one line
        limit = kMaxDeviceVariables;
        t.s = "DEVICE dev holder=2";
        for (std::size_t i = 1; i <= limit + delta; ++i) t.s += " var:v" + std::to_string(i) + "=1";
        if (limit + delta > limit) crossing = 1;
        t.end(b, true);
        break;
    }
    default: {  // name bytes
        limit = kMaxNameBytes;
        t.s = "VAR a 2";
        t.end(b, true);
        if (limit + delta > limit) crossing = t.lines + 1;
        t.s += "VAR " + std::string(limit + delta, 'n') + " 3";
        t.end(b, true);
        break;
    }
    }
    if (kind == 1) {  // the padded line is the last one
        int lines = 0;
        for (char c : t.s) lines += c == '\n';
        if (delta > 0) crossing = lines;
    }
    TarvoDatabase db;
    TarvoDatabaseError error;
    const bool ok = parseTarvoDatabase(t.s, db, error);
    if (delta <= 0) {
        check(ok && error.message.empty());
        return 0;
    }
    check(!ok && !error.message.empty());
    check(db.tools.empty() && db.heads.empty() && db.variables.empty() && db.devices.empty() && db.operations.empty());
    check(error.line == crossing);
    return 0;
}
