#include "cli/cli_modes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "shared_signin/context.h"
#include "shared_signin/folder.h"

namespace velmo {
namespace {

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  return std::any_of(args.begin(), args.end(), [flag](const std::string& a) { return a == flag; });
}

}  // namespace

void run_signin_cli_modes(const std::vector<std::string>& args) {
  const bool state = has_flag(args, "--velmo-signin-state");
  if (!state && !has_flag(args, "--velmo-signout")) return;

  int status = 0;
  {
    // Folder first, then the entry's names and the client, as every mode builds it.
    auto context = shared_signin::make_signin_context(shared_signin::signin_dir());
    std::string line;
    std::FILE* stream = stdout;
    if (state) {
      auto record = shared_signin::read_shared_record(context);
      const bool signed_in = record.ok() && record->has_value();
      line = signed_in ? "shared sign-in: signed in\n" : "shared sign-in: signed out\n";
    } else if (auto done = shared_signin::forget_everywhere(context)) {
      line = *done ? "shared sign-in: signed out (record removed)\n" : "shared sign-in: signed out (no record)\n";
    } else {
      line = "shared sign-in: sign-out failed (" + std::string(shared_signin::signin_error_word(done.error())) + ")\n";
      stream = stderr;
      status = 2;
    }
    std::fputs(line.c_str(), stream);
    std::fflush(stream);
  }  // the context and its client's transport thread end here
  std::exit(status);
}

}  // namespace velmo
