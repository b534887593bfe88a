#include "main/update.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/env.h"
#include "platform/fd.h"
#include "platform/os.h"
#include "platform/unicode.h"

namespace velmo {
namespace {

using platform::same_file;

constexpr std::string_view kInstallerKinds[] = {".exe", ".msi", ".appimage", ".deb"};
constexpr std::size_t kNameLimit = 128;
constexpr auto kExitDelay = std::chrono::milliseconds(900);

// ---- Base64 ----------------------------------------------------------------------------

// Sextet classes of the slow path.
constexpr std::uint8_t kSkip = 0x40, kEnd = 0x41, kBad = 0xFF;

constexpr std::array<std::uint8_t, 256> make_sextets() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<std::uint8_t>(i);
    t['a' + i] = static_cast<std::uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::uint8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  for (char c : {'\t', '\n', '\r', ' '}) t[static_cast<std::uint8_t>(c)] = kSkip;
  t['='] = kEnd;
  return t;
}
constexpr auto kSextets = make_sextets();

// Fast path: one table per position of a four-character group, each holding its sextet
// already shifted to where it lands in the group's three bytes, byte 0 lowest. Any byte
// outside the alphabet sets the top byte, so one test per group finds the slow cases.
constexpr std::uint32_t kNotAlphabet = 0xFF000000u;
using GroupTable = std::array<std::uint32_t, 256>;

constexpr GroupTable make_group_table(int position) {
  GroupTable t{};
  for (int c = 0; c < 256; ++c) {
    const std::uint32_t v = kSextets[static_cast<std::size_t>(c)];
    if (v >= 64) {
      t[static_cast<std::size_t>(c)] = kNotAlphabet;
      continue;
    }
    std::uint32_t w = 0;
    switch (position) {
      case 0: w = v << 2; break;
      case 1: w = (v >> 4) | ((v & 0x0F) << 12); break;
      case 2: w = ((v >> 2) << 8) | ((v & 0x03) << 22); break;
      default: w = v << 16; break;
    }
    t[static_cast<std::size_t>(c)] = w;
  }
  return t;
}
constexpr GroupTable kGroup0 = make_group_table(0), kGroup1 = make_group_table(1), kGroup2 = make_group_table(2),
                     kGroup3 = make_group_table(3);

inline std::uint32_t decode_group(const std::uint8_t* p) {
  return kGroup0[p[0]] | kGroup1[p[1]] | kGroup2[p[2]] | kGroup3[p[3]];
}

// The same for the group in bytes 0..3 (shift 0) or 4..7 (shift 32) of eight input
// characters loaded as one little-endian word.
inline std::uint32_t decode_group_of(std::uint64_t chars, int shift) {
  return kGroup0[(chars >> shift) & 0xFF] | kGroup1[(chars >> (shift + 8)) & 0xFF] |
         kGroup2[(chars >> (shift + 16)) & 0xFF] | kGroup3[(chars >> (shift + 24)) & 0xFF];
}

// Writes the group's three bytes; on little-endian machines as one four-byte store, whose
// fourth byte the next group overwrites (the output keeps three bytes of slack).
inline void store_group(std::uint8_t* out, std::uint32_t w) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &w, 4);
  } else {
    out[0] = static_cast<std::uint8_t>(w);
    out[1] = static_cast<std::uint8_t>(w >> 8);
    out[2] = static_cast<std::uint8_t>(w >> 16);
  }
}

// Sixteen characters at a time: four groups, one test, two eight-byte stores of six bytes
// each. Gives false, consuming nothing, when a group holds a byte outside the alphabet.
inline bool decode_sixteen(const std::uint8_t* p, std::uint8_t* out) {
  std::uint64_t lo, hi;
  std::memcpy(&lo, p, 8);
  std::memcpy(&hi, p + 8, 8);
  const std::uint32_t a = decode_group_of(lo, 0), b = decode_group_of(lo, 32);
  const std::uint32_t c = decode_group_of(hi, 0), d = decode_group_of(hi, 32);
  if ((a | b | c | d) & kNotAlphabet) return false;
  const std::uint64_t first = a | (std::uint64_t{b} << 24), second = c | (std::uint64_t{d} << 24);
  std::memcpy(out, &first, 8);
  std::memcpy(out + 6, &second, 8);
  return true;
}

