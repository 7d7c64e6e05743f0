// Definition file reader: reads a definition file and every file it includes
// into one preprocessed text with its byte checksum and a record per file of
// the lines it gave; the tokenizer over that text (and over path strings); the
// #define constants; the last definition error with its file and line.
//
// Callers: the database installation and the tools' interface (once per
// start-up), the compiler (the tokenizer, once per token; the constants), the
// path resolver (its own tokenizer per query). The reader calls nothing above
// it: a section line reaches the compiler as a token.
//
// The preprocessing is exact: two processes agree on a database only when
// their texts and checksums are equal byte for byte, so every rule below is
// kept as it is, blanks and carriage returns included. A NUL byte in a file is
// refused (4106 at its line): it would end the text the compiler sees while
// the checksum and the line count went on.
//
// Invariants:
//  1. Nothing is written past the text buffer: it holds the sizes of all files
//     read plus one byte each, and preprocessing never lengthens a file.
//  2. At most kDefcnMaxFiles files are open in one text (this also ends
//     include cycles); a path never exceeds its record.
//  3. A token's text never exceeds its buffer; a number never exceeds 2^31 - 1.
#include "Defcn.h"

#include "Edge.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

#include "Win32.h"

namespace {

// ---- file access -------------------------------------------------------------------

void* stdOpen(void*, const char* path, u64* sizeBytes) {
    const std::string host = Win::hostPath(path);
    if (host.empty()) return nullptr;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(host, ec)) return nullptr;
    std::FILE* f = std::fopen(host.c_str(), "rb");
    if (!f) return nullptr;
    const u64 size = std::filesystem::file_size(host, ec);
    if (ec) {
        std::fclose(f);
        return nullptr;
    }
    *sizeBytes = size;
    return f;
}

int stdRead(void*, void* file, char* buffer, u32 maxBytes, u32* got) {
    auto* f = static_cast<std::FILE*>(file);
    const size_t n = std::fread(buffer, 1, maxBytes, f);
    *got = static_cast<u32>(n);
    return (n == 0 && std::ferror(f)) ? 1 : 0;
}

void stdClose(void*, void* file) { std::fclose(static_cast<std::FILE*>(file)); }

const DefcnFileOps kStdOps = {stdOpen, stdRead, stdClose, nullptr};
DefcnFileOps gOps = kStdOps;

// One open file read through a kDefcnReadBufferBytes buffer.
struct FileInput {
    void* file = nullptr;
    char buffer[kDefcnReadBufferBytes];
    u32 len = 0;
    u32 pos = 0;
    bool pending = false;  // a character read ahead and handed back
    char pendingChar = 0;
    bool pendingEof = false;

    // The next character: 0 with *eof, or 4147 when a read fails.
    u32 get(char* c, bool* eof) {
        if (pending) {
            pending = false;
            *c = pendingChar;
            *eof = pendingEof;
            return 0;
        }
        if (pos == len) {
            u32 got = 0;
            if (gOps.read(gOps.ctx, file, buffer, kDefcnReadBufferBytes, &got) != 0)
                return kErrDefcnReadFileError;
            len = got;
            pos = 0;
            if (got == 0) {
                *c = 0;
                *eof = true;
                return 0;
            }
        }
        *c = buffer[pos++];
        *eof = false;
        return 0;
    }
    void unget(char c, bool eof) {
        pending = true;
        pendingChar = c;
        pendingEof = eof;
    }
};

bool isSep(char c) { return c == '\\' || c == '/'; }

// The folder part of a path, its last separator included ("" when none).
std::string dirOf(const std::string& path) {
    for (size_t i = path.size(); i > 0; --i)
        if (isSep(path[i - 1])) return path.substr(0, i);
    if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
    return std::string();
}

