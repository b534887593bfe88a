// The layer's inner state, shared by its source files: the one application core of the
// process, the window records behind the handles, and the way work reaches the UI thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/app.h"
#include "framework/command.h"
#include "framework/ui.h"
#include "platform/glib_ptr.h"
#include "platform/url.h"
#include "webkit_ptr.h"

namespace fw {
namespace detail {
struct AppCore;
struct WindowRecord;
}  // namespace detail

// Builds and reads the public handle types, whose members are private.
struct Internals {
  static RunningApp app(const std::shared_ptr<detail::AppCore>& core);
  static detail::AppCore& core(const RunningApp& app);
  static std::shared_ptr<detail::AppCore> core_ptr(const RunningApp& app);
  static WindowHandle window(const detail::WindowRecord& record);
  static WebViewHandle webview(const detail::WindowRecord& record);
  // The live record behind a handle, or null once the window is gone.
  static std::shared_ptr<detail::WindowRecord> record(const WindowHandle& handle);
  static std::shared_ptr<detail::WindowRecord> record(const WebViewHandle& handle);
  static CommandReply reply(std::shared_ptr<void> state);
};

}  // namespace fw

namespace fw::detail {

// The scheme of the embedded assets and its one host: "shell://localhost/index.html".
inline constexpr std::string_view kAssetScheme = "shell";
inline constexpr std::string_view kAssetOrigin = "shell://localhost";
// The script-message channel of the layer's page scripts.
inline constexpr const char* kChannelName = "shellIpc";
// Events that the layer itself sends to pages begin so; pages cannot emit them.
inline constexpr std::string_view kLayerEventPrefix = "shell://";
// The layer's own version, answered by the app plugin's framework_version.
inline constexpr std::string_view kLayerVersion = "1.0.0";

inline constexpr std::string_view kEndingText = "the application is ending";
inline constexpr std::string_view kWindowGoneText = "window not found";

// A page's listener registered through the event plugin.
struct PageListener {
  std::string event;
  std::uint64_t callback = 0;  // the page's callback id
  std::uint64_t id = 0;        // the layer's id, for unlisten
};

// One window with its page view. Created, changed and destroyed on the UI thread; other
// threads only read `label` and test whether the record still exists (weak references).
struct WindowRecord {
  std::string label;
  // The handles' weak reference, shared by all of them.
  std::shared_ptr<std::weak_ptr<WindowRecord>> weak_self;

  // UI thread only from here on. Widgets are owned by GTK; set to null when destroyed.
  GtkWindow* window = nullptr;
  WebKitWebView* webview = nullptr;
  std::vector<std::function<void(const WindowEvent&)>> listeners;

  // Where the page comes from, for admission: the address of the committed document
  // (not of a load still in progress), parsed when it changes.
  std::string page_uri;
  bool page_local = false;
  std::optional<platform::url::Url> page_url;

  // Event listeners of the current document (identified by its token).
  std::string page_document;
  std::vector<PageListener> page_listeners;

  // Website data being cleared: navigations wait for the clear to end.
  int clears_running = 0;
  std::vector<std::string> navigations_waiting;

  // Window state as GDK reported it.
  GdkWindowState state = GdkWindowState(0);
  int last_x = 0, last_y = 0, last_width = 0, last_height = 0;
  std::optional<std::pair<int, int>> requested_size;  // logical, until the window has it
  bool drag_drop_handler = true;
  bool drop_in_progress = false;
};

// The one application of the process.
struct AppCore {
  AppContext context;
  CommandHandler handler;
  SetupHook setup;
  std::string invoke_key;
  std::string channel_script;  // the layer's page script with this run's key

  platform::GPtr<WebKitWebContext> web_context;
  WebKitWebsiteDataManager* data_manager = nullptr;  // owned by web_context
  platform::GPtr<GMainLoop> loop;
  bool exit_requested = false;         // UI thread
  int exit_status = 0;                 // UI thread
  std::uint64_t next_listener_id = 1;  // UI thread

  mutable std::mutex mutex;  // guards windows and states
  std::map<std::string, std::shared_ptr<WindowRecord>, std::less<>> windows;
  std::map<std::type_index, std::shared_ptr<void>> states;

