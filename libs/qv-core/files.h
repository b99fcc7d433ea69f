#pragma once
// File-system helpers: safe writes, renames, tree walks that never follow links,
// and paths from outside input kept under their root.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/bytes.h"
#include "qv-core/error.h"

namespace qv {

class File;

// A file this process created and holds open for writing; closed when destroyed.
class CreatedFile {
 public:
  CreatedFile(CreatedFile&& other) noexcept;
  CreatedFile& operator=(CreatedFile&& other) noexcept;
  CreatedFile(const CreatedFile&) = delete;
  CreatedFile& operator=(const CreatedFile&) = delete;
  ~CreatedFile();

  // Where it stands now, as errors name it.
  const std::filesystem::path& path() const { return path_; }
  bool is_open() const;
  // Writes all of `data`, retrying short and interrupted writes; the OS error
  // on failure (no space, or "failed to write whole buffer" on Windows, when
  // the system takes nothing).
  Result<void> write_all(std::span<const uint8_t> data);
  // Flushes what was written to the disk (fsync, FlushFileBuffers).
  Result<void> sync();
  // Closes it, reporting a failed close; the handle is gone either way.
  Result<void> close();
  // Renames the open file to `to` unless something stands there (the OS
  // error "file exists" then, see already_exists).
  Result<void> rename_no_replace(const std::filesystem::path& to);
  // Hands the handle over to a binary stdio stream the caller closes.
  Result<std::FILE*> release_to_stdio();

  NativeHandle native_handle() const { return handle_; }

 private:
  friend Result<CreatedFile> create_exclusive(const std::filesystem::path& path);
#if !defined(_WIN32)
  friend Result<CreatedFile> create_exclusive_at(int dir_fd, const std::string& name,
                                                 const std::filesystem::path& shown);
#endif
  friend class NewFile;
  CreatedFile() = default;
  std::filesystem::path path_;
  NativeHandle handle_ = kNoHandle;
};

// Creates `path` for writing only when nothing stands under that name yet: an
// existing file, folder or link, a dangling link included, is never opened
// (O_CREAT|O_EXCL|O_NOFOLLOW, CREATE_NEW). Fails with the bare OS error;
// callers name the step.
Result<CreatedFile> create_exclusive(const std::filesystem::path& path);
#if !defined(_WIN32)
// create_exclusive of `name` in the open folder `dir_fd`; path() gives `shown`.
Result<CreatedFile> create_exclusive_at(int dir_fd, const std::string& name, const std::filesystem::path& shown);
#endif
// Whether `e` is the OS saying that the name is taken.
bool already_exists(const Error& e);

// Our temporaries are named "{stem}.{pid}-{counter}-{8 hex}.qvtmp": unique on
// the machine, and recognisable by remove_stale_temporaries.
std::filesystem::path temporary_path(const std::filesystem::path& stem);
// A temporary of ours beside `target`, named "{folder}/.{pid}-{counter}-{8 hex}.qvtmp"
// without the target's name: a name already at the system's 255-byte limit
// leaves no room for a suffix. remove_stale_temporaries knows it too.
std::filesystem::path temporary_path_beside(const std::filesystem::path& target);
// Removes the temporaries of ours in `folder` (not below it) whose writer no
// longer runs, as a kill leaves them. Only regular files with our pattern go;
// links, folders and other names stay, and links are never followed. A missing
// folder holds none. Gives how many were removed.
Result<size_t> remove_stale_temporaries(const std::filesystem::path& folder);

// Writes `bytes` as the whole content of `target` through a temporary file
// beside it, temporary_path(tmp), created exclusively (never through a link),
// flushed to the disk and renamed over `target`, and the rename flushed to the
// disk with the folder: a crash leaves either the old file or the new one,
// never half of one, and two writers at once each rename a whole file of
// their own. Failures are the OS error in the context
// "writing {temporary}" or "replacing {target}"; every failure removes the
// temporary and leaves `target` as it was.
Result<void> replace_file_via(const std::filesystem::path& target, const std::filesystem::path& tmp,
                              std::string_view bytes);

// replace_file_via through "<path>.tmp".
Result<void> write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> data);
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view text);

