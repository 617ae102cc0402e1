// Linked into every test and fuzz program and the runner: the sanitizers' built-in lists of
// reports that are not ours.
//  * Pango keeps fontconfig patterns in caches that live until the process
//    ends, where the leak checker cannot follow them.
//  * libxml2 loses the values of internal entities (<!ENTITY name "value">)
//    that the SVG loader's parser declares; a program that only parses such
//    markup with librsvg and releases every object leaks them the same way.
//  * Pango matches fonts on a thread of its own and hands the results over
//    through glib's futex-based locks, which ThreadSanitizer does not see (the
//    libraries are not instrumented): every access on either side looks like
//    a race. The host calls pango only under its own text lock.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:xmlParseEntityValue\n";
}

// The list of suppressions used would end up in the runner's compared output.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

extern "C" const char* __tsan_default_suppressions() {
    return "race:libpangoft2-1.0.so\n"
           "race:libpango-1.0.so\n"
           "race:libfontconfig.so\n"
           "race:libglib-2.0.so\n"
           "race:libharfbuzz.so\n"
           "race:libcairo.so\n";
}
