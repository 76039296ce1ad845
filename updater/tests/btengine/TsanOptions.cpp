// Under ThreadSanitizer the test program reads the suppressions kept beside
// it in the repository (see tsan.supp for what they cover and why).
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() {
    return "suppressions=" BTENGINE_TSAN_SUPPRESSIONS " second_deadlock_stack=1";
}
#endif
