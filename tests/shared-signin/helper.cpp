// A small program for the process-level tests of the sign-in library:
//   helper cli ARG...                    the command-line modes, as the shell runs them
//   helper hold FOLDER WAIT_MS HOLD_MS   takes the device lock, says so, holds it, releases
//   helper mark FOLDER                   takes the device lock, writes the sign-out marker and
//                                        says what it reads back ("marked VALUE"), releases
//   helper race FOLDER ROUNDS            takes the lock ROUNDS times, checking that no other
//                                        holder is inside at the same time
//   helper store read|write|delete SERVICE [TEXT]   one secret-store operation on the entry
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_modes.h"
#include "shared_signin/folder.h"
#include "shared_signin/record.h"

namespace {

int say(const char* line, int status) {
  std::printf("%s\n", line);
  std::fflush(stdout);
  return status;
}

int not_acquired(const shared_signin::LockFailure& failure) {
  return say(failure.kind == shared_signin::LockFailKind::Busy ? "busy" : "failed", 1);
}

int hold(const std::filesystem::path& folder, long wait_ms, long hold_ms) {
  auto lock = shared_signin::acquire_device_lock(folder, std::chrono::milliseconds(wait_ms));
  if (!lock) return not_acquired(lock.error());
  say("acquired", 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  release_device_lock(*lock);
  return say("released", 0);
}

int mark(const std::filesystem::path& folder) {
  auto lock = shared_signin::acquire_device_lock(folder, std::chrono::seconds(1));
  if (!lock) return not_acquired(lock.error());
  shared_signin::write_signed_out_at(folder);
  const std::string line = "marked " + std::to_string(shared_signin::read_signed_out_at(folder));
  release_device_lock(*lock);
  return say(line.c_str(), 0);
}

int race(const std::filesystem::path& folder, int rounds) {
  const auto inside = folder / "inside";
  for (int i = 0; i < rounds; ++i) {
    auto lock = shared_signin::acquire_device_lock(folder, std::chrono::seconds(20));
    if (!lock) return say("no lock", 1);
    int fd = ::open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return say("overlap", 1);
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::unlink(inside.c_str());
  }
  return say("done", 0);
}

int store(const std::string& op, const std::string& service, const std::string& text) {
  const shared_signin::EntryIds ids{service, "shared"};
  if (op == "read") {
    auto r = shared_signin::read_shared_record(ids);
    return say(!r ? "failure" : r->has_value() ? "record" : "none", 0);
  }
  if (op == "write") return say(shared_signin::store_shared_record(ids, text) ? "ok" : "failure", 0);
  if (op == "delete") return say(shared_signin::delete_shared_record(ids) ? "ok" : "failure", 0);
  return say("bad op", 64);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (argc >= 2 && args[1] == "cli") {
    std::vector<std::string> cli{args[0]};
    cli.insert(cli.end(), args.begin() + 2, args.end());
    velmo::run_signin_cli_modes(cli);
    return say("no mode", 3);
  }
  if (argc == 5 && args[1] == "hold") return hold(args[2], std::atol(argv[3]), std::atol(argv[4]));
  if (argc == 3 && args[1] == "mark") return mark(args[2]);
  if (argc == 4 && args[1] == "race") return race(args[2], std::atoi(argv[3]));
  if (argc >= 4 && args[1] == "store") return store(args[2], args[3], argc >= 5 ? args[4] : "");
  return say("usage: helper cli|hold|mark|race|store ...", 64);
}
