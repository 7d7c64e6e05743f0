// Linked into the engine's test programs in the thread-sanitizer build only.
// The software GL driver's shader compiler holds more than 64 locks at once
// while it builds a shader, past what the sanitizer's deadlock detector can
// follow (it aborts the program); the detector is turned off for these
// programs, races are still reported.
extern "C" const char* __tsan_default_options() { return "detect_deadlocks=0"; }
