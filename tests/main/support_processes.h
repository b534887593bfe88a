// Test support for the shell's process runs: stand-in programs placed first on PATH that
// record each argument vector they were started with.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "env.h"
#include "files.h"
#include "process.h"

namespace velmo::test {

// A file written whole, executable or not.
inline void write_file(const std::filesystem::path& path, const std::string& text, bool executable) {
  write_file(path, text);
  std::filesystem::permissions(path, executable ? std::filesystem::perms(0755) : std::filesystem::perms(0644));
}

// The argument vectors a recording stand-in was started with, in start order.
class RecordLog {
 public:
  explicit RecordLog(std::filesystem::path file) : file_(std::move(file)) {}
  const std::filesystem::path& file() const { return file_; }
  void clear() { write_file(file_, "", false); }

  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    const std::string text = read_file(file_);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\x1e', start)) != std::string::npos; start = end + 1) {
      std::vector<std::string> args;
      std::string_view record(text.data() + start, end - start);  // "R" then "\x1f" + arg each
      for (std::size_t at = record.find('\x1f'); at != std::string_view::npos;) {
        const std::size_t next = record.find('\x1f', at + 1);
        args.emplace_back(record.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
        at = next;
      }
      out.push_back(std::move(args));
    }
    return out;
  }

  // Waits (at most 5 s) until n calls are recorded; gives what is recorded then.
  std::vector<std::vector<std::string>> wait_for(std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto got = calls();
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      got = calls();
    }
    return got;
  }

 private:
  std::filesystem::path file_;
};

// Puts a folder of stand-in programs first on PATH for its lifetime.
class StandInPath {
 public:
  StandInPath()
      : dir_(TempDir::make("velmo-standin").value()), path_("PATH", make_bin() + ":/usr/local/bin:/usr/bin:/bin") {}

  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  const std::filesystem::path& root() const { return dir_.path(); }

  // A stand-in that records its arguments, then runs after (shell text) and exits 0.
  RecordLog& record(const std::string& name, const std::string& after = "") {
    auto& log = logs_.emplace_back(dir_.path() / (name + ".log"));
    log.clear();
    script(name, "{ printf 'R'; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; printf '\\036'; } >> '" +
                     log.file().string() + "'\n" + after);
    return log;
  }

  // A stand-in program with the given shell body.
  void script(const std::string& name, const std::string& body, bool executable = true) {
    write_file(bin() / name, "#!/bin/sh\n" + body + "\n", executable);
  }

 private:
  std::string make_bin() const {
    std::filesystem::create_directory(bin());
    return bin().string();
  }

  TempDir dir_;
  ScopedEnv path_;
  std::list<RecordLog> logs_;
};

}  // namespace velmo::test
