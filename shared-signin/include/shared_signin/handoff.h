// The panel site's hand-off address: pure text functions, no state, no failures.
#pragma once

#include <string>
#include <string_view>

namespace shared_signin {

// Every byte but A-Z a-z 0-9 "-" "." "_" "~" as "%" and two upper-case hex digits.
std::string pct_encode(std::string_view text);

// The path, query and fragment of an address as typed, always beginning with exactly one
// "/": white space trimmed, everything up to the first "://" and then up to the first
// "/", "?" or "#" dropped, leading slashes folded into one.
std::string sanitize_return_path(std::string_view address);

// panel origin + "/api/sso/session?ticket=" + pct_encode(ticket) + "&next=" +
// pct_encode(return_path).
std::string session_handoff_url(std::string_view ticket, std::string_view return_path);

}  // namespace shared_signin
