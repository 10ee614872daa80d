// Looks at the application's window from outside, as a window manager would:
//   x11_window_tool state <pid>   prints "viewable", "hidden" or "none"
//   x11_window_tool close <pid>   asks the window to close (WM_DELETE_WINDOW)
//   x11_window_tool cover <pid> [WxH+X+Y]
//                                 maps a window over it (or over the given
//                                 part of the screen), prints "covering" and
//                                 keeps it until standard input ends
//   x11_window_tool stacking <pid> prints "top", or "covered" when a window
//                                 stacked above it overlaps it
// The window is the top-level window titled "Quellmar" whose _NET_WM_PID is <pid>.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long window_pid(Display* display, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  if (pid_atom == None) return -1;
  long pid = -1;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && count == 1) {
    pid = *reinterpret_cast<long*>(data);
  }
  if (data != nullptr) XFree(data);
  return pid;
}

std::string window_title(Display* display, Window window) {
  char* name = nullptr;
  std::string title;
  if (XFetchName(display, window, &name) && name != nullptr) title = name;
  if (name != nullptr) XFree(name);
  return title;
}

bool of_application(Display* display, Window window) {
  XClassHint hint{};
  if (!XGetClassHint(display, window, &hint)) return false;
  const bool ours = hint.res_name != nullptr && std::strcmp(hint.res_name, "app.quellmar.client") == 0;
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return ours;
}

// The process also owns a tray window and a small client-leader window with
// the same title; the main window is the largest of the application's.
void find(Display* display, Window parent, long pid, Window& best, long& best_area) {
  Window root = 0, up = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, parent, &root, &up, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i) {
    const Window w = children[i];
    if (window_pid(display, w) == pid && window_title(display, w) == "Quellmar" && of_application(display, w)) {
      XWindowAttributes attributes{};
      XGetWindowAttributes(display, w, &attributes);
      const long area = static_cast<long>(attributes.width) * attributes.height;
      if (area > best_area) best = w, best_area = area;
    }
    find(display, w, pid, best, best_area);
  }
  if (children != nullptr) XFree(children);
}

// Whether a viewable window stacked above `window` among the root's children
// overlaps it (the tree lists them from the bottom up).
bool covered(Display* display, Window window) {
  Window root = 0, up = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &up, &children, &count)) return false;
  XWindowAttributes own{};
  XGetWindowAttributes(display, window, &own);
  bool above = false, overlapped = false;
  for (unsigned int i = 0; i < count && !overlapped; ++i) {
    if (children[i] == window) {
      above = true;
      continue;
    }
    if (!above) continue;
    XWindowAttributes other{};
    if (!XGetWindowAttributes(display, children[i], &other) || other.map_state != IsViewable) continue;
    overlapped = other.x < own.x + own.width && own.x < other.x + other.width && other.y < own.y + own.height &&
                 own.y < other.y + other.height;
  }
  if (children != nullptr) XFree(children);
  return overlapped;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::strcmp(argv[1], "cover") == 0)) {
    std::fprintf(stderr, "usage: %s state|close|cover|stacking <pid> (cover: [WxH+X+Y])\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open display\n");
    return 2;
  }
  const long pid = std::strtol(argv[2], nullptr, 10);
  // Other clients' windows come and go while the tree is walked; a window
  // destroyed between listing and reading it would end the tool with
  // BadWindow. Holding the server keeps the tree still until we are done.
  XGrabServer(display);
  Window window = 0;
  long area = 0;
  find(display, DefaultRootWindow(display), pid, window, area);
  int status = 0;
  if (std::strcmp(argv[1], "state") == 0) {
    if (window == 0) {
      std::puts("none");
    } else {
      XWindowAttributes attributes{};
      XGetWindowAttributes(display, window, &attributes);
      std::puts(attributes.map_state == IsViewable ? "viewable" : "hidden");
    }
  } else if (std::strcmp(argv[1], "close") == 0 && window != 0) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
  } else if (std::strcmp(argv[1], "stacking") == 0 && window != 0) {
    std::puts(covered(display, window) ? "covered" : "top");
  } else if (std::strcmp(argv[1], "cover") == 0 && window != 0) {
    XWindowAttributes own{};
    XGetWindowAttributes(display, window, &own);
    int x = own.x, y = own.y;
    unsigned int width = static_cast<unsigned int>(own.width), height = static_cast<unsigned int>(own.height);
    if (argc == 4) {
      const int given = XParseGeometry(argv[3], &x, &y, &width, &height);
      if ((given & (WidthValue | HeightValue | XValue | YValue)) != (WidthValue | HeightValue | XValue | YValue)) {
        std::fprintf(stderr, "not a geometry: %s\n", argv[3]);
        XUngrabServer(display);
        XCloseDisplay(display);
        return 2;
      }
    }
    const Window cover = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, width, height, 0, 0,
                                             WhitePixel(display, DefaultScreen(display)));
    XMapRaised(display, cover);
    XUngrabServer(display);
    XSync(display, False);
    std::puts("covering");
    std::fflush(stdout);
    char ignored[64];
    while (read(0, ignored, sizeof ignored) > 0) {
    }
    XDestroyWindow(display, cover);
    XCloseDisplay(display);
    return 0;
  } else {
    std::fprintf(stderr, "no window to %s\n", argv[1]);
    status = 1;
  }
  XUngrabServer(display);
  XCloseDisplay(display);
  return status;
}
