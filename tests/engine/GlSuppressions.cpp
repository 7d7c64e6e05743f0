// What the sanitizers report inside the GL library, for every test binary
// that renders (the view tests and the pace view tests).
//
// The process keeps its OpenGL context until it ends (GlContext.h); what the
// GL library allocated for it is no leak of ours. The software rasteriser
// and its shader compiler synchronise their own threads and locks in ways a
// thread checker cannot see: what it reports inside them is theirs.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libOSMesa.so\nleak:libEGL_mesa.so\n"; }
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:swrast_dri.so\ncalled_from_lib:libOSMesa.so.8\nrace:swrast_dri.so\nrace:libOSMesa.so.8\n"
           "deadlock:libLLVM-15.so.1\ndeadlock:swrast_dri.so\ndeadlock:libOSMesa.so.8\n";
}
