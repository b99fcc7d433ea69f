// The nn::fs handlers the guest calls: mounts, files and directories, and their rows.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "qv-boot/fs/fs.h"
#include "qv-boot/fs/held_file.h"
#include "qv-boot/fs/internal.h"
#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/utf8.h"

namespace qv::boot::fs {

namespace stdfs = std::filesystem;

namespace {

// Escapes control characters, so an odd file name cannot break up a log line or a stop text.
std::string host_text(const stdfs::path& path) { return shown(path.string()); }

// Handlers wrap this in fail, so a write to a read-only mount ends in a stop text. The guest gets
// no result code for it.
Error read_only(std::string_view guest_path) {
  return Error::format("the guest tried to modify `{}` on a read-only mount; the user's game files are never written",
                       shown(guest_path));
}

// Whether anything (a file, a folder, a link, even a dangling one) stands at the path.
bool exists_here(const stdfs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link still counts as present. A path
  // whose type cannot be found out gives none and counts as absent; the create call that follows
  // then reports the real error.
  const auto type = stdfs::symlink_status(path, ec).type();
  return type != stdfs::file_type::not_found && type != stdfs::file_type::none;
}

// Files and folders draw from one counter that moves on with each open and is not turned back by a
// close. A handle therefore never names both a file and a folder, and a closed handle misses the
// table instead of reaching a newer file.
uint64_t take_handle(lift::Interpreter& interp) { return kHandleBase + host(interp).fs_next_handle++; }

}  // namespace

Result<void> check_handle_room(const lift::Interpreter& interp, std::string_view proc) {
  // Open files and open folders are added together: with 511 held another open passes, with 512 it
  // fails. Callers must ask before they add their handle.
  if (host(interp).fs_open_files.size() + host(interp).fs_open_dirs.size() < kMaxOpenHandles) return {};
  return fail("{}: open files and folders would hold more than {} host handles; the game keeps opening them without "
              "closing them",
              proc, kMaxOpenHandles);
}

namespace {

// Saturating: an end past 2^64 - 1 stays there instead of wrapping below the file's length.
uint64_t end_of(uint64_t offset, uint64_t size) { return size > UINT64_MAX - offset ? UINT64_MAX : offset + size; }

// Keeps the two guest function addresses by name; no handler here calls them.
Result<uint64_t> set_allocator(lift::Interpreter& interp) {
  host(interp).values["fs.alloc"] = arg_u64(interp, 0);
  host(interp).values["fs.free"] = arg_u64(interp, 1);
  return 0;
}

// The guest gets a non-zero size to allocate, but mount_rom never reads the buffer argument it is
// later given.
Result<uint64_t> query_mount_rom_cache_size(lift::Interpreter& interp) {
  QV_TRY(write_guest_u64(interp.machine.memory, arg_u64(interp, 0), 4096));
  return 0;
}

Result<uint64_t> mount_rom(lift::Interpreter& interp) {
  const auto name = QV_TRY(read_guest_path(interp, arg_u64(interp, 0)));
  if (!host(interp).romfs_source)
    return fail("MountRom(\"{}\"): no romfs directory is configured; set the game data folder in the launcher",
                shown(name));
  const stdfs::path source = *host(interp).romfs_source;
  std::error_code ec;
  const auto st = stdfs::status(source, ec);
  if (!ec && st.type() == stdfs::file_type::regular) {
    // Mounting the same package again reuses the open one, which saves indexing it anew and keeps
    // its decoded files. Only a different source path leads to a new open.
    const bool already = with_family_state<std::optional<NupRomfs>>(
        interp, [&](std::optional<NupRomfs>& r) { return r && r->root == source; });
    if (!already) {
      auto opened = open_nup_romfs(source);
      if (!opened) return fail("MountRom: {}", opened.error().text());
      // The state is replaced only once the new package has opened, so a failed open leaves the
      // earlier one in place.
      with_family_state<std::optional<NupRomfs>>(interp, [&](std::optional<NupRomfs>& r) { r = std::move(*opened); });
    }
  } else if (ec || st.type() != stdfs::file_type::directory) {
    return fail("MountRom: romfs directory {} does not exist", host_text(source));
  }
  host(interp).host_log.push_back(fmt::format("fs: mounted {}: read-only on {}", shown(name), host_text(source)));
  // Mounting a name that is already in use replaces its entry without an error. For a package the
  // root is the .nup file itself, so paths below it do not exist on the host disk and have to be
  // answered from the package index.
  host(interp).fs_mounts[name] = {source, false};
  return 0;
}

// The user argument is not read, so every user id mounts the same save folder.
Result<uint64_t> mount_save_data(lift::Interpreter& interp) {
  const auto name = QV_TRY(read_guest_path(interp, arg_u64(interp, 0)));
  if (!host(interp).save_dir) return fail("MountSaveData(\"{}\"): no save directory is configured", shown(name));
  std::error_code ec;
  // A folder that already exists is no error here, so ec is set only when the folder really cannot
  // be made.
  stdfs::create_directories(*host(interp).save_dir, ec);
  if (ec) return fail(io_error("creating save directory", *host(interp).save_dir, ec));
  host(interp).fs_mounts[name] = {*host(interp).save_dir, true};
  return 0;
}

// An unknown name also succeeds. Only the name goes: handles opened through the mount stay in
// their tables, and an open package stays loaded for a later mount_rom.
Result<uint64_t> unmount(lift::Interpreter& interp) {
  const auto name = QV_TRY(read_guest_path(interp, arg_u64(interp, 0)));
  host(interp).fs_mounts.erase(name);
  return 0;
}

// Nothing is flushed here; the call only checks the name, and unlike unmount it fails on an
// unknown one.
Result<uint64_t> commit(lift::Interpreter& interp) {
  const auto name = QV_TRY(read_guest_path(interp, arg_u64(interp, 0)));
  if (!host(interp).fs_mounts.contains(name)) return fail("Commit(\"{}\") on a mount that does not exist", shown(name));
  return 0;
}

// Serves the size query as well as the mount. Failing at the query keeps the guest from going on
// with a size that was never written.
Result<uint64_t> add_on_content(lift::Interpreter&) {
  return fail("add-on content is not supported: the launcher has no DLC mount to offer");
}

// ---- files

Result<uint64_t> create_file(lift::Interpreter& interp) {
  const auto path = QV_TRY(read_guest_path(interp, arg_u64(interp, 0)));
  const auto resolved = QV_TRY(resolve_fs_path(host(interp).fs_mounts, path));
  // Tested before existence, so on a read-only mount the call fails even when the file is already
  // there.
  if (!resolved.writable) return fail(read_only(path));
  // Answers the ordinary case early. It cannot rule out a file that appears right afterwards,
  // which is why the create below is exclusive and its error is mapped to the same code.
  if (exists_here(resolved.host)) return kPathAlreadyExists;
  // Exclusive: fails if anything appeared meanwhile, a link included.
  if (auto made = HeldFile::create(resolved.root, resolved.parts, arg_u64(interp, 1)); !made) {
    // Errors the guest can act on become result codes, while a link on the way and any other host
    // error become failures. The tests must come before the general io_error return.
    if (is_already_there(made.error())) return kPathAlreadyExists;
    if (met_a_link(made.error())) return fail(link_met(path));
    if (is_not_found(made.error())) return kPathNotFound;
    return fail(io_error("creating file", resolved.host, made.error()));
  }
  return 0;
}

Result<uint64_t> open_file(lift::Interpreter& interp) {
  const auto path = QV_TRY(read_guest_path(interp, arg_u64(interp, 1)));
  const auto resolved = QV_TRY(resolve_fs_path(host(interp).fs_mounts, path));
  const int32_t mode = arg_i32(interp, 2);
  // Bits 2 and 4 are write and append, and either one needs a writable mount: mode 1 passes, while
  // 3 and 5 are refused on a read-only one.
  if ((mode & 6) && !resolved.writable) return fail(read_only(path));
  // Asked before the file is opened, so a refused call takes up no host descriptor.
  QV_TRY(check_handle_room(interp, "nn::fs::OpenFile"));
  auto opened = QV_TRY(open_fs_file(interp, resolved, path, mode));
  // A real error has already returned through QV_TRY; an empty value means no regular file stands
  // there, which the guest sees as a result code.
  if (!opened) return kPathNotFound;
  // Used only for the log line, so an unreadable length is logged as 0 and the open still
  // succeeds. It must be read before the file is moved into the table.
  const uint64_t length = open_file_size(interp, *opened).value_or(0);
  const uint64_t handle = take_handle(interp);
  host(interp).host_log.push_back(fmt::format("fs: open {} ({} bytes, mode {})", shown(path), length, mode));
  host(interp).fs_open_files[handle] = std::move(*opened);
  QV_TRY(write_guest_u64(interp.machine.memory, arg_u64(interp, 0), handle));
  return 0;
}

// Closing an unknown or already closed handle succeeds too, since the erase then finds nothing.
Result<uint64_t> close_file(lift::Interpreter& interp) {
  host(interp).fs_open_files.erase(arg_u64(interp, 0));
  return 0;
}

// The count pointer comes first, which puts the handle, offset, buffer and size in arguments 1 to
// 4. A short read is a success, and the guest learns of it only through the count.
Result<uint64_t> read_file_counted(lift::Interpreter& interp) {
  const uint64_t n =
      QV_TRY(read_fs_file_at(interp, arg_u64(interp, 1), arg_u64(interp, 2), arg_u64(interp, 3), arg_u64(interp, 4)));
  QV_TRY(write_guest_u64(interp.machine.memory, arg_u64(interp, 0), n));
  return 0;
}

// This form has no count pointer, so each argument sits one place lower than in read_file_counted.
// With no way to report a short read, the range is checked before any byte reaches the guest.
Result<uint64_t> read_file_exact(lift::Interpreter& interp) {
  const auto file = QV_TRY(lookup_open_file(interp, arg_u64(interp, 0)));
  const uint64_t length = open_file_size(interp, file).value_or(0);
  // In a file of 100 bytes, offset 90 with size 10 ends at 100 and passes, while size 20 ends at
  // 110 and returns kOutOfRange. An unreadable length counts as 0, so any range with an end above
  // 0 is refused.
  if (length < end_of(arg_u64(interp, 1), arg_u64(interp, 3))) return kOutOfRange;
  QV_TRY(read_fs_file_at(interp, arg_u64(interp, 0), arg_u64(interp, 1), arg_u64(interp, 2), arg_u64(interp, 3)));
  return 0;
}

Result<void> write_at(HeldFile& file, int32_t mode, uint64_t offset, std::span<const uint8_t> bytes) {
  const uint64_t length = QV_TRY(file.size());
  // Without bit 4 a write may only cover bytes the file already has: at length 100, 8 bytes at
  // offset 92 pass, but at offset 96 they would end at 104 and fail.
  if (!(mode & 4) && end_of(offset, bytes.size()) > length) return fail("write past the end without AllowAppend");
  // Host file offsets are signed 64-bit numbers, so a larger value would turn negative. The check
  // matters mainly in append mode, where the length does not bound the offset.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return fail("the offset 0x{:x} is out of range", offset);
  return file.write_at(offset, bytes);
}

Result<uint64_t> write_file(lift::Interpreter& interp) {
  const auto file = QV_TRY(lookup_open_file(interp, arg_u64(interp, 0)));
  if (!(file.mode & 2)) return fail("WriteFile on {} opened without write access", host_text(file.path));
  const auto bytes = QV_TRY(guest_read_view(interp.machine.memory, arg_u64(interp, 2), arg_u64(interp, 3)));
  // A file from the .nup is known by its key and has no held host file. This check must stay ahead
  // of the dereference below.
  if (!file.held) return fail("writing {}: the file is not held open for writing", host_text(file.path));
  if (auto ok = write_at(*file.held, file.mode, arg_u64(interp, 1), bytes); !ok)
    return fail("writing {}: {}", host_text(file.path), ok.error().message());
  return 0;
}

Result<uint64_t> get_file_size(lift::Interpreter& interp) {
  const auto file = QV_TRY(lookup_open_file(interp, arg_u64(interp, 1)));
  std::optional<uint64_t> length;
  // A held file is asked for its own length, so a name that has since been replaced does not
  // change the answer. Only a file without one is looked up by path. If either way fails, length
  // stays empty and the error below is returned.
  if (!file.held) length = fs_file_size(interp, file.path);
  else if (auto n = file.held->size()) length = *n;
  if (!length) return fail(io_error("reading size of", file.path, std::make_error_code(std::errc::no_such_file_or_directory)));
  QV_TRY(write_guest_u64(interp.machine.memory, arg_u64(interp, 0), *length));
  return 0;
}

Result<uint64_t> set_file_size(lift::Interpreter& interp) {
  const auto file = QV_TRY(lookup_open_file(interp, arg_u64(interp, 0)));
  // Only the write bit is tested, so growing a file this way does not need the append bit that
  // write_at asks for.
  if (!(file.mode & 2)) return fail("SetFileSize on {} opened without write access", host_text(file.path));
  if (!file.held) return fail("resizing {}: the file is not held open for writing", host_text(file.path));
  if (auto size = file.held->size(); !size) return fail(io_error("resizing", file.path, size.error()));
  if (auto ok = file.held->resize(arg_u64(interp, 1)); !ok) return fail(io_error("resizing", file.path, ok.error()));
  return 0;
}

Result<uint64_t> delete_file(lift::Interpreter& interp) {
  const auto path = QV_TRY(read_guest_path(interp, arg_u64(interp, 0)));
  const auto resolved = QV_TRY(resolve_fs_path(host(interp).fs_mounts, path));
  if (!resolved.writable) return fail(read_only(path));
  // There is no existence check beforehand; the removal's own error tells a missing file from a
  // link or another failure.
  if (auto removed = remove_file_under(resolved.root, resolved.parts); !removed) {
    if (met_a_link(removed.error())) return fail(link_met(path));
    if (is_not_found(removed.error())) return kPathNotFound;
    return fail(io_error("deleting file", resolved.host, removed.error()));
  }
  return 0;
}

// ---- directories

Result<FsOpenDir> lookup_open_directory(lift::Interpreter& interp, uint64_t handle) {
  // Returns a copy of the entry, so a caller that moves the position has to write it back to the
  // table, as read_directory does.
  auto d = host(interp).fs_open_dirs.find(handle);
  if (d == host(interp).fs_open_dirs.end()) return fail("fs directory handle 0x{:x} is not open", handle);
  return d->second;
}

Result<uint64_t> get_entry_type(lift::Interpreter& interp) {
  const auto path = QV_TRY(read_guest_path(interp, arg_u64(interp, 1)));
  const auto resolved = QV_TRY(resolve_fs_path(host(interp).fs_mounts, path));
  const auto type = fs_entry_type(interp, resolved.host);
  if (!type) return kPathNotFound;
  // The values of EntryType are what the guest reads: 0 for a folder, 1 for a file. On
  // kPathNotFound the guest's variable is left untouched.
  QV_TRY(write_guest_u32(interp.machine.memory, arg_u64(interp, 0), static_cast<uint32_t>(*type)));
  return 0;
}

Result<uint64_t> create_directory(lift::Interpreter& interp) {
  const auto path = QV_TRY(read_guest_path(interp, arg_u64(interp, 0)));
  const auto resolved = QV_TRY(resolve_fs_path(host(interp).fs_mounts, path));
  if (!resolved.writable) return fail(read_only(path));
  // Whatever stands at the path counts, so a plain file of that name also gives
  // kPathAlreadyExists.
  if (exists_here(resolved.host)) return kPathAlreadyExists;
  if (auto made = create_folder_under(resolved.root, resolved.parts); !made) {
    if (is_already_there(made.error())) return kPathAlreadyExists;
    if (met_a_link(made.error())) return fail(link_met(path));
    if (is_not_found(made.error())) return kPathNotFound;
    return fail(io_error("creating directory", resolved.host, made.error()));
  }
  return 0;
}

Result<uint64_t> open_directory(lift::Interpreter& interp) {
  const auto path = QV_TRY(read_guest_path(interp, arg_u64(interp, 1)));
  const auto resolved = QV_TRY(resolve_fs_path(host(interp).fs_mounts, path));
  // An empty result and a File both differ from Directory, so opening a file as a folder also
  // returns kPathNotFound.
  if (fs_entry_type(interp, resolved.host) != EntryType::Directory) return kPathNotFound;
  QV_TRY(check_handle_room(interp, "nn::fs::OpenDirectory"));
  const uint64_t handle = take_handle(interp);
  // Only the path, the mode and position 0 are stored; entries are fetched through current_listing
  // when the guest counts or reads them.
  host(interp).fs_open_dirs[handle] = {resolved.host, arg_i32(interp, 2), 0};
  QV_TRY(write_guest_u64(interp.machine.memory, arg_u64(interp, 0), handle));
  return 0;
}

Result<uint64_t> get_directory_entry_count(lift::Interpreter& interp) {
  const uint64_t handle = arg_u64(interp, 1);
  const auto dir = QV_TRY(lookup_open_directory(interp, handle));
  const auto list = QV_TRY(current_listing(interp, handle, dir));
  // Counts the whole listing whatever the read position: after 3 of 10 entries are read it still
  // gives 10.
  QV_TRY(write_guest_u64(interp.machine.memory, arg_u64(interp, 0), list.entries->size()));
  return 0;
}

Result<uint64_t> read_directory(lift::Interpreter& interp) {
  const uint64_t handle = arg_u64(interp, 2), entries = arg_u64(interp, 1), max = arg_u64(interp, 3);
  const auto dir = QV_TRY(lookup_open_directory(interp, handle));
  const auto current = QV_TRY(current_listing(interp, handle, dir));
  const auto& list = *current.entries;
  // With 10 entries, position 8 and max 5 this gives 2, and the next call, at position 10, gives
  // 0. The position test must come before the subtraction, which would wrap if the listing were
  // now shorter than the position.
  const uint64_t n = (max == 0 || dir.position >= list.size()) ? 0 : std::min<uint64_t>(max, list.size() - dir.position);
  for (uint64_t i = 0; i < n; ++i) {
    const DirEntryInfo& e = list[dir.position + i];
    // The size from the listing stands only when there is no host folder to ask. Otherwise it is
    // read afresh by the name at the same index, so names and entries must keep the same order.
    uint64_t size = e.is_dir ? 0 : e.size;
    // A link, or a file gone since the listing, reads as size 0.
    if (current.folder && !e.is_dir) size = current.folder->regular_file_size((*current.names)[dir.position + i]).value_or(0);
    // Starts as zeros, so the bytes not set below reach the guest as 0 and not as leftover host
    // memory.
    std::array<uint8_t, kDirectoryEntryBytes> record{};
    // The copy stops at 0x300 bytes and the byte after it stays 0, so even a name of full length
    // is terminated.
    std::copy_n(e.name.data(), std::min<size_t>(e.name.size(), 0x300), record.data());
    record[0x304] = e.is_dir ? 0 : 1;
    // Stored lowest byte first on any host: a size of 0x1234 puts 0x34 at 0x308 and 0x12 at 0x309.
    // The eight bytes end exactly at the end of the record.
    for (int b = 0; b < 8; ++b) record[0x308 + b] = static_cast<uint8_t>(size >> (8 * b));
    // i * 0x310 cannot wrap: n is bounded by a listing held in memory.
    QV_TRY(write_guest_bytes(interp.machine.memory, entries + i * kDirectoryEntryBytes, record));
  }
  // dir is a copy, so the table entry itself is moved on. This happens after all records are
  // written; a failed guest write leaves the position where it was.
  host(interp).fs_open_dirs[handle].position += n;
  QV_TRY(write_guest_u64(interp.machine.memory, arg_u64(interp, 0), n));
  return 0;
}

Result<uint64_t> close_directory(lift::Interpreter& interp) {
  const uint64_t handle = arg_u64(interp, 0);
  host(interp).fs_open_dirs.erase(handle);
  // The listing is kept apart from the handle table, so erasing the handle alone would leave it in
  // memory.
  forget_listing(interp, handle);
  return 0;
}

}  // namespace

}  // namespace qv::boot::fs

