// The OpenGL this view test binary runs on, set before any test starts.
#include <cstdlib>

extern const char* const kViewTestGl;
const char* const kViewTestGl = "egl";

namespace {
[[maybe_unused]] const int kSet = setenv("NX_GL", kViewTestGl, 1);
}  // namespace
