#pragma once
// Drops files on the program's window the way a file manager does: the X
// drag-and-drop protocol (XDND) spoken from a window of our own on the
// program's X server, offering "text/uri-list".
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e_x11.hpp"

namespace ostrel::e2e {

// "file://" and the path with every byte outside the unreserved set and "/"
// written as %XX.
inline std::string file_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class XdndSource {
 public:
  // Connects to the X server the process `pid` shows its window on.
  explicit XdndSource(pid_t pid) : dpy_(open_program_display(pid)) {
    if (!dpy_) return;
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
  }
  ~XdndSource() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  XdndSource(const XdndSource&) = delete;
  bool connected() const { return dpy_ != nullptr; }

  // Drags `paths` over the program's window to (x, y) of the window (its
  // middle when not given) and drops them there; the empty text when the
  // program took the drop, else what went wrong.
  std::string drop(const std::vector<std::string>& paths, std::optional<std::pair<int, int>> at = std::nullopt) {
    if (std::string e = hover(paths, at); !e.empty()) return e;
    send_client_message(dpy_, target_, "XdndDrop", {static_cast<long>(window_), 0, CurrentTime, 0, 0});

    // The program asks for the list, then says it has finished.
    XEvent finished{};
    const bool done = wait_for(finished, [&](const XEvent& e) {
      if (e.type == SelectionRequest) answer(e.xselectionrequest, list_);
      return e.type == ClientMessage && e.xclient.message_type == atom("XdndFinished");
    });
    if (!done) return "no XdndFinished from the program";
    return {};
  }

  // Drags `paths` over the program's window to (x, y) of the window (its
  // middle when not given) and holds them there; the empty text once the
  // program answered, else what went wrong.
  std::string hover(const std::vector<std::string>& paths, std::optional<std::pair<int, int>> at = std::nullopt) {
    if (!dpy_) return "no connection to the program's X server";
    // The program marks its window as a drop target once it is up.
    for (const auto deadline = std::chrono::steady_clock::now() + kPatience; target_ == None;) {
      target_ = xdnd_aware_window(dpy_);
      if (target_ == None && std::chrono::steady_clock::now() > deadline) return "no window that accepts drops";
      if (target_ == None) ::poll(nullptr, 0, 50);
    }
    list_.clear();
    for (const auto& p : paths) list_ += file_uri(p) + "\r\n";
    const Atom selection = atom("XdndSelection"), uri_list = atom("text/uri-list");
    XSetSelectionOwner(dpy_, selection, window_, CurrentTime);

    XWindowAttributes attrs{};
    XGetWindowAttributes(dpy_, target_, &attrs);
    const auto [wx, wy] = at.value_or(std::pair<int, int>{attrs.width / 2, attrs.height / 2});
    int x = 0, y = 0;
    Window child = None;
    XTranslateCoordinates(dpy_, target_, DefaultRootWindow(dpy_), wx, wy, &x, &y, &child);

    send_client_message(dpy_, target_, "XdndEnter",
                        {static_cast<long>(window_), 5L << 24, static_cast<long>(uri_list), 0, 0});
    send_client_message(dpy_, target_, "XdndPosition",
                        {static_cast<long>(window_), 0, (static_cast<long>(x) << 16) | y, CurrentTime,
                         static_cast<long>(atom("XdndActionCopy"))});
    XEvent status{};
    if (!wait_for(status, [&](const XEvent& e) {
          return e.type == ClientMessage && e.xclient.message_type == atom("XdndStatus");
        }))
      return "no XdndStatus from the program";
    if ((status.xclient.data.l[1] & 1) == 0) return "the program refused the drag";
    return {};
  }

  // Takes a held drag away without dropping it.
  void leave() {
    if (dpy_ && target_ != None)
      send_client_message(dpy_, target_, "XdndLeave", {static_cast<long>(window_), 0, 0, 0, 0});
  }

 private:
  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  void answer(const XSelectionRequestEvent& req, const std::string& list) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = dpy_;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.time = req.time;
    reply.xselection.property = None;
    if (req.target == atom("text/uri-list") && req.property != None) {
      XChangeProperty(dpy_, req.requestor, req.property, req.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply.xselection.property = req.property;
    }
    XSendEvent(dpy_, req.requestor, False, NoEventMask, &reply);
    XFlush(dpy_);
  }

  // Reads events until `wanted` says yes; the bound only ends a test that
  // would otherwise hang, however loaded the machine is.
  template <class F>
  bool wait_for(XEvent& out, F wanted) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      while (XPending(dpy_) > 0) {
        XNextEvent(dpy_, &out);
        if (wanted(out)) return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }

  static constexpr std::chrono::seconds kPatience{60};
  Display* dpy_ = nullptr;
  Window window_ = None;
  Window target_ = None;
  std::string list_;
};

}  // namespace ostrel::e2e