// Folds "." and ".." of a path formed from a folder and a relative name; the
// separator is the folder's own.
std::string normalisePath(const std::string& dir, const std::string& name) {
    const std::string path = dir + name;
    const std::string& styled = dir.find_first_of("\\/") != std::string::npos ? dir : name;
    const char sep = styled.find('\\') != std::string::npos ? '\\' : '/';
    std::string prefix;
    size_t i = 0;
    if (path.size() >= 2 && path[1] == ':') {
        prefix = path.substr(0, 2);
        i = 2;
    }
    bool rooted = i < path.size() && isSep(path[i]);
    if (rooted) prefix += sep;
    std::vector<std::string> parts;
    while (i <= path.size()) {
        size_t j = i;
        while (j < path.size() && !isSep(path[j])) ++j;
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted && prefix.empty()) parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = prefix;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += sep;
        out += parts[k];
    }
    return out;
}

// An included name as a path: a name without a folder is taken from the
// including file's folder, a folder without a drive relative to that folder,
// a drive (or a rooted name) unchanged.
std::string resolveInclude(const std::string& includer, const std::string& name) {
    const bool drive = name.size() >= 2 && name[1] == ':' &&
                       ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    if (drive || (!name.empty() && isSep(name[0]))) return name;
    bool hasDir = false;
    for (char c : name)
        if (isSep(c)) hasDir = true;
    const std::string dir = dirOf(includer);
    if (!hasDir) return dir + name;
    return normalisePath(dir, name);
}

void placeError(u32 code, const char* file, u32 line) {
    DefcnState& d = gDefcn;
    d.DefcnError = static_cast<int>(code);
    if (d.readerErrorPlaced) return;
    d.readerErrorPlaced = true;
    defcnCopy(d.readerErrorFile, sizeof d.readerErrorFile, file ? file : "");
    d.readerErrorLine = line;
    d.tok.DefcnCurrentLine = static_cast<u32>(d.iMaxLine) + 1;
}

// The text of one file and its includes, written at *pos.
class FileReading {
public:
    FileReading(int record, FileInput& in, u32 pos) : rec_(record), in_(in), pos_(pos) {}

    u32 run();
    u32 position() const { return pos_; }

private:
    s_defcnfile_item& file() { return gDefcn.DefcnFiles[rec_]; }
    u32 fail(u32 code) {
        placeError(code, file().DefcnFName, static_cast<u32>(file().iFileLen) + 1);
        return code;
    }
    u32 write(char c) {
        DefcnState& d = gDefcn;
        if (d.text.empty() || pos_ + 1 >= d.defcn_len) return fail(kErrTooManyDefinedResource);
        d.text[pos_++] = c;
        d.dwDefcnCheckSum += static_cast<u8>(c);
        if (c == '\n') {
            ++d.iMaxLine;
            ++file().iFileLen;
            file().iAbsEndLine = d.iMaxLine;
        }
        lastWritten_ = c;
        return 0;
    }
    // The next character of the file. A NUL is refused where it stands: it
    // would end the text the compiler sees while the checksum and the line
    // count went on past it.
    u32 get(char* c, bool* eof) {
        if (const u32 r = in_.get(c, eof)) return fail(r);
        if (!*eof && *c == 0) return fail(kErrExpectedDefinitionSymbol);
        return 0;
    }
    u32 directive(bool* stop);

    int rec_;
    FileInput& in_;
    u32 pos_;
    char lastWritten_ = '\n';
};

u32 FileReading::run() {
    char c = 0;
    bool eof = false;
    for (;;) {
        if (u32 r = get(&c, &eof)) return r;
        if (eof) break;
        int rule = 0;  // 0 blanks, 1 comments, 2 directives, 3 other characters
        for (;;) {
            if (rule <= 0 && (c == ' ' || c == '\t')) {
                if (u32 r = write(c)) return r;
                do {
                    if (u32 r = get(&c, &eof)) return r;
                } while (!eof && (c == ' ' || c == '\t'));
                if (eof) break;
                rule = 1;
                continue;
            }
            if (rule <= 1 && c == '/') {
                char n = 0;
                if (u32 r = get(&n, &eof)) return r;
                if (eof) {
                    if (u32 r = write('/')) return r;
                    break;
                }
                if (n == '/') {
                    do {
                        if (u32 r = get(&c, &eof)) return r;
                    } while (!eof && c != '\n');
                    if (eof) break;
                    rule = 3;
                    continue;
                }
                if (u32 r = write('/')) return r;
                c = n;
                rule = 2;
                continue;
            }
            if (rule <= 2 && c == '#') {
                bool stop = false;
                if (u32 r = directive(&stop)) return r;
                if (stop) eof = true;
                break;
            }
            if (c == 0x1A) break;
            if (u32 r = write(c == '\t' ? ' ' : c)) return r;
            break;
        }
        if (eof) break;
    }
    // The last line of a file without a final line end is a line of it too.
    if (lastWritten_ != '\n') file().iAbsEndLine = gDefcn.iMaxLine + 1;
    return 0;
}

