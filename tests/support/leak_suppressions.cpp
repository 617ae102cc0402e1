// Linked into every test and fuzz program: the leak checker's built-in list
// of allocations it is not to report. Pango keeps fontconfig patterns in
// caches that live until the process ends, where the checker cannot follow
// them; they are no leak of ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
