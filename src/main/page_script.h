// The one init script of every window the shell builds: a prelude of start-up values and
// the fixed bridge script (desktop bridge and scope guard).
#pragma once

#include <string>
#include <string_view>

namespace velmo {

// The bridge script text compiled in from scripts/bridge.js.
std::string_view bridge_script();

// A double-quoted script string literal that reads back as exactly text.
std::string quote_script_value(std::string_view text);

// Main window: __VM_PANEL_URL (the start address as received) and __VM_BOOT_LANG.
std::string main_window_init_script(std::string_view start_address, std::string_view boot_language);

// Page-opened window: __VM_PANEL_URL only (the serialised built-in panel address).
std::string page_window_init_script(std::string_view serialised_panel_address);

}  // namespace velmo