  // Ends the loop with status (the first request wins). UI thread only.
  void request_exit(int status);
};

// The application core of this process (set by AppBuilder::build), or null.
std::shared_ptr<AppCore> current_core();

// Stops the UI queue: later posts fail, and the items still queued are destroyed without
// running. UI thread only, after the loop has ended.
void close_ui_queue();

// Runs fn on the UI thread and gives its result: at once when called there, else posted
// and awaited. When the item cannot be posted, or is dropped because the loop ended, the
// result is the error "the application is ending".
template <class T>
Result<T> ui_call(std::function<Result<T>()> fn) {
  if (on_ui_thread()) return fn();
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<T>> result;
    void set(Result<T> r) {
      std::lock_guard lock(m);
      if (!result) result.emplace(std::move(r));
      cv.notify_all();
    }
  };
  // Sets the ending error when it is destroyed without having run.
  struct Job {
    Job(std::function<Result<T>()> f, std::shared_ptr<Slot> s) : fn(std::move(f)), slot(std::move(s)) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() { slot->set(platform::fail(std::string(kEndingText))); }
    std::function<Result<T>()> fn;
    std::shared_ptr<Slot> slot;
  };
  auto slot = std::make_shared<Slot>();
  auto job = std::make_shared<Job>(std::move(fn), slot);
  if (!post_to_ui([job] { job->slot->set(job->fn()); })) return platform::fail(std::string(kEndingText));
  job.reset();
  std::unique_lock lock(slot->m);
  slot->cv.wait(lock, [&] { return slot->result.has_value(); });
  return std::move(*slot->result);
}

// Runs fn with the live record on the UI thread: at once when called there (its status is
// the result), else posted (the result says only whether it was queued). Fails with
// "window not found" when the window is gone.
Status on_record(const std::shared_ptr<std::weak_ptr<WindowRecord>>& weak, std::function<Status(WindowRecord&)> fn);

// Window machinery (window.cpp). UI thread only.
Result<WindowHandle> build_window_now(const std::shared_ptr<AppCore>& core, WindowSpec spec);
void emit_window_event(WindowRecord& record, const WindowEvent& event);
std::vector<std::shared_ptr<WindowRecord>> window_records(const AppCore& core);
std::shared_ptr<WindowRecord> find_record(const AppCore& core, std::string_view label);

// The command channel (channel.cpp): connected to each page view's content manager.
void connect_channel(WebKitUserContentManager* manager, const std::shared_ptr<WindowRecord>& record);
// Notes the page's address for admission: at a commit, and on a later change of the
// address that keeps the origin. UI thread only.
void track_page_address(WindowRecord& record, WebKitWebView* webview, bool committed);

// Core plugins (plugins.cpp): true when the "plugin:" call was served. UI thread only.
bool serve_core_plugin(AppCore& core, CommandCall& call);
// How the core plugins take a command name: served by a row of their table, answered
// "NAME: not supported", or none of theirs (the channel answers "not found").
enum class CorePluginRoute { served, not_supported, none };
CorePluginRoute core_plugin_route(std::string_view name);

// Events (events.cpp).
// Event names and window labels: letters, digits, "-", "/", ":" and "_", not empty.
bool plain_name(std::string_view name);
// Delivers to the listeners of every page view whose label passes `only` (all when
// empty). UI thread only.
// payload_json is the payload already written as JSON text.
void deliver_event(AppCore& core, std::string_view event, std::string_view payload_json,
                   std::string_view only_label = {});

// Drops the listeners of the page's document: a new document has committed in the view.
// UI thread only.
void end_page_listeners(WindowRecord& record);

// The embedded asset scheme (scheme.cpp), registered on the web context.
void register_asset_scheme(WebKitWebContext* context);

// Drag and drop of files onto a page view (dnd.cpp). UI thread only.
void connect_file_drops(const std::shared_ptr<WindowRecord>& record);

// The desktop's colour scheme from the settings portal, applied to GTK (theme.cpp).
// UI thread only, once, before any window exists.
void apply_portal_color_scheme();
// "dark" or "light", as GTK is set now. UI thread only.
std::string_view current_theme();

// A weak record pointer handed to a GLib signal as its user data, freed with the handler.
std::weak_ptr<WindowRecord>* new_weak(const std::shared_ptr<WindowRecord>& record);
void free_weak(gpointer data, GClosure*);
// The record behind such user data, or null once it is gone.
inline std::shared_ptr<WindowRecord> lock_weak(gpointer data) {
  return static_cast<std::weak_ptr<WindowRecord>*>(data)->lock();
}

}  // namespace fw::detail
