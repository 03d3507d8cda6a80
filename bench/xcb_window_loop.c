/* The floor of a 1 Hz window sample: once a second, the active window (_NET_ACTIVE_WINDOW), the process of
 * the client that created it (X-Resource) and that process's executable, as the agent's X11 reader learns
 * them, with nothing else around it. Prints the executable's name whenever it changes. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

static xcb_atom_t atom(xcb_connection_t* xcb, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(xcb, xcb_intern_atom(xcb, 0, (uint16_t)strlen(name), name), NULL);
  xcb_atom_t value = reply != NULL ? reply->atom : XCB_ATOM_NONE;
  free(reply);
  return value;
}

static xcb_window_t active_window(xcb_connection_t* xcb, xcb_window_t root, xcb_atom_t active) {
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(xcb, xcb_get_property(xcb, 0, root, active, XCB_ATOM_WINDOW, 0, 1), NULL);
  xcb_window_t window = XCB_WINDOW_NONE;
  if (reply != NULL && reply->format == 32 && xcb_get_property_value_length(reply) >= 4) {
    window = *(xcb_window_t*)xcb_get_property_value(reply);
  }
  free(reply);
  return window;
}

/* 0 when the server does not know the client's process. */
static uint32_t client_pid(xcb_connection_t* xcb, xcb_window_t window, uint32_t client_bits) {
  xcb_res_client_id_spec_t client = {window & client_bits, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  xcb_res_query_client_ids_reply_t* reply =
      xcb_res_query_client_ids_reply(xcb, xcb_res_query_client_ids(xcb, 1, &client), NULL);
  uint32_t pid = 0;
  if (reply != NULL) {
    xcb_res_client_id_value_iterator_t it = xcb_res_query_client_ids_ids_iterator(reply);
    if (it.rem > 0 && xcb_res_client_id_value_value_length(it.data) > 0) pid = *xcb_res_client_id_value_value(it.data);
  }
  free(reply);
  return pid;
}

int main(void) {
  int screen_number = 0;
  xcb_connection_t* xcb = xcb_connect(NULL, &screen_number);
  if (xcb_connection_has_error(xcb)) {
    fprintf(stderr, "xcb-window-loop: cannot open the display\n");
    return 1;
  }
  const xcb_setup_t* setup = xcb_get_setup(xcb);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  const xcb_window_t root = screens.data->root;
  const uint32_t client_bits = ~setup->resource_id_mask;
  const xcb_atom_t active = atom(xcb, "_NET_ACTIVE_WINDOW");

  char last[PATH_MAX] = "";
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (!xcb_connection_has_error(xcb)) {
    const xcb_window_t window = active_window(xcb, root, active);
    const uint32_t pid = window != XCB_WINDOW_NONE ? client_pid(xcb, window, client_bits) : 0;
    char name[PATH_MAX] = "";
    if (pid != 0) {
      char exe[64];
      snprintf(exe, sizeof exe, "/proc/%u/exe", pid);
      const ssize_t length = readlink(exe, name, sizeof name - 1);
      name[length > 0 ? length : 0] = '\0';
    }
    if (strcmp(name, last) != 0) {
      printf("%s\n", name);
      fflush(stdout);
      strcpy(last, name);
    }
    next.tv_sec += 1;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
  }
  xcb_disconnect(xcb);
  return 0;
}
