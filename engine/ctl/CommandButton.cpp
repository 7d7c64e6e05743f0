// CommandButton.cpp - the panel button record: kind from its keyword, the
// options of an address text, the potentiometer setting.
//
// Who calls it: the engine's panel-line builder (load time) and the execute
// operations (operator speed). Stateless beyond the button itself.
// Never: read numbers through the process locale (panel texts use "." as the
// decimal point everywhere), let signed overflow happen.
#include "CommandButton.h"

#include "CfgText.h"

#include <array>
#include <vector>

namespace ZemoGph {

namespace {

struct KeywordEntry {
    std::string_view keyword;
    CommandButtonType type;
};

constexpr std::array<KeywordEntry, 10> kKeywords{{
    {"PS_LS", CommandButtonType::LightButton},
    {"LS", CommandButtonType::Light},
    {"PS", CommandButtonType::Button},
    {"SEL", CommandButtonType::Selector},
    {"SEL_3P_LS", CommandButtonType::ThreePosLightSelector},
    {"KEYSEL", CommandButtonType::KeySelector},
    {"PS_EM", CommandButtonType::Emergency},
    {"PS_AX", CommandButtonType::AxisSelector},
    {"PS_LED", CommandButtonType::LedButton},
    {"POT", CommandButtonType::Potentiometer},
}};

std::vector<std::string> splitSlash(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('/', start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

[[noreturn]] void raise(CfgText::NumberStatus status, bool isWrite, const std::string& text) {
    throw CfgError(status == CfgText::NumberStatus::Overflow ? CfgError::Kind::Overflow : CfgError::Kind::Format,
                   isWrite ? "PLC_W" : "PLC_R", text, "", 0);
}

i32 readInt(const std::string& text, bool isWrite) {
    i32 v = 0;
    const auto status = CfgText::parseInt32(text, v);
    if (status != CfgText::NumberStatus::Ok) raise(status, isWrite, text);
    return v;
}

double readDouble(const std::string& text, bool isWrite) {
    double v = 0;
    const auto status = CfgText::parseDouble(text, v);
    if (status != CfgText::NumberStatus::Ok) raise(status, isWrite, text);
    return v;
}

// Two's-complement reduction to 32 bits (defined for every value since C++20).
constexpr i32 wrap32(i64 v) { return static_cast<i32>(static_cast<u32>(static_cast<u64>(v))); }

}  // namespace

std::string_view commandButtonKeyword(CommandButtonType type) {
    for (const KeywordEntry& e : kKeywords)
        if (e.type == type) return e.keyword;
    return {};
}

CommandButton::CommandButton() {
    rAddress.Clear();
    wAddressLeft.Clear();
    wAddressRight.Clear();
}

void CommandButton::SetType(std::string_view keyword) {
    Type = CommandButtonType::Button;
    for (const KeywordEntry& e : kKeywords)
        if (e.keyword == keyword) Type = e.type;
}

void CommandButton::CheckAdditionalOptions(std::string& text, bool is_write) {
    const std::vector<std::string> p = splitSlash(text);
    if (p.size() < 2) return;
    // 1. The address.
    text = p[0];
    // 2. An axis number, else 3. a value range.
    const std::string& option = p[1];
    const std::size_t v = option.find('V');
    if (v != std::string::npos) {
        AxisSelector = readInt(option.substr(v + 1), is_write);
        Type = CommandButtonType::AxisSelector;
    } else {
        const std::size_t dots = option.find("..");
        if (dots != std::string::npos && dots > 0 && is_write) {
            // Both ends are read before either is stored: a bad text changes nothing.
            const i32 lo = readInt(option.substr(0, dots), is_write);
            const i32 hi = readInt(option.substr(dots + 2), is_write);
            wMinVal = lo;
            wMaxVal = hi;
        }
    }
    // 4. The divider of the left write address.
    if (p.size() > 2 && is_write) wAddressLeft.Kdiv = readDouble(p[2], is_write);
}

i32 CommandButton::PotentiometerValue(i32 percent) const {
    const i32 span = wrap32(static_cast<i64>(wMaxVal) - wMinVal);
    const i32 product = wrap32(static_cast<i64>(span) * percent);
    return product / 100;
}

}  // namespace ZemoGph
