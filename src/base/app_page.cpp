#include "base/app_page.h"

#include "velmo/build_config.h"

namespace velmo {

platform::Result<platform::url::Url> builtin_panel_url() {
  return platform::url::Url::parse(config::builtin_panel_address);
}

bool on_panel_host(const platform::url::Url& address, const platform::url::Url& panel) {
  return address.scheme() == "https" && address.has_host() && address.hostname() == panel.hostname();
}

bool is_app_page(const fw::WindowHandle& window) {
  // The label is tested first: it needs no round trip to the UI thread.
  if (window.label() != "main") return false;
  // The address is a constant of the build: parsed once, not on every command call.
  static const platform::Result<platform::url::Url> panel = builtin_panel_url();
  if (!panel) return false;
  auto current = window.webview().current_url();
  if (!current) return false;
  auto page = platform::url::Url::parse(*current);
  return page && on_panel_host(*page, *panel);
}

}  // namespace velmo
