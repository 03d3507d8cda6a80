// A Wayland-native application of the tests: one GTK window, named after the program, that says "mapped"
// on its standard output once the compositor shows it.
#include <gtk/gtk.h>

#include <cstdio>

namespace {

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  std::puts("mapped");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), g_get_prgname());
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