// A file being written under a temporary name in its folder. `commit` renames
// it to its final name; destroyed before that, it removes the temporary, so no
// short file ever stands under the final name.
class NewFile {
 public:
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // The final path, as errors name it.
  const std::filesystem::path& path() const { return path_; }
  // Writes all of `data`, retrying short and interrupted writes; the OS error
  // on failure ("failed to write whole buffer" when the system takes nothing).
  Result<void> write_all(std::span<const uint8_t> data);
  // Flushes the file to the disk, closes it and renames it over its final
  // name. A link standing under that name is refused, never replaced or followed.
  Result<void> commit();

  NativeHandle native_handle() const { return file_.native_handle(); }

 private:
  friend class OutputTree;
  NewFile() = default;
  void discard();
  std::filesystem::path path_;  // final path
  CreatedFile file_;            // under its temporary name
#if !defined(_WIN32)
  std::string name_, temp_name_;  // in the folder `dir_fd_`
  std::vector<std::string> folder_;  // of the file below its tree's root
  int dir_fd_ = -1;
#endif
};

// Size of copy_range's buffer: a copy never holds more of its range in memory.
inline constexpr uint64_t kCopyBufferSize = 4 * 1024 * 1024;

// Copies `size` bytes of `source` (a package) starting at `offset` into `out`,
// in the kernel where the file systems allow it, else through `buffer` (one of
// kCopyBufferSize is made when it is empty). A source that ends first fails
// with "the package ended after {} of {} bytes".
Result<void> copy_range(const File& source, uint64_t offset, uint64_t size, NewFile& out,
                        std::span<uint8_t> buffer = {});

// A folder that files are written below without ever following a link: the
// folders between it and each file are walked from the root one handle at a
// time (openat with O_NOFOLLOW on POSIX, reparse-point checks on Windows), and
// a link met on the way is refused with a text that names it. The root itself
// may be a link (a data folder the user keeps elsewhere). Paths given to it are
// relative, with '/' or '\\' separators, and already checked (check_safe_name);
// one tree serves one thread.
class OutputTree {
 public:
  // Opens `root`, creating it and its missing ancestors.
  static Result<OutputTree> open(const std::filesystem::path& root);
  // Opens `root`, which must exist.
  static Result<OutputTree> open_existing(const std::filesystem::path& root);
  OutputTree(OutputTree&& other) noexcept;
  OutputTree& operator=(OutputTree&&) = delete;
  OutputTree(const OutputTree&) = delete;
  OutputTree& operator=(const OutputTree&) = delete;
  ~OutputTree();

  const std::filesystem::path& root() const { return root_; }
  // Creates the folder `relative` and the missing folders above it.
  Result<void> create_folders(std::string_view relative);
  // Creates the folders above `relative` and a new file for it under a
  // temporary name, created exclusively; nothing is under the final name
  // until NewFile::commit or publish.
  Result<NewFile> create_file(std::string_view relative);
  // Closes a written file under its temporary name and keeps it for publish,
  // so that many files reach the disk in one flush instead of one wait each.
  // (Windows commits it at once.) A failed close removes it.
  Result<void> stage(NewFile&& file);
  // Flushes the staged files' data to the disk together (one syncfs per file
  // system), then renames each to its final name, refusing a link there as
  // commit does, and flushes the renames. A crash leaves no short file under a
  // final name. On failure the temporaries not yet renamed are removed; those
  // left staged when the tree is destroyed go too.
  Result<void> publish();

 private:
  OutputTree() = default;
  // Makes the folder of `parts` (names below the root) the current one.
  Result<void> enter(const std::vector<std::string>& parts);
  std::filesystem::path root_;
#if !defined(_WIN32)
  struct Level {
    std::string name;
    uint64_t device = 0, inode = 0;
  };
  // Staged files' folders as a tree of names, one node per folder entered, so
  // that a deep tree costs its folders' names once and not once per file.
  static constexpr uint32_t kRootFolder = UINT32_MAX;
  struct StagedFolder {
    uint32_t parent = kRootFolder;
    std::string name;
  };
  struct Staged {
    uint32_t folder = kRootFolder;
    std::string temp_name, name;
  };
  // Enters the folder of `staged` (`parts` and `chain` follow it from one file to the next).
  Result<void> enter_staged(const Staged& staged, std::vector<std::string>& parts, std::vector<uint32_t>& chain);
  void remove_staged(std::span<const Staged> staged);
  std::vector<StagedFolder> staged_folders_;
  std::vector<Staged> staged_;
  std::vector<std::string> staged_parts_;    // the last staged file's folder
  std::vector<uint32_t> staged_chain_;       // its nodes
  std::vector<std::pair<uint64_t, int>> staged_devices_;  // a folder descriptor per file system
  int root_fd_ = -1;
  int current_fd_ = -1;       // the folder of `levels_` (root_fd_ when empty)
  std::vector<Level> levels_;  // the folders entered below the root
  uint64_t root_device_ = 0, root_inode_ = 0;
#endif
};