// A "#" has been read. *stop when the file ended inside the directive.
u32 FileReading::directive(bool* stop) {
    DefcnState& d = gDefcn;
    const u32 line = static_cast<u32>(file().iFileLen) + 1;
    char word[16];
    u32 wordLen = 0;
    bool wordLong = false;
    char c = 0;
    bool eof = false;
    for (;;) {
        if (u32 r = get(&c, &eof)) return r;
        if (eof || c == '<' || c == ' ' || c == '\t' || c == '\n') break;
        if (wordLen + 1 < sizeof word) word[wordLen++] = c;
        else wordLong = true;
    }
    word[wordLen] = 0;
    if (!wordLong && std::strcmp(word, "define") == 0) {
        for (const char* p = "#define"; *p; ++p)
            if (u32 r = write(*p)) return r;
        if (eof) {
            *stop = true;
            return 0;
        }
        if (c == 0x1A) return 0;
        return write(c == '\t' ? ' ' : c);
    }
    if (wordLong || std::strcmp(word, "include") != 0) return fail(kErrExpectedDefinitionSymbol);

    while (!eof && (c == ' ' || c == '\t'))
        if (u32 r = get(&c, &eof)) return r;
    if (eof || c != '<') return fail(kErrExpectedDefinitionSymbol);
    std::string name;
    bool nameLong = false;
    for (;;) {
        if (u32 r = get(&c, &eof)) return r;
        if (eof || c == '\n') return fail(kErrExpectedDefinitionSymbol);
        if (c == '>') break;
        if (name.size() + 1 < kDefcnPathBytes) name += c;
        else nameLong = true;
    }
    do {
        if (u32 r = get(&c, &eof)) return r;
    } while (!eof && c != '\n');
    if (!eof)
        if (u32 r = write('\n')) return r;
    *stop = eof;

    const std::string includer = file().DefcnFName;
    std::string path = resolveInclude(includer, name);
    if (nameLong || path.size() + 1 > kDefcnPathBytes) {
        placeError(kErrDefcnFileNotPresent, includer.c_str(), line);
        return kErrDefcnFileNotPresent;
    }
    ++d.IndentLevel;
    u32 next = pos_;
    const u32 r = ReadDefcnFile(path.c_str(), pos_, &next);
    --d.IndentLevel;
    if (r != 0) {
        placeError(r, includer.c_str(), line);  // a failure to open or size the file
        d.DefcnError = static_cast<int>(r);
        return r;
    }
    pos_ = next;
    return 0;
}

// ---- tokenizer ----------------------------------------------------------------------

bool isTokSep(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '.' || c == ';';
}

char tgetc(DefcnTokenizer& t) {
    if (t.iCp) {
        const char c = t.iCp;
        t.iCp = 0;
        return c;
    }
    const char c = *t.pszCom;
    if (c) ++t.pszCom;
    return c;
}

// A NUL is never held: the position stays at the end of the text.
bool tungetc(DefcnTokenizer& t, char c) {
    if (c == 0) return true;
    if (t.iCp) return false;
    t.iCp = c;
    return true;
}

// Skips the rest of a line and hands its line end back.
u32 skipLine(DefcnTokenizer& t) {
    char c;
    do c = tgetc(t);
    while (c != 0 && c != '\n');
    return tungetc(t, c) ? 0 : kErrComGenError;
}

