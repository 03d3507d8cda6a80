// An X client of its own process for the test desk, as an application is: it creates windows and nothing
// else. Connects to the display given as its argument and prints "pid N", its process id as it sees it; then
// for each line "window PARENT WIDTH HEIGHT" on standard input (PARENT 0: the root) creates that window,
// unmapped, and prints its id. Ends at the end of its input, which destroys its windows with its connection.
#include <X11/Xlib.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: x11-desk-peer DISPLAY" << std::endl;
    return 2;
  }
  Display* display = XOpenDisplay(argv[1]);
  if (display == nullptr) {
    std::cerr << "x11-desk-peer: cannot open display " << argv[1] << std::endl;
    return 1;
  }
  std::cout << "pid " << getpid() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    unsigned long parent = 0;
    unsigned width = 0;
    unsigned height = 0;
    if (!(in >> command >> parent >> width >> height) || command != "window") {
      std::cerr << "x11-desk-peer: cannot read " << line << std::endl;
      return 2;
    }
    const Window window = XCreateSimpleWindow(display, parent == 0 ? DefaultRootWindow(display) : parent, 0, 0,
                                              width, height, 0, 0, 0);
    XSync(display, False);
    std::cout << window << std::endl;
  }
  XCloseDisplay(display);
  return 0;
}