// ---- files -----------------------------------------------------------------------------

using Fd = platform::UniqueFd;

platform::Err<std::string> os_failure() { return platform::fail(platform::os::error_text(errno)); }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The user's own "velmo-update" folder in the temporary directory, opened: made with mode
// 0700 when missing, its mode set back to 0700 when loose. None when that name holds
// anything else (a link, another user's folder, not a folder): the name is the same for
// every user, so anyone could have planted it. The checks run on the opened folder, so a
// folder swapped in between cannot pass them.
std::optional<Fd> open_own_update_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  auto dir = platform::open_own_folder(folder.c_str());
  struct stat st {};
  if (!dir || ::fstat(dir->get(), &st) != 0) return std::nullopt;
  if ((st.st_mode & 07777) == 0700) return std::move(dir).value();
  auto repaired = platform::set_mode_and_open(*dir, 0700);
  if (!repaired || ::fstat(repaired->get(), &st) != 0 || (st.st_mode & 07777) != 0700) return std::nullopt;
  return std::move(repaired).value();
}

// Removes the folder at name in parent when it holds nothing and is the user's own: where
// others may write, the name may lead to theirs by now (no other user can make a folder of
// this user's).
void remove_if_empty(const Fd& parent, const std::filesystem::path& name) {
  struct stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == ::geteuid())
    (void)::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
}

// A private folder made for this process beside the fixed name, and the temporary directory
// it was made in, held until begin has its file: a begin that fails after all removes the
// folder through it.
struct MadeFolder {
  UpdateFolder folder;
  Fd parent;
};

