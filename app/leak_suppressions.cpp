// The leak checker's settings, compiled into the sanitizer build of the program only, so that
// they apply however the program is started, with no environment. The suppressions name
// what libraries allocate once and keep for the life of the process:
// - atk_bridge_adaptor_init: GTK's accessibility bridge, started as GTK starts (its bus
//   connection and the names it keeps);
// - libfontconfig.so: the font configuration and matches that Pango has fontconfig build.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:atk_bridge_adaptor_init\n"
         "leak:libfontconfig.so\n";
}

// Allocation stacks are unwound in full rather than by frame pointers alone: those libraries
// are built without them, so that a stack would end at their first frame, short of the
// function a suppression names. A quit that leaks nothing else says nothing.
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0:print_suppressions=0";
}
