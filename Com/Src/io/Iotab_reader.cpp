// The reader of the I/O redirection table file: the line rules (comments,
// blanks, the 80-character limit), the scan of one declaration into its six
// fields, the line checks (catalogue, name, limits, the duplicate rules) and
// the expansion entries of the EAI and EAQ boards.
//
// Callers: dcomp_tab_io and CheckIoRedir (once per table, at start-up),
// nxiotab, the CN stand-in and the fuzz target (readIoTableText).
//
// The file, byte by byte:
//   "//"        a comment to the end of the line; it and its line feed end the line
//   "/" + c     "/" is an ordinary character, c is read as usual; a "/" that is
//               the file's last byte is dropped
//   TAB         a blank;  CR, 0x1A dropped;  LF ends the line
//   81st character of a line: the whole read fails with 4116
// A declaration: TYPE NAME NODE BOARD OFFSET [, OPTION]; fields apart by
// blanks, one comma or both; NODE, BOARD, OFFSET decimal (0..255) or NONE
// (255), SIM (1), NPR (2); OPTION SIM/1, NPR/2, NONE or another number.
//
// Invariants:
//  1. A line that fails enters nothing; one that passes enters its entry and
//     all of its expansion entries.
//  2. Word numbers in the result are distinct and below maxIos, so the result
//     never holds more than maxIos entries.
// Never: read past the text's end; keep a name of 30 characters or more.
#include "Iotab.h"

#include <cstdio>
#include <memory>
#include <new>
#include <string>

namespace {

constexpr u32 kWordChars = 30;  // TYPE and NAME: a longer word is cut here

enum class Option : u8 { kNone, kSim, kNpr };

// A number field or OPTION: a value, and whether it was written as SIM or NPR.
struct NumberField {
    u32 code = 0;  // 0 good, else 4097
    u8 value = 0;
    bool keyword = false;  // SIM or NPR
};

bool isBlank(char c) { return c == ' '; }
bool ends(char c) { return c == ' ' || c == ','; }

bool equalsNoCase(std::string_view a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i) {
        char x = a[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (x != b[i]) return false;
    }
    return i == a.size() && b[i] == 0;
}

// Reads the fields of one line left to right.
class Scanner {
public:
    explicit Scanner(std::string_view line) : s_(line) {}

    void skipBlanks() {
        while (p_ < s_.size() && isBlank(s_[p_])) ++p_;
    }
    bool atEnd() const { return p_ >= s_.size(); }
    char peek() const { return s_[p_]; }
    void advance() { ++p_; }

    // Blanks, at most one comma, blanks; false when the next field is missing.
    bool separator() {
        skipBlanks();
        if (!atEnd() && peek() == ',') {
            ++p_;
            skipBlanks();
        }
        return !atEnd() && peek() != ',';
    }

    // TYPE or NAME: up to the next blank or comma, at most 30 characters.
    std::string_view word() {
        const size_t start = p_;
        while (p_ < s_.size() && !ends(s_[p_]) && p_ - start < kWordChars) ++p_;
        return s_.substr(start, p_ - start);
    }

