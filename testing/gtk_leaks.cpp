// Linked into the tests that run real GTK and WebKitGTK views: GTK, GLib,
// fontconfig and WebKit keep caches for the life of the process, which the
// leak checker would report at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\nleak:libgdk_pixbuf\n"
         "leak:libatk\nleak:libX11.so\nleak:libwebkit2gtk\nleak:libjavascriptcore\n";
}