// Renames `from` to `to` and fails, leaving both alone, when `to` exists.
Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

struct WalkEntry {
  std::filesystem::path path;      // full path
  std::filesystem::path relative;  // below the walked root
  // Of the entry itself when links are not followed (a link is `symlink`);
  // of what a link leads to when they are, `symlink` still for a dangling
  // one. `unknown` when the walk passes over an entry it cannot read.
  std::filesystem::file_type type;
  uint64_t size = 0;               // regular files only
  std::filesystem::file_time_type write_time{};  // regular files only, read with the size
  bool link = false;               // a symbolic link, or a junction on Windows
  size_t depth = 1;                // 1 for the root's own entries
};

// What the visitor wants next.
enum class WalkStep { Continue, SkipChildren, Stop };

// Bounds of every walk: far above any tree the launcher keeps or unpacks, so
// only a hostile tree or a link to "/" meets them.
inline constexpr size_t kWalkMaxDepth = 256;
inline constexpr uint64_t kWalkMaxEntries = 4'000'000;

struct WalkOptions {
  // Links to folders are walked as folders, but each folder once: one met
  // again (by device and inode; by volume and file id on Windows) is visited
  // and not entered, so a loop of links ends.
  bool follow_links = false;
  // A folder below the root that cannot be listed, or an entry that cannot be
  // read (given with type `unknown`), is passed over and the walk goes on.
  bool skip_unreadable = false;
  size_t max_depth = kWalkMaxDepth;
  uint64_t max_entries = kWalkMaxEntries;
};

// Visits everything below `root` (not `root` itself), parents before children,
// names sorted. Without follow_links, symbolic links and junctions are
// reported as links and never entered. A folder nested deeper than
// max_depth, or more than max_entries entries, ends the walk with an error
// naming the bound, of ErrorKind::TooLarge (what was visited before stays
// visited).
Result<void> walk_tree(const std::filesystem::path& root, const WalkOptions& options,
                       const std::function<WalkStep(const WalkEntry&)>& visit);
// The same with the default options; the visitor returns false to stop the walk.
Result<void> walk_tree(const std::filesystem::path& root, const std::function<bool(const WalkEntry&)>& visit);

// Removes `path` and, for a folder, everything in it, however deep (below
// every path length limit). Links are removed, never followed.
// A missing path is not an error.
Result<void> remove_tree(const std::filesystem::path& path);

// The one rule for a relative path taken from outside input (an archive entry,
// a package name, a guest path, a mod file) before it is joined under a root.
// Backslashes count as separators. Refused: an empty path, an absolute one,
// ':' anywhere (drives, streams), NUL, any "..", a first piece ".", a piece
// that ends in a dot or a space (Windows would drop it: "x." and "x" are one
// file there) and Windows device names (CON, NUL, COM1, ...). A "." after the
// first piece and doubled or trailing separators are ignored. On refusal the
// error is the reason; callers word it for their own context.
Result<void> check_safe_name(std::string_view relative);

// A name Windows opens as a device instead of a file, whatever the folder or
// extension: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9, LPT0-9, any case,
// trailing spaces before the extension ignored.
bool is_windows_device_name(std::string_view piece);

// Joins `relative` onto `root` once check_safe_name accepts it; refusals read
// "the path \"{}\" is not allowed: {reason}". The path must name something
// below the root ("a/." does, "." does not).
Result<std::filesystem::path> resolve_under(const std::filesystem::path& root, std::string_view relative);

}  // namespace qv
