// The leak checker's settings, compiled into the sanitizer build of the program only, so that
// they apply however the program is started, with no environment. The suppression names
// what a library allocates once and keeps for the life of the process: the font
// configuration and matches that Pango has fontconfig build. (What GTK's start keeps is
// left out where GTK starts.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

// A quit that leaks nothing else says nothing.
extern "C" const char* __asan_default_options() { return "print_suppressions=0"; }