u32 scanTokImpl(DefcnTokenizer& t, bool raw) {
    for (;;) {
        char c = tgetc(t);
        while (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (c == '\n') ++t.DefcnCurrentLine;
            c = tgetc(t);
        }
        t.Tok.iV = 0;
        if (c == 0) {
            t.Tok.iC = kTokEnd;
            t.text[0] = 0;
            return 0;
        }
        if (c == '/') {
            if (tgetc(t) != '/') {
                t.iCp = 0;
                return kErrExpectedDefinitionSymbol;
            }
            if (u32 r = skipLine(t)) return r;
            continue;
        }
        // '=' has no place in the language.
        if (c == '=') return kErrExpectedDefinitionSymbol;
        if (c == '[' || c == ']' || c == '{' || c == '}' || c == '.' || c == ';') {
            t.Tok.iC = static_cast<unsigned char>(c);
            t.text[0] = c;
            t.text[1] = 0;
            return 0;
        }
        if (c >= '0' && c <= '9') {
            i64 v = c - '0';
            u32 n = 0;
            t.text[n++] = c;
            for (;;) {
                c = tgetc(t);
                if (c < '0' || c > '9') break;
                v = v * 10 + (c - '0');
                if (v > kDefcnMaxNumber) return kErrInvalidNumInt;
                if (n + 1 < kDefcnTokenBytes) t.text[n++] = c;
            }
            t.text[n] = 0;
            if (!tungetc(t, c)) return kErrComGenError;
            t.Tok.iC = kTokNumber;
            t.Tok.iV = static_cast<long>(v);
            return 0;
        }
        u32 n = 0;
        t.text[n++] = c;
        for (;;) {
            c = tgetc(t);
            // A '/' or '=' ends the name: the next token refuses it ('a/b' is
            // no name, and neither is 'a=').
            if (c == 0 || isTokSep(c) || (c >= '0' && c <= '9') || c == '/' || c == '=') break;
            if (n >= kDefcnMaxNameChars) return kErrDefinitionTooLong;
            t.text[n++] = c;
        }
        t.text[n] = 0;
        if (!tungetc(t, c)) return kErrComGenError;
        // The keywords, exact case; a length that differs settles most names.
        auto is = [&](const char* keyword, u32 len) { return n == len && std::memcmp(t.text, keyword, len) == 0; };
        if (is("typedef", 7)) t.Tok.iC = kTokTypedef;
        else if (is("struct", 6)) t.Tok.iC = kTokStruct;
        else if (is("RETAIN", 6) || is("PERSIST", 7)) t.Tok.iC = kTokRetain;
        else if (is("CHKSUM", 6)) t.Tok.iC = kTokChksum;
        else if (is("union", 5)) t.Tok.iC = kTokUnion;
        else if (is("#define", 7)) t.Tok.iC = kTokDefine;
        else t.Tok.iC = kTokName;
        if (raw || !t.sectionLines || t.Tok.iC != kTokName) return 0;
        const bool start = is("SECTION", 7);
        if (!start && !is("ENDSECTION", 10)) return 0;
        // A section line: its name, then the rest of the line is skipped.
        if (u32 r = scanTokImpl(t, true)) return r;
        if (t.Tok.iC != kTokName) return start ? kErrExpectedDefinitionSymbol : kErrIncorrectCloseSection;
        if (u32 r = skipLine(t)) return r;
        t.Tok.iC = start ? kTokSection : kTokEndSection;
        return 0;
    }
}

}  // namespace

// ---- reader ---------------------------------------------------------------------------

void defcnSetFileOps(const DefcnFileOps* ops) { gOps = ops ? *ops : kStdOps; }

void defcnClearReader() {
    DefcnState& d = gDefcn;
    std::vector<char>().swap(d.text);
    d.defcn_len = 0;
    d.dwDefcnCheckSum = 0;
    d.iMaxLine = 0;
    std::memset(d.DefcnFiles, 0, sizeof d.DefcnFiles);
    d.TotalDefcnNumber = 0;
    d.ActualDefcnNumber = -1;
    d.IndentLevel = 0;
    d.readerErrorPlaced = false;
    d.readerErrorFile[0] = 0;
    d.readerErrorLine = 0;
}