namespace qv::boot {

void register_fs(HleRegistry& registry) {
  using namespace fs;
  static constexpr std::string_view kCache = "a performance cache; the OS file cache serves the same role";
  static constexpr std::string_view kNoDlc = "add-on content is not offered";
  // Each key is the mangled symbol, parameter types included, so the two ReadFile forms get
  // separate rows: the one with Pm first reports a count, the other reads exactly. The handlers'
  // argument numbers follow that parameter order; in OpenFile the handle pointer is 0, the path 1
  // and the mode 2. Calls with nothing to do on the host use hle_return_zero.
  static constexpr HleTableRow kRows[] = {
      {"_ZN2nn2fs12SetAllocatorEPFPvmEPFvS1_mE", hle_handler<set_allocator>,
       "records the guest allocator; the host layer allocates nothing in guest memory"},
      {"_ZN2nn2fs22QueryMountRomCacheSizeEPm", hle_handler<query_mount_rom_cache_size>,
       "the host reads romfs through the OS cache; one page is requested"},
      {"_ZN2nn2fs8MountRomEPKcPvm", hle_handler<mount_rom>, "mounts the configured romfs directory read-only"},
      {"_ZN2nn2fs7UnmountEPKc", hle_handler<unmount>, "removes the mount"},
      {"_ZN2nn2fs26DisableGlobalFileDataCacheEv", hle_return_zero, kCache},
      {"_ZN2nn2fs25EnableGlobalFileDataCacheEPvm", hle_return_zero, kCache},
      {"_ZN2nn2fs12GetEntryTypeEPNS0_18DirectoryEntryTypeEPKc", hle_handler<get_entry_type>,
       "directory or file from the host, ResultPathNotFound otherwise"},
      {"_ZN2nn2fs13MountSaveDataEPKcRKNS_7account3UidE", hle_handler<mount_save_data>,
       "mounts the launcher's save directory, separate from the game files"},
      {"_ZN2nn2fs15CreateDirectoryEPKc", hle_handler<create_directory>,
       "host mkdir on writable mounts with nn::fs result codes"},
      {"_ZN2nn2fs10CreateFileEPKcl", hle_handler<create_file>,
       "creates a zero-filled file of the given size on writable mounts"},
      {"_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci", hle_handler<open_file>,
       "opens by mode; write access is refused on read-only mounts"},
      {"_ZN2nn2fs11SetFileSizeENS0_10FileHandleEl", hle_handler<set_file_size>, "host set_len"},
      {"_ZN2nn2fs11GetFileSizeEPlNS0_10FileHandleE", hle_handler<get_file_size>, "host file length"},
      {"_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvm", hle_handler<read_file_counted>,
       "reads up to size bytes and reports the count"},
      {"_ZN2nn2fs9WriteFileENS0_10FileHandleElPKvmRKNS0_11WriteOptionE", hle_handler<write_file>,
       "writes at offset; growth needs AllowAppend; flush is implicit"},
      {"_ZN2nn2fs9CloseFileENS0_10FileHandleE", hle_handler<close_file>, "releases the handle"},
      {"_ZN2nn2fs10DeleteFileEPKc", hle_handler<delete_file>, "host remove on writable mounts"},
      {"_ZN2nn2fs6CommitEPKc", hle_handler<commit>,
       "writes are already on disk, so a commit of an existing mount succeeds"},
      {"_ZN2nn2fs13OpenDirectoryEPNS0_15DirectoryHandleEPKci", hle_handler<open_directory>,
       "lists the host directory in name order"},
      {"_ZN2nn2fs22GetDirectoryEntryCountEPlNS0_15DirectoryHandleE", hle_handler<get_directory_entry_count>,
       "count filtered by the open mode"},
      {"_ZN2nn2fs13ReadDirectoryEPlPNS0_14DirectoryEntryENS0_15DirectoryHandleEl", hle_handler<read_directory>,
       "fills nn::fs::DirectoryEntry records, 0x310 bytes each"},
      {"_ZN2nn2fs14CloseDirectoryENS0_15DirectoryHandleE", hle_handler<close_directory>, "releases the handle"},
      {"_ZN2nn2fs8ReadFileENS0_10FileHandleElPvm", hle_handler<read_file_exact>,
       "reads exactly size bytes or returns ResultOutOfRange"},
      {"_ZN2nn2fs31QueryMountAddOnContentCacheSizeEPmi", hle_handler<add_on_content>, kNoDlc},
      {"_ZN2nn2fs17MountAddOnContentEPKciPvm", hle_handler<add_on_content>, kNoDlc},
      {"_ZN2nn2fs26SetPriorityOnCurrentThreadENS0_8PriorityE", hle_return_zero,
       "I/O priority has no effect with one guest thread"},
      {"_ZN2nn2fs9FlushFileENS0_10FileHandleE", hle_return_zero, "writes are not buffered by the host layer"},
  };
  registry_add_rows(registry, kRows);
}

}  // namespace qv::boot