// mkdtemp gives the folder a name nobody can predict; it is judged as opened like the fixed one.
platform::Result<MadeFolder> make_private_folder(const std::filesystem::path& temp) {
  Fd parent(::open(temp.empty() ? "." : temp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return os_failure();
  std::string pattern = (temp / "velmo-update-XXXXXX").native();
  if (!::mkdtemp(pattern.data())) return os_failure();
  std::filesystem::path path(std::move(pattern));
  auto dir = platform::open_own_folder(path.c_str());
  if (!dir) {
    remove_if_empty(parent, path.filename());
    return platform::Err{std::move(dir).error()};
  }
  return MadeFolder{{std::move(path), std::make_shared<Fd>(std::move(*dir))}, std::move(parent)};
}

// A folder taken off the disk since it was opened (by a cleaner of the temporary directory,
// or by the user).
bool removed(const UpdateFolder& folder) {
  struct stat st {};
  return ::fstat(folder.fd->get(), &st) != 0 || st.st_nlink == 0;
}

// A new empty download file of this user's own at name, held read-only: nothing of this
// process holds it open for writing, so that it can be run. What stands at the name goes
// first: a folder that was once open to others may hold another user's FIFO, file or link
// there (a folder there is refused with its error). Made exclusively, never blocking, and
// judged as opened.
platform::Result<Fd> create_download(const Fd& folder, const std::string& name) {
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) return os_failure();
  Fd file(
      ::openat(folder.get(), name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) return os_failure();
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return platform::fail("installer file is not a new file of this user");
  }
  return file;
}

// ---- handing a path over ---------------------------------------------------------------

constexpr std::string_view kStartFailure = "Failed to start installer: ";
constexpr std::string_view kChangeable = "other users can change the installer's path";
constexpr std::string_view kLinked = "a symbolic link is on the installer's path";
constexpr int kStep = O_PATH | O_DIRECTORY | O_CLOEXEC;

platform::Err<std::string> start_failure(std::string_view why) {
  return platform::fail(std::string(kStartFailure) + std::string(why));
}

bool trusted(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Whether no other user can rename or replace the entry of a folder that a path goes
// through: the folder is root's or this user's, and when others may write in it, the
// sticky bit keeps the entry to its owner, who must be root or this user too.
bool keeps_entry(const struct stat& folder, const struct stat& entry) {
  if (!trusted(folder.st_uid)) return false;
  if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (folder.st_mode & S_ISVTX) != 0 && trusted(entry.st_uid);
}

// A path handed to another program is opened by name later, perhaps after this process has
// ended: only while nothing on it can be changed by another user and it still leads to the
// held file. Walked through descriptors one name at a time, no link followed, from "/" or,
// for a relative path, from the working directory, whose own folders up to "/" are judged
// first (the opener may make the path absolute through them).
platform::Status check_handover(const ReadyInstaller& installer) {
  Fd at(::open(installer.path.is_absolute() ? "/" : ".", kStep));
  struct stat at_st {};
  if (!at || ::fstat(at.get(), &at_st) != 0) return start_failure(platform::os::error_text(errno));
  Fd up(::openat(at.get(), "..", kStep));
  for (struct stat below = at_st;;) {
    struct stat above {};
    if (!up || ::fstat(up.get(), &above) != 0) return start_failure(platform::os::error_text(errno));
    if (same_file(above, below)) break;  // "/", its own parent
    if (!keeps_entry(above, below)) return start_failure(kChangeable);
    below = above;
    up = Fd(::openat(up.get(), "..", kStep));
  }
  for (const auto& name : installer.path.relative_path()) {
    Fd next(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat next_st {};
    if (!next && errno == ENOENT) return platform::fail("incomplete download");
    if (!next || ::fstat(next.get(), &next_st) != 0) return start_failure(platform::os::error_text(errno));
    if (S_ISLNK(next_st.st_mode)) return start_failure(kLinked);
    if (!keeps_entry(at_st, next_st)) return start_failure(kChangeable);
    at = std::move(next);
    at_st = next_st;
  }
  struct stat held {};
  if (::fstat(installer.file->get(), &held) != 0 || !same_file(at_st, held)) {
    return platform::fail("incomplete download");
  }
  return {};
}

void start_exit_thread(const fw::RunningApp& app) {
  auto* handle = new fw::RunningApp(app);
  pthread_t thread;
  const int rc = ::pthread_create(
      &thread, nullptr,
      [](void* arg) -> void* {
        std::unique_ptr<fw::RunningApp> owned(static_cast<fw::RunningApp*>(arg));
        installer_exit_thread_main(std::move(*owned));
        return nullptr;
      },
      handle);
  if (rc != 0) {
    // The installer is running and nothing would end this process for it.
    std::fprintf(stderr, "failed to start the exit thread after the installer: %s\n",
                 platform::os::error_text(rc).c_str());
    std::abort();
  }
  ::pthread_detach(thread);
}

}  // namespace

std::optional<std::string> installer_file_name(std::string_view filename) {
  if (const auto cut = filename.find_last_of("/\\"); cut != std::string_view::npos) filename.remove_prefix(cut + 1);
  std::string kept;
  kept.reserve(std::min(filename.size(), kNameLimit + 1));
  for (char c : filename) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (allowed) kept.push_back(c);
  }
  const auto first = kept.find_first_not_of('.');
  if (first == std::string::npos) return std::nullopt;
  kept = kept.substr(first, kept.find_last_not_of('.') - first + 1);
  if (kept.size() > kNameLimit) return std::nullopt;
  return kept;
}

platform::Result<DecodedBytes> base64_decode_chunk(std::string_view data) {
  const std::size_t capacity = (data.size() / 4) * 3 + 3;
  DecodedBytes out{std::make_unique_for_overwrite<std::uint8_t[]>(capacity), 0};
  std::uint8_t* o = out.data.get();
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  const auto* const end = p + data.size();

  std::uint32_t acc = 0;  // pending bits of the slow path, the newest lowest
  int pending = 0;        // 0 exactly at group boundaries
  for (;;) {
    // Whole groups of alphabet characters, four per step while there is room.
    if constexpr (std::endian::native == std::endian::little) {
      while (end - p >= 16 && decode_sixteen(p, o)) {
        p += 16;
        o += 12;
      }
    }
    while (end - p >= 4) {
      const std::uint32_t a = decode_group(p);
      if (a & kNotAlphabet) break;
      store_group(o, a);
      p += 4;
      o += 3;
    }
    if (p == end) break;
    // One character at a time until the next group boundary: white space, "=", a bad
    // byte, or the last characters.
    bool finished = false;
    do {
      const std::uint8_t v = kSextets[*p++];
      if (v < 64) {
        acc = (acc << 6) | v;
        pending += 6;
        if (pending >= 8) {
          pending -= 8;
          *o++ = static_cast<std::uint8_t>(acc >> pending);
        }
      } else if (v == kEnd) {
        finished = true;
      } else if (v != kSkip) {
        return platform::fail("bad base64");
      }
    } while (!finished && p != end && pending != 0);
    if (finished) break;
    // Line breaks come in runs between groups; skip the run before trying whole groups.
    while (p != end && kSextets[*p] == kSkip) ++p;
    if (p == end) break;
  }
  out.size = static_cast<std::size_t>(o - out.data.get());
  return out;
}

std::int32_t update_percent(std::uint64_t received, std::uint64_t total) {
  if (total == 0) return -1;
  const double percent = std::round(static_cast<double>(received) / static_cast<double>(total) * 100.0);
  return static_cast<std::int32_t>(std::min(percent, 100.0));
}

platform::Status emit_update_progress(const fw::RunningApp& app, const UpdateProgress& progress) {
  // The keys in this order: received, total, percent.
  platform::json::OrderedJson payload = platform::json::OrderedJson::object();
  payload["received"] = progress.received;
  payload["total"] = progress.total;
  payload["percent"] = progress.percent;
  return app.emit_to_all_pages_in_order("velmo://update-progress", payload);
}

platform::Status launch_installer(const ReadyInstaller& installer) {
  const std::string kind = lower_ascii(platform::unicode::to_utf8_lossy(installer.path.filename().native()));
  // Installers run from the held file: their name may lead elsewhere by now.
  const int held = installer.file->get();
  platform::os::Command command;
  if (kind.ends_with(".exe") || kind.ends_with(".msi")) {
    command = {.program = installer.path.native(), .args = {"/S", "/UPDATE", "/R"}, .program_fd = held};
  } else if (kind.ends_with(".appimage")) {
    struct stat st {};
    if (::fstat(held, &st) == 0) (void)::fchmod(held, 0755);
    command = {.program = installer.path.native(), .args = {}, .program_fd = held};
  } else {
    VELMO_TRY(check_handover(installer));
    command = {.program = "xdg-open", .args = {installer.path.native()}};
  }
  command.out = platform::os::Stdio::Null;
  command.err = platform::os::Stdio::Null;
  if (auto started = platform::os::spawn_detached(command); !started) return start_failure(started.error());
  return {};
}

void installer_exit_thread_main(fw::RunningApp app) { exit_after_installer_start(app); }

void exit_after_installer_start(const fw::RunningApp& app) {
  std::this_thread::sleep_for(kExitDelay);
  if (app.exit_app(0)) return;
  fw::exit_cleanup();
  std::_Exit(0);
}

platform::Result<std::string> velmo_update_begin(UpdateSlot& slot, std::string_view filename, std::uint64_t total) {
  auto name = installer_file_name(filename);
  if (!name) return platform::fail("bad installer name");
  const std::string lowered = lower_ascii(*name);
  if (std::none_of(std::begin(kInstallerKinds), std::end(kInstallerKinds),
                   [&](std::string_view kind) { return lowered.ends_with(kind); })) {
    return platform::fail("unsupported installer kind");
  }

  std::optional<UpdateFolder> kept;  // this process's private folder, when it has one
  {
    std::lock_guard guard(*slot.lock);
    kept = slot.fields->private_folder;
  }
  const std::filesystem::path temp = platform::env::temp_dir();
  if (!temp.empty()) {  // empty: the working directory, which is there
    std::error_code ec;
    std::filesystem::create_directories(temp, ec);
    if (ec) return platform::fail(platform::os::error_text(ec.value()));
  }
  std::filesystem::path fixed = temp / "velmo-update";
  UpdateFolder folder;
  std::optional<MadeFolder> made;
  if (auto own = open_own_update_folder(fixed)) {
    folder = UpdateFolder{std::move(fixed), std::make_shared<Fd>(std::move(*own))};
  } else {
    // The name is not the user's: the one private folder of this process serves.
    if (!kept || removed(*kept)) {
      VELMO_ASSIGN_OR_RETURN(made, make_private_folder(temp));
      kept = made->folder;
    }
    folder = *kept;
  }
  auto file = create_download(*folder.fd, *name);
  if (!file) {
    if (made) remove_if_empty(made->parent, made->folder.path.filename());
    return platform::Err{std::move(file).error()};
  }

  std::filesystem::path path = folder.path / *name;
  std::string reply = platform::unicode::to_utf8_lossy(path.native());
  {
    std::lock_guard guard(*slot.lock);
    *slot.fields = UpdateSlot::Fields{
        std::move(path), total, 0, std::move(folder.fd), std::make_shared<Fd>(std::move(*file)), std::move(kept)};
  }
  return reply;
}

platform::Result<UpdateProgress> append_update_chunk(UpdateSlot& slot, std::string_view data) {
  VELMO_ASSIGN_OR_RETURN(const DecodedBytes decoded, base64_decode_chunk(data));

  std::lock_guard guard(*slot.lock);
  UpdateSlot::Fields& fields = *slot.fields;
  if (!fields.path) return platform::fail("no download in progress");
  Fd file(::openat(fields.folder->get(), fields.path->filename().c_str(),
                   O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return os_failure();
  struct stat st {
  }, held{};
  if (::fstat(file.get(), &st) != 0 || ::fstat(fields.file->get(), &held) != 0) return os_failure();
  if (!same_file(st, held)) return platform::fail("installer file was replaced");
  VELMO_TRY(platform::write_all(file.get(), decoded.bytes()));
  VELMO_TRY(file.close());
  fields.received += decoded.size;
  return UpdateProgress{fields.received, fields.total, update_percent(fields.received, fields.total)};
}

platform::Result<std::uint64_t> velmo_update_chunk(UpdateSlot& slot, const fw::RunningApp& app, std::string_view data) {
  VELMO_ASSIGN_OR_RETURN(const UpdateProgress progress, append_update_chunk(slot, data));
  (void)emit_update_progress(app, progress);
  return progress.received;
}

platform::Result<ReadyInstaller> ready_installer(UpdateSlot& slot) {
  UpdateSlot::Fields fields;
  {
    std::lock_guard guard(*slot.lock);
    fields = *slot.fields;
  }
  if (!fields.path) return platform::fail("no download in progress");
  struct stat st {
  }, held{};
  const bool in_place =
      ::fstatat(fields.folder->get(), fields.path->filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      ::fstat(fields.file->get(), &held) == 0 && S_ISREG(st.st_mode) && same_file(st, held);
  if (!in_place || st.st_size == 0 || static_cast<std::uint64_t>(st.st_size) != fields.received) {
    return platform::fail("incomplete download");
  }
  if (fields.total != 0 && fields.total != fields.received) return platform::fail("size mismatch");
  return ReadyInstaller{std::move(*fields.path), std::move(fields.file)};
}

platform::Result<std::string> velmo_update_install(UpdateSlot& slot, const fw::RunningApp& app) {
  VELMO_ASSIGN_OR_RETURN(const ReadyInstaller installer, ready_installer(slot));
  VELMO_TRY(launch_installer(installer));
  start_exit_thread(app);
  return platform::unicode::to_utf8_lossy(installer.path.native());
}

}  // namespace velmo