    // A number field: up to the next blank or comma.
    NumberField number() {
        const size_t start = p_;
        while (p_ < s_.size() && !ends(s_[p_])) ++p_;
        const std::string_view t = s_.substr(start, p_ - start);
        NumberField f;
        if (t == "NONE") {
            f.value = kIoNoLimit;
        } else if (equalsNoCase(t, "SIM")) {
            f.value = 1;
            f.keyword = true;
        } else if (equalsNoCase(t, "NPR")) {
            f.value = 2;
            f.keyword = true;
        } else {
            u32 v = 0;
            for (char c : t) {
                if (c < '0' || c > '9') {
                    f.code = kErrInvalidNumInt;
                    return f;
                }
                v = v * 10 + static_cast<u32>(c - '0');
                if (v > 255) {  // a byte cannot hold it: refused, never wrapped
                    f.code = kErrInvalidNumInt;
                    return f;
                }
            }
            f.value = static_cast<u8>(v);
        }
        return f;
    }

private:
    std::string_view s_;
    size_t p_ = 0;
};

struct Declaration {
    std::string_view type, name;
    u8 node = 0, board = 0, offset = 0;
    Option option = Option::kNone;
};

// The scan of a non-blank line: 0, 4097, 4101 or 4106.
u32 scanLine(std::string_view line, Declaration* d) {
    Scanner sc(line);
    sc.skipBlanks();
    if (sc.atEnd() || sc.peek() == ',') return kErrExpectedDefinitionSymbol;
    d->type = sc.word();
    if (!sc.separator()) return kErrExpectedDefinitionSymbol;
    d->name = sc.word();
    u8* numbers[3] = {&d->node, &d->board, &d->offset};
    NumberField f;
    for (u8* n : numbers) {
        if (!sc.separator()) return kErrExpectedDefinitionSymbol;
        f = sc.number();
        if (f.code) return f.code;
        *n = f.value;
    }
    sc.skipBlanks();
    if (sc.atEnd()) return 0;
    if (sc.peek() != ',' || f.keyword) return kErrInvalidResourceType;  // SIM or NPR as OFFSET: no OPTION
    sc.advance();
    sc.skipBlanks();
    if (sc.atEnd()) return kErrExpectedDefinitionSymbol;
    const NumberField o = sc.number();
    if (o.code) return o.code;
    if (o.value == 1) d->option = Option::kSim;
    else if (o.value == 2) d->option = Option::kNpr;
    sc.skipBlanks();
    return sc.atEnd() ? 0 : kErrInvalidResourceType;
}

bool oneOf(u8 t, std::initializer_list<u8> list) {
    for (u8 x : list)
        if (x == t) return true;
    return false;
}

// The duplicate rules of a new entry against the table so far: 0 or 4108.
u32 checkDuplicates(const s_io_user_tab& n, const std::vector<s_io_user_tab>& table) {
    const u8 t = n.type;
    const bool sameOffsetSameType = oneOf(t, {kIoMI, kIoMQ, kIoMDI, kIoMDQ, kIoEAQ, kIoFI, kIoLCI, kIoMAI, kIoMAQ});
    const bool expansionInput = oneOf(t, {kIoEAI, kIoEBI, kIoECI, kIoEDI});
    const bool axisBus = t == kIoXBI || t == kIoXBQ;
    const bool axisShared = oneOf(t, {kIoXI, kIoXQ, kIoXHI, kIoXHQ, kIoLMI, kIoLMQ});
    const bool canOpen = t == kIoCI || t == kIoCQ;
    u32 tolerated = 0;
    for (const s_io_user_tab& e : table) {
        if (sameOffsetSameType) {
            if (e.type == t && e.offset == n.offset) return kErrResourceAlreadyDefined;
        } else if (expansionInput) {
            if (oneOf(e.type, {kIoEAI, kIoEBI, kIoECI, kIoEDI}) && e.offset == n.offset)
                return kErrResourceAlreadyDefined;
        } else if (t == kIoBAI) {
            if (e.type == kIoBAI && e.board == n.board && e.offset == n.offset) return kErrResourceAlreadyDefined;
        } else if (axisBus) {
            if (e.type == t && e.board == n.board && e.offset == n.offset && ++tolerated > 1)
                return kErrResourceAlreadyDefined;
        } else if (!canOpen && e.node == n.node && e.board == n.board && e.offset == n.offset) {
            if (!axisShared || ++tolerated > 1) return kErrResourceAlreadyDefined;
        }
    }
    return 0;
}

void setName(s_io_user_tab* e, std::string_view name) {
    std::memset(e->user_name, 0, sizeof e->user_name);
    std::memcpy(e->user_name, name.data(), name.size() < kIoNameChars - 1 ? name.size() : kIoNameChars - 1);
}

// The line rules and the checks of each declaration, fed in pieces.
class TableReader {
public:
    TableReader(const IoReadOptions& o, IoReadResult* out) : opt_(o), out_(out) {
        if (opt_.maxIos > kMaxIos) opt_.maxIos = static_cast<u16>(kMaxIos);
        *out_ = IoReadResult{};
        used_.assign(opt_.maxIos, false);
    }

    void feed(const char* data, size_t size) {
        for (size_t i = 0; i < size && !out_->aborted; ++i) {
            char c = data[i];
            if (slashPending_) {
                slashPending_ = false;
                if (c == '/') {
                    comment_ = true;
                    continue;
                }
                add('/');
                if (out_->aborted) return;
            }
            if (comment_) {
                if (c == '\n') newLine();
                continue;
            }
            switch (c) {
            case '/': slashPending_ = true; break;  // decided by the next byte
            case '\r':
            case 0x1A: break;
            case '\n': newLine(); break;
            case '\t': add(' '); break;
            default: add(c); break;
            }
        }
    }

    void finish() {
        if (out_->aborted) return;
        slashPending_ = false;  // a "/" as the last byte is dropped
        if (!line_.empty()) judge(lineFeeds_, lineFeeds_ + 1);
        line_.clear();
    }

private:
    void add(char c) {
        if (line_.size() >= kIoLineChars) {
            out_->aborted = true;
            out_->code = kErrRedirTabNotPresent;
            out_->line = lineFeeds_ + 1;
            out_->errors.push_back({kErrRedirTabNotPresent, lineFeeds_ + 1, lineFeeds_ + 1});
            out_->entries.clear();
            return;
        }
        line_.push_back(c);
    }

    void newLine() {
        ++lineFeeds_;
        comment_ = false;
        judge(lineFeeds_, lineFeeds_);
        line_.clear();
    }