u32 defcnPlaceEntryError(u32 code, int entry) {
    DefcnState& d = gDefcn;
    d.DefcnError = static_cast<int>(code);
    d.readerErrorPlaced = false;
    const bool known = entry >= 0 && static_cast<size_t>(entry) < d.entryLines.size();
    d.tok.DefcnCurrentLine = known ? d.entryLines[static_cast<size_t>(entry)] : 0;
    return code;
}

u32 defcnPlaceTextError(u32 code, u32 line) {
    DefcnState& d = gDefcn;
    d.DefcnError = static_cast<int>(code);
    d.readerErrorPlaced = false;
    d.tok.DefcnCurrentLine = line;
    return code;
}

u32 ReadDefcnFile(const char* DefcnFileName, u32 dwDefcnCharCounter, u32* dwNewDefcnCharCounter) {
    DefcnState& d = gDefcn;
    const bool top = d.IndentLevel == 0;
    auto topFail = [&](u32 code) {
        if (top) placeError(code, DefcnFileName ? DefcnFileName : "", 0);
        return code;
    };
    if (!DefcnFileName) return topFail(kErrDefcnFileNotPresent);
    if (d.TotalDefcnNumber >= static_cast<int>(kDefcnMaxFiles)) return topFail(kErrTooManyDefinedResource);
    if (std::strlen(DefcnFileName) + 1 > kDefcnPathBytes) return topFail(kErrDefcnFileNotPresent);

    const int rec = d.TotalDefcnNumber++;
    s_defcnfile_item& f = d.DefcnFiles[rec];
    std::memset(&f, 0, sizeof f);
    defcnCopy(f.DefcnFName, sizeof f.DefcnFName, DefcnFileName);
    f.iAbsStartLine = d.iMaxLine;
    f.iAbsEndLine = d.iMaxLine + 1;
    f.iFileLevel = d.IndentLevel;
    const int previous = d.ActualDefcnNumber;
    d.ActualDefcnNumber = rec;
    struct Restore {
        int previous;
        ~Restore() { gDefcn.ActualDefcnNumber = previous; }
    } restore{previous};

    u64 size = 0;
    struct Close {
        void operator()(FileInput* in) const {
            if (in->file) gOps.close(gOps.ctx, in->file);
            delete in;
        }
    };
    std::unique_ptr<FileInput, Close> in(new (std::nothrow) FileInput);
    if (!in) return topFail(kErrInsufficientRamSpace);
    in->file = gOps.open(gOps.ctx, DefcnFileName, &size);
    if (!in->file) {
        std::memset(&f, 0, sizeof f);
        --d.TotalDefcnNumber;
        return topFail(kErrDefcnFileNotPresent);
    }
    const u64 newSize = static_cast<u64>(d.defcn_len) + size + 1;
    if (newSize > kDefcnMaxText) {
        // Placed at the line of this file that holds its first byte past the
        // room the text has left.
        const u64 room = kDefcnMaxText > static_cast<u64>(d.defcn_len) + 1 ? kDefcnMaxText - d.defcn_len - 1 : 0;
        u32 line = 1;
        char c = 0;
        bool eof = false;
        for (u64 seen = 0; seen < room && in->get(&c, &eof) == 0 && !eof; ++seen)
            if (c == '\n') ++line;
        placeError(kErrTooManyDefinedResource, DefcnFileName, line);
        return kErrTooManyDefinedResource;
    }
    try {
        // Exactly the new size, zero-filled, the text so far at its start.
        std::vector<char> grown(static_cast<size_t>(newSize), 0);
        const size_t kept = std::min<size_t>(d.defcn_len, d.text.size());
        if (kept) std::memcpy(grown.data(), d.text.data(), kept);
        d.text.swap(grown);
    } catch (const std::bad_alloc&) {
        return topFail(kErrInsufficientRamSpace);
    }
    d.defcn_len = static_cast<u32>(newSize);
    if (dwDefcnCharCounter >= d.defcn_len) return topFail(kErrTooManyDefinedResource);

    FileReading reading(rec, *in, dwDefcnCharCounter);
    const u32 r = reading.run();
    if (r != 0) return r;
    if (dwNewDefcnCharCounter) *dwNewDefcnCharCounter = reading.position();
    return 0;
}

