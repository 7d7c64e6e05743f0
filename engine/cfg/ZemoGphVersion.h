// The engine library's name and version, "ZemoGph MAJOR.MINOR": what its
// version export answers, and what the zg* tools print beside their own.
//
// Callers: ZemoGph.cpp (the export), the zg* tools (--version).
#pragma once

namespace ZemoGph {
inline constexpr char kZemoGphVersionText[] = "ZemoGph 1.0";
inline const char* zemoGphVersionText() { return kZemoGphVersionText; }
}  // namespace ZemoGph