    void judge(u32 line, u32 realLine) {
        if (line_.find_first_not_of(' ') == std::string::npos) return;
        const u32 code = declare(line_);
        if (code != 0) {
            out_->code = code;
            out_->line = line;
            out_->errors.push_back({code, line, realLine});
        }
    }

    // Scans and checks one line and enters it with its expansions.
    u32 declare(std::string_view text) {
        Declaration d;
        if (u32 e = scanLine(text, &d)) return e;
        const IoTypeRow* row = ioTypeRowByMnemonic(d.type);
        if (row == nullptr) return kErrInvalidResourceType;
        u16 word = 0;
        if (d.name.empty() || d.name[0] != row->direction) return kErrInvalidResourceType;
        if (d.name.size() >= kIoNameChars || !ioWordOfName(d.name.data(), static_cast<u32>(d.name.size()), &word))
            return kErrInvalidResourceType;
        if (word >= opt_.maxIos) return kErrInvalidNumInt;
        if ((row->maxNode != kIoNoLimit && d.node >= row->maxNode) ||
            (row->maxBoard != kIoNoLimit && d.board >= row->maxBoard) ||
            (row->maxOffset != kIoNoLimit && d.offset >= row->maxOffset))
            return kErrInvalidNumInt;

        s_io_user_tab n{};
        setName(&n, d.name);
        n.type = row->code;
        n.node = d.node;
        n.board = d.board;
        n.offset = d.offset;
        if (used_[word]) return kErrResourceAlreadyDefined;  // same name or same number
        if (u32 e = checkDuplicates(n, out_->entries)) return e;

        Option option = opt_.lrbId == kNoBoardType ? Option::kSim : d.option;
        if (option == Option::kSim) n.HwPresent = 0;
        else if (opt_.lrbId == kFpgaBoardType && !(n.type == kIoMI && n.offset >= 2)) n.HwPresent = opt_.hasChannel ? 0 : 1;
        else n.HwPresent = 1;
        n.bNoPlcRefresh = option == Option::kNpr ? 1 : 0;

        u32 more = 0;
        if (n.type == kIoEAI && n.offset == 8) more = 5;
        if (n.type == kIoEAQ && n.offset == 6) more = 6;
        for (u32 k = 1; k <= more; ++k) {
            const u32 w = word + k;
            if (w >= opt_.maxIos) return kErrInvalidNumInt;
            if (used_[w]) return kErrResourceAlreadyDefined;
        }
        out_->entries.push_back(n);
        used_[word] = true;
        for (u32 k = 1; k <= more; ++k) {
            s_io_user_tab x = n;
            char name[kIoNameChars];
            std::snprintf(name, sizeof name, "%c%c%u", n.user_name[0], n.user_name[1], word + k);
            setName(&x, name);
            x.offset = static_cast<u8>(n.offset + k);
            out_->entries.push_back(x);
            used_[word + k] = true;
        }
        return 0;
    }

    static constexpr u8 kNoBoardType = 15;
    static constexpr u8 kFpgaBoardType = 11;

    IoReadOptions opt_;
    IoReadResult* out_;
    std::vector<bool> used_;  // word numbers in the table
    std::string line_;
    u32 lineFeeds_ = 0;
    bool comment_ = false;
    bool slashPending_ = false;
};

}  // namespace

void readIoTableText(const char* data, size_t size, const IoReadOptions& options, IoReadResult* out) {
    try {
        TableReader r(options, out);
        r.feed(data, size);
        r.finish();
    } catch (const std::bad_alloc&) {
        *out = IoReadResult{};
        out->code = kErrInsufficientRamSpace;
        out->aborted = true;
    }
}

u32 read_redirtab_file(const char* fileName, const IoReadOptions& options, IoReadResult* out) {
    *out = IoReadResult{};
    if (fileName == nullptr || fileName[0] == 0) {
        out->code = kErrRedirTabNotPresent;
        out->aborted = true;
        return out->code;
    }
    const std::string path = Win::hostPath(fileName);
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) {
        out->code = kErrRedirTabNotPresent;
        out->aborted = true;
        return out->code;
    }
    try {
        TableReader r(options, out);
        char buf[16384];
        for (;;) {
            const size_t n = std::fread(buf, 1, sizeof buf, f.get());
            if (n > 0) r.feed(buf, n);
            if (out->aborted) return out->code;
            if (n < sizeof buf) break;
        }
        if (std::ferror(f.get())) {
            *out = IoReadResult{};
            out->code = kErrRedirTabNotPresent;
            out->aborted = true;
            return out->code;
        }
        r.finish();
    } catch (const std::bad_alloc&) {
        *out = IoReadResult{};
        out->code = kErrInsufficientRamSpace;
        out->aborted = true;
    }
    return out->code;
}