// ---- tokenizer ----------------------------------------------------------------------

u32 scanTok(DefcnTokenizer& t) { return scanTokImpl(t, false); }

u32 ScanDefcnTok() { return scanTok(gDefcn.tok); }

int CheckDefcnTok(int iC, const char*) {
    if (gDefcn.tok.Tok.iC == iC) return 0;
    gDefcn.tok.iCp = 0;
    return 1;
}

int VerifyReservedKey(const char* szStr) {
    return szStr && (std::strcmp(szStr, "P") == 0 || std::strcmp(szStr, "MAX_SPACE") == 0);
}

// ---- #define constants -------------------------------------------------------------

u32 defcnEnterDefine(const char* name, long value) {
    try {
        if (!gDefcn.defines.emplace(name, value).second) return kErrDuplicatedSymbol;
    } catch (...) {
        return kErrInsufficientRamSpace;
    }
    return 0;
}

long lGetDefineValue(const char* pDefineString) {
    if (!pDefineString) return -1;
    auto it = gDefcn.defines.find(pDefineString);
    return it == gDefcn.defines.end() ? -1 : it->second;
}

void FreeDefineList() { std::unordered_map<std::string, long>().swap(gDefcn.defines); }

// ---- error exports ---------------------------------------------------------------------

NXAPI uint32_t GetDefcnLastError(uint32_t* DefcnLine) {
    return edgeCode([&]() -> uint32_t {
        const DefcnState& d = gDefcn;
        if (DefcnLine) *DefcnLine = d.DefcnError ? d.tok.DefcnCurrentLine : 0;
        return static_cast<u32>(d.DefcnError);
    });
}

NXAPI uint32_t GetDefcnErrorFileAndLine(char* DefcnFileName, uint32_t* DefcnLine) {
    return edgeCode([&]() -> uint32_t {
        const DefcnState& d = gDefcn;
        if (DefcnFileName) DefcnFileName[0] = 0;
        if (DefcnLine) *DefcnLine = 0;
        if (d.DefcnError == 0) return 0;
        if (d.readerErrorPlaced) {
            if (DefcnFileName) defcnCopy(DefcnFileName, kDefcnPathBytes, d.readerErrorFile);
            if (DefcnLine) *DefcnLine = d.readerErrorLine;
            return static_cast<u32>(d.DefcnError);
        }
        const i64 L = d.tok.DefcnCurrentLine;
        int found = -1;
        for (int i = 0; i < d.TotalDefcnNumber && i < static_cast<int>(kDefcnMaxFiles); ++i)
            if (d.DefcnFiles[i].iAbsStartLine < L && L <= d.DefcnFiles[i].iAbsEndLine) found = i;
        if (found < 0) return static_cast<u32>(d.DefcnError);
        const i64 S = d.DefcnFiles[found].iAbsStartLine;
        i64 line = L - S;
        for (int i = 0; i < d.TotalDefcnNumber && i < static_cast<int>(kDefcnMaxFiles); ++i)
            if (d.DefcnFiles[i].iAbsStartLine > S && d.DefcnFiles[i].iAbsStartLine < L)
                line -= d.DefcnFiles[i].iFileLen;
        if (DefcnFileName) defcnCopy(DefcnFileName, kDefcnPathBytes, d.DefcnFiles[found].DefcnFName);
        if (DefcnLine) *DefcnLine = line > 0 ? static_cast<u32>(line) : 0;
        return static_cast<u32>(d.DefcnError);
    });
}

NXAPI uint32_t GetDefcnCheckSum(void) {
    return edgeValue(0, [&]() -> uint32_t {
        return gDefcn.dwDefcnCheckSum;
    });
}
