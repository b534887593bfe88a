// Self-update: the page hands an installer's bytes over in Base64 chunks; the shell writes
// them into the update folder, checks the size, starts the installer and ends 900 ms later.
//
// The update folder is "velmo-update" in the temporary directory (TMPDIR when set, the
// working directory when it is empty) when that is this user's own folder (made with mode
// 0700, its mode set back to 0700 when loose); when the name holds anything else (a link,
// another user's folder, not a folder) a private "velmo-update-XXXXXX" beside it, one per
// process, which every later begin uses while the name stays so. Begin removes whatever
// stands at the installer's name and makes a new file of the user's own there, held open
// until the next begin; it is never reached through a symbolic link or by its full path
// once made. The installer runs from the held file; a path handed to another program must
// still lead to it, with nothing on it that another user could change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "platform/fd.h"
#include "platform/result.h"

namespace velmo {

// An opened update folder: its path (for the replies) and the descriptor it is used through.
struct UpdateFolder {
  std::filesystem::path path;
  std::shared_ptr<const platform::UniqueFd> fd;
};

// The installer download state, one per process (managed state), shared by all windows.
struct UpdateSlot {
  struct Fields {
    std::optional<std::filesystem::path> path;
    std::uint64_t total = 0;
    std::uint64_t received = 0;
    // The opened update folder and the file that begin made (read-only), held from begin
    // on: the file is reached relative to the folder, and checked against the held one,
    // whose inode number cannot be handed out again while it is open.
    std::shared_ptr<const platform::UniqueFd> folder;
    std::shared_ptr<const platform::UniqueFd> file;
    // The private folder this process made while "velmo-update" was not the user's own;
    // kept for every later begin that needs one.
    std::optional<UpdateFolder> private_folder;
  };
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<Fields> fields = std::make_shared<Fields>();
};

// Payload of "velmo://update-progress".
struct UpdateProgress {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::int32_t percent = -1;
};

// A complete download as install found it: its path and the file begin made, held open.
struct ReadyInstaller {
  std::filesystem::path path;
  std::shared_ptr<const platform::UniqueFd> file;
};

// Decoded chunk bytes.
struct DecodedBytes {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  std::span<const std::uint8_t> bytes() const { return {data.get(), size}; }
};

// The name after its last "/" or "\", with only ASCII letters, digits, "-", "." and "_"
// kept and leading and trailing dots removed; none when empty or over 128 bytes.
std::optional<std::string> installer_file_name(std::string_view filename);

// Standard-alphabet Base64: tab, LF, CR and space skipped, the first "=" ends the data,
// left-over bits dropped; any other byte fails with "bad base64". One pass.
platform::Result<DecodedBytes> base64_decode_chunk(std::string_view data);

// -1 when total is 0, else received / total * 100 rounded half away from zero, at most 100.
std::int32_t update_percent(std::uint64_t received, std::uint64_t total);

// Broadcasts the progress to the pages of every window.
platform::Status emit_update_progress(const fw::RunningApp& app, const UpdateProgress& progress);

// Starts the installer without waiting: ".exe"/".msi" with "/S" "/UPDATE" "/R",
// ".appimage" made mode 755 and run bare, both from the held file; anything else handed to
// "xdg-open" by its path, only while that path still leads to the held file and nothing on
// it can be changed by another user. The failure is install's reply: "incomplete download"
// or "Failed to start installer: " and the reason.
platform::Status launch_installer(const ReadyInstaller& installer);

// The exit thread's body: runs exit_after_installer_start, then drops the handle.
void installer_exit_thread_main(fw::RunningApp app);
// Sleeps 900 ms, then ends the application with status 0 (at once when the event loop no
// longer takes requests).
void exit_after_installer_start(const fw::RunningApp& app);

// The three commands. They run on the UI thread and lock the slot for every access.
// begin: a new empty download file; gives its path (UTF-8, invalid bytes as U+FFFD).
platform::Result<std::string> velmo_update_begin(UpdateSlot& slot, std::string_view filename, std::uint64_t total);
// Appends one decoded chunk and gives the progress after it (no event).
platform::Result<UpdateProgress> append_update_chunk(UpdateSlot& slot, std::string_view data);
// append_update_chunk, then the progress event (its failure ignored); gives received.
platform::Result<std::uint64_t> velmo_update_chunk(UpdateSlot& slot, const fw::RunningApp& app, std::string_view data);
// A complete download, or "no download in progress", "incomplete download" (missing, empty,
// another size than received, or not the file begin made), "size mismatch".
platform::Result<ReadyInstaller> ready_installer(UpdateSlot& slot);
// ready_installer, launch_installer, then the exit thread; gives the installer's path.
platform::Result<std::string> velmo_update_install(UpdateSlot& slot, const fw::RunningApp& app);

}  // namespace velmo
