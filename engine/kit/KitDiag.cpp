// KitDiag.cpp - the diagnostic-messages file: its reader and the kit's kept
// texts of messages 1, 2, 3 and 5.
//
// Who calls it: the engine's kit start-up (MwTranslateDiagnosticInitialise)
// and shut-down (MwTranslateDiagnosticTerminate); the tests.
// Never: read past the text it was given, or let the tail of an over-long
// line pass for a message line (KitDiag.h, rule 2).
#include "KitDiag.h"
#include "KitState.h"

#include <new>
#include <vector>

namespace ZemoKit {

namespace {

constexpr u32 kKeptMessages[] = {1, 2, 3, 5};
constexpr std::size_t kMaxDiagFileBytes = 16u << 20;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The text of message `number` in one buffer-sized head of a line, or false.
bool matchLine(std::string_view head, u32 number, std::string* text) {
    std::size_t i = 0;
    while (i < head.size() && isDigit(head[i])) ++i;
    if (i == 0) return false;
    std::string_view digits = head.substr(0, i);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits != std::to_string(number)) return false;
    while (i < head.size() && head[i] == ' ') ++i;
    if (text) text->assign(head.substr(i));
    return true;
}

}  // namespace

bool kitDiagFindMessage(std::string_view fileText, u32 number, std::string* text) {
    constexpr std::size_t kHead = kDiagLineBufferBytes - 1;  // characters one buffer holds
    std::string line;
    std::size_t pos = 0;
    while (pos < fileText.size()) {
        std::size_t nl = fileText.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? fileText.size() : nl + 1;
        line.assign(fileText.substr(pos, end - pos));
        pos = end;
        // Text mode: a "\r\n" line end reads as "\n".
        if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') {
            line.erase(line.size() - 2, 1);
        }
        std::string_view head(line);
        if (head.size() > kHead) head = head.substr(0, kHead);
        if (matchLine(head, number, text)) return true;
    }
    return false;
}

LtStatus MwTranslateDiagnosticInitialise(std::string_view fileName) {
    KitLock lock(kitMutex());
    KitState& st = kitState();
    std::string path = kitHostPath(fileName);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return kLtStatusFileNotOpened;
    try {
        std::string content;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && content.size() < kMaxDiagFileBytes)
            content.append(buf, n);
        std::fclose(f);
        f = nullptr;
        st.diagTexts.clear();
        for (u32 number : kKeptMessages) {
            std::string text;
            if (kitDiagFindMessage(content, number, &text)) st.diagTexts[number] = std::move(text);
        }
    } catch (const std::bad_alloc&) {
        if (f) std::fclose(f);
        st.diagTexts.clear();
        return kLtStatusNoMemory;
    }
    kitTrace("diagnostics " + path);
    return kLtStatusSuccess;
}

LtStatus MwTranslateDiagnosticTerminate() {
    KitLock lock(kitMutex());
    kitState().diagTexts.clear();
    return kLtStatusSuccess;
}

bool MwTranslateDiagnosticText(u32 number, std::string* text) {
    KitLock lock(kitMutex());
    auto& texts = kitState().diagTexts;
    auto it = texts.find(number);
    if (it == texts.end()) return false;
    if (text) *text = it->second;
    return true;
}

}  // namespace ZemoKit
