// A user ISR library without the version entry point.
extern "C" {
__attribute__((visibility("default"))) int UsrISRInitSubsystem() { return 0; }
}
