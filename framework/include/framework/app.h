// The web-view application layer: an application built from an AppContext, a command
// handler and a setup hook; windows with one WebKitGTK page view each; window and
// page-view operations callable from any thread; events to pages; managed state.
//
// Threads: handles may be used on any thread. Off the UI thread an operation is posted to
// the UI thread and the call returns once it is queued (its error then only says that it
// could not be queued); on the UI thread it runs at once and returns its own result.
// build_window and current_url wait for the UI thread's answer when called off it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <webkit2/webkit2.h>

#include "framework/context.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/url.h"

namespace fw {

using platform::Result;
using platform::Status;
using Json = platform::json::Json;

struct CommandCall;  // command.h

// A script injected at document start, before the page's own scripts.
struct InitScript {
  std::string source;
  bool main_frame_only = true;
};

// What a window first loads: an address of the web, or a path of the embedded assets
// (served from the layer's own scheme, e.g. "index.html").
struct WindowUrl {
  enum class Kind { External, App };
  Kind kind = Kind::App;
  std::string value;  // External: a parsed URL's href; App: the asset path
  static WindowUrl external(const platform::url::Url& u) { return {Kind::External, std::string(u.href())}; }
  static WindowUrl app(std::string path) { return {Kind::App, std::move(path)}; }
};

struct WindowSpec {
  std::string label;  // unique in the process; a taken label fails the build
  WindowUrl url = WindowUrl::app("index.html");
  std::string title;
  double width = 800, height = 600;                   // inner size, logical pixels
  std::optional<std::pair<double, double>> min_size;  // inner, logical pixels
  bool maximized = false;
  bool visible = true;
  bool focused = true;                   // the window and its page view take the focus when shown
  bool drag_drop_handler = true;         // on: the layer takes file drops and reports them as its
                                         // own event; off: drops reach the page as DOM events
  std::vector<InitScript> init_scripts;  // the caller's, besides the layer's own
};

enum class WindowEventKind {
  Focused,
  Resized,
  Moved,
  CloseRequested,
  Destroyed,
  ThemeChanged,
  ScaleFactorChanged,
  DragDrop
};

struct WindowEvent {
  WindowEventKind kind;
  bool focused = false;  // for Focused: true when the focus was gained, false when lost
};

class WebViewHandle {
 public:
  const std::string& label() const { return label_; }
  // The page's current address as WebKit reports it ("about:blank" before any load);
  // fails when the page view is gone.
  Result<std::string> current_url() const;
  Status navigate(const platform::url::Url& to) const;
  // Clears all website data of the page view's data manager, all types, all time.
  Status clear_browsing_data() const;
  // Runs fn with the native web view on the UI thread (at once when called there).
  Status with_native_webview(std::function<void(WebKitWebView*)> fn) const;

 private:
  friend class WindowHandle;
  friend struct Internals;
  std::string label_;
  std::shared_ptr<void> impl_;  // weak reference to the layer's window record
};

// The address of the document that one of the application's page views shows, as
// admission judges the page: the committed document's, never that of a load still in
// progress. None before the first commit, for the embedded assets, and for a web view
// that is not the application's. UI thread only.
std::optional<platform::url::Url> committed_page_url(WebKitWebView* view);

class WindowHandle {
 public:
  const std::string& label() const { return label_; }
  WebViewHandle webview() const;

  Status show() const;
  Status set_focus() const;
  Status close() const;
  Status unmaximize() const;
  Status maximize() const;
  Status set_fullscreen(bool on) const;
  Status set_decorations(bool on) const;
  Status center() const;
  Status set_size(double width, double height) const;  // inner size, logical pixels

  // fn receives every event of this window on the UI thread, for the window's life.
  Status add_window_listener(std::function<void(const WindowEvent&)> fn) const;

 private:
  friend struct Internals;
  std::string label_;
  std::shared_ptr<void> impl_;
};

class RunningApp {
 public:
  // Registers value as the state of its type; an earlier registration is kept (false).
  template <class T>
  bool manage_state(T value) {
    return manage_state_erased(typeid(T), std::make_shared<T>(std::move(value)));
  }
  // The registered state of type T, or nullptr.
  template <class T>
  T* state_of() const {
    return static_cast<T*>(state_erased(typeid(T)));
  }

  std::optional<WindowHandle> window_by_label(std::string_view label) const;
  Result<WindowHandle> build_window(WindowSpec spec) const;
  std::vector<WindowHandle> windows() const;

  // Delivers the event to the page listeners of every window. Event names are letters,
  // digits, "-", "/", ":" and "_"; another name fails.
  Status emit_to_all_pages(std::string_view event, const Json& payload) const;
  // The same with the payload's keys in the order they were inserted.
  Status emit_to_all_pages_in_order(std::string_view event, const platform::json::OrderedJson& payload) const;

  // Asks the event loop to end the application with status; fails when the loop no
  // longer takes requests. Callable from any thread.
  Status exit_app(int status) const;

  const AppContext& context() const;

 private:
  friend struct Internals;
  bool manage_state_erased(std::type_index type, std::shared_ptr<void> value);
  void* state_erased(std::type_index type) const;
  std::shared_ptr<void> impl_;
};

// The clean-up the layer runs when the application ends (flushes, removes its own files);
// for an exit that cannot go through the event loop any more.
void exit_cleanup();

using CommandHandler = std::function<bool(CommandCall)>;  // false: name not served
using SetupHook = std::function<Status(RunningApp&)>;

class App {
 public:
  // Runs the UI event loop on this (the main) thread until the application exits, then
  // ends the process with the exit status.
  [[noreturn]] void run();

 private:
  friend class AppBuilder;
  std::shared_ptr<void> impl_;
};

class AppBuilder {
 public:
  AppBuilder();  // the layer's defaults, among them a fresh per-run invoke key
  AppBuilder& invoke_handler(CommandHandler handler);
  AppBuilder& setup(SetupHook hook);
  // Initialises GTK, registers the core plugins and takes the context. Must be called on
  // the main thread, which becomes the UI thread.
  Result<App> build(AppContext context);

 private:
  CommandHandler handler_;
  SetupHook setup_;
  std::string invoke_key_;
};

// The page-side script of the global API object, which the manifest lists in the
// context's global_api_scripts (injected with settings.with_global_api on, top frame only,
// at document start). It defines window.__SHELL__, frozen:
//   invoke(command, args)  Promise of the reply's JSON value; rejects with the error text
//                          (a string). args: a JSON-serialisable value, or an ArrayBuffer /
//                          typed array / DataView for raw bytes.
//   listen(event, handler) Promise of an unlisten function; handler({event, id, payload}).
//   once(event, handler)   the same, for the first delivery only.
//   emit(event, payload)   to the listeners of every page.
//   emitTo(label, event, payload)  to the listeners of one window's page.
// See framework/README.md.
std::string_view global_api_script();

}  // namespace fw
