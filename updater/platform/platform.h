// The only interface to the operating system. POSIX and Windows implementations live in
// posix/ and windows/; CMake picks one. Everything here takes and returns UTF-8 paths in the
// native style. System failures come back as Error::system with a SysKind, and their message
// has the form "<operation> <path>: <system text>".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lumaret::platform {

// ---- Environment and process facts -------------------------------------------------------------

/// Value of an environment variable; empty when unset.
std::string envVar(const char* name);
/// Sets an environment variable of this process (and so of children started later); an empty
/// value removes it.
Status setEnvVar(const char* name, std::string_view value);
/// The folder under which the default state directory lives: LOCALAPPDATA on Windows,
/// XDG_DATA_HOME (when absolute, as the base-directory rules require) or else
/// $HOME/.local/share on POSIX. Empty when none of these is set.
std::string defaultStateBase();
/// The command-line arguments after the program name, as UTF-8. On Windows they are taken from
/// the wide command line (CommandLineToArgvW), not from the code-page `argv`.
std::vector<std::string> commandLineArguments(int argc, char** argv);
/// Absolute path of the running executable (GetModuleFileNameW, /proc/self/exe).
Result<std::string> executablePath();
/// Removes `path`, the program file this process runs from (the caller has checked that), so
/// that its folder can go too. POSIX: removePath. Windows, where a running program's file can be
/// renamed but not deleted: moves it into the user's temporary folder (or, on another volume,
/// into the folder above its own) under a name of its own and starts a short-lived cmd.exe that
/// deletes it there once this process has ended. The error is the move's.
Status removeRunningProgramFile(std::string_view path);
/// Fresh randomness for temporary names (not for secrets).
std::uint32_t randomU32();
/// Nanoseconds since 1970-01-01 00:00:00 UTC.
std::int64_t unixNanos();

// ---- Standard streams --------------------------------------------------------------------------

/// Gives every standard stream that the process was started without (input, output or error)
/// the null device, so that no file opened later takes its place and receives what was meant
/// for the stream: POSIX hands out the lowest free descriptor, and on Windows a handle value
/// that is not open here could be handed out again. Called first in main, before any file is
/// opened. A stream that cannot be given the null device stays as it was.
void reopenClosedStdStreams();
/// Puts standard input and output into raw binary mode (no newline translation, no buffering).
/// On POSIX it also ignores SIGPIPE, so a reader that went away turns writes into errors
/// instead of ending the process (children started later get the default disposition back).
void setBinaryStdio();
/// Reads up to `size` bytes; returns 0 at end of input. Retries interrupted reads.
Result<std::size_t> readStdin(char* buffer, std::size_t size);
/// A hint for a large buffer about to be filled whole with input: back it with large memory
/// pages where the system offers them without privileges (Linux transparent huge pages), so
/// that filling it takes a few page faults instead of one per 4 KiB. Nothing else changes;
/// memory is still committed only as the buffer is written (a large page at a time).
void preferLargePages(char* data, std::size_t size);
/// Writes all bytes to standard output in one call where the system allows it; failures are
/// reported and never end the process (a reader that went away must not kill an update).
Status writeStdout(std::string_view bytes);
/// UTF-8 text to standard output / error; on a Windows console written as Unicode.
void printOut(std::string_view text);
void printErr(std::string_view text);
/// True when standard output is a terminal (a console on Windows), where a line can be redrawn
/// in place with a carriage return.
bool stdoutIsTerminal();

// ---- Console window -----------------------------------------------------------------------------

/// For the interactive ends (usage line, installer): when standard input is a console and that
/// console window belongs to this process alone (Windows: started by a double-click or a
/// shortcut, not from a terminal), writes `prompt` and a line feed to standard error and waits
/// until the user presses Enter, so that the window does not close before it was read. Returns
/// at once otherwise: from a terminal, with redirected input, without a console, and always on
/// POSIX. Never call it in host mode.
void pauseIfOwnConsole(std::string_view prompt);

// ---- Files and folders -------------------------------------------------------------------------

enum class FileKind { kRegular, kDirectory, kSymlink, kOther };

struct DirEntry {
  std::string name;
  FileKind kind;  ///< as the listing reports it, links not followed
};

/// Kind of the entry; `followLinks` false reports a link itself. Missing: kNotFound error.
/// On Windows a reparse point that is not a plain symbolic link (a junction, say) is kOther.
Result<FileKind> fileKind(std::string_view path, bool followLinks);
/// Entries of a directory sorted by ascending byte order of their names ("." and ".." excluded).
Result<std::vector<DirEntry>> listDir(std::string_view path);

/// Whole file into memory.
Result<std::string> readFile(std::string_view path);
/// Creates or truncates `path` with permission bits `mode` and writes `data` (not atomic).
Status writeFile(std::string_view path, std::string_view data, unsigned mode);

/// Creates one directory (parent must exist); an existing one fails with kExists.
Status makeDir(std::string_view path, unsigned mode);
/// Creates a directory and every missing parent; an existing directory is success. Works down
/// from the first missing ancestor without recursion, so a hostile depth ends in the system's
/// refusal (a path too long) rather than in exhausted memory.
Status makeDirs(std::string_view path, unsigned mode);
/// Creates `<parent>/<prefix><random decimal u32>` exclusively (drawing again on a clash) and
/// returns its path.
Result<std::string> makeUniqueDir(std::string_view parent, std::string_view prefix, unsigned mode);

// Moves, replacements and removals on Windows: a step that another program keeps from happening
// for a moment (a sharing or lock violation, or "access denied" while the path is there) is
// retried with short waits for up to kHoldRetryBudget (platform/hold_retry.h); each attempt
// happens whole or not at all, and the test hooks count the step once. Still held after that,
// the error reads text::kFileInUseFormat with the held path and the system's message. Other
// errors are returned at once. POSIX systems know no such holds and never retry.

/// Renames within one volume, replacing an existing file; fails if the target is a non-empty
/// directory (on Windows: any existing directory). POSIX: not flushed (see syncDirectory).
/// Windows: written through (MOVEFILE_WRITE_THROUGH), as every move that a later record vouches
/// for must be: NTFS's ordered log, which would carry it, is no guarantee on FAT32 or exFAT.
Status renamePath(std::string_view from, std::string_view to);
/// Durable replacing move: Windows MoveFileExW(src, dst, REPLACE_EXISTING | WRITE_THROUGH);
/// POSIX rename() then fsync of the target's directory. A path holding NUL fails before moving.
/// An error of kind SysKind::kUnconfirmed means that the move was made but its flush failed:
/// the target holds the source now, and a crash may still bring back what it held before.
Status replaceFile(std::string_view source, std::string_view target);
/// Makes the renames, creations and removals made so far inside directory `path` durable:
/// fsync of the directory on POSIX (file systems that cannot sync directories count as done).
/// On Windows it does nothing: the moves write through themselves (renamePath, replaceFile), and
/// the system offers no per-directory flush to an unprivileged program.
Status syncDirectory(std::string_view path);
/// Removes a file, a link (not its target) or an empty directory.
Status removePath(std::string_view path);
/// Removes a tree without following links; nothing there is success. Depth is not limited by
/// recursion, and on POSIX not by the longest path the system takes either (each directory is
/// emptied through its own descriptor). An entry that cannot be removed keeps its ancestors;
/// the rest goes and the first error is returned.
Status removeAll(std::string_view path);

/// A file opened for writing by createTempFile. Closing happens in close() or the destructor.
class TempFile {
 public:
  virtual ~TempFile() = default;
  virtual const std::string& path() const = 0;
  virtual Status setMode(unsigned mode) = 0;
  virtual Status write(std::string_view data) = 0;
  virtual Status sync() = 0;   ///< flush to stable storage
  virtual Status close() = 0;  ///< idempotent
};
/// Creates `<dir>/<prefix><random decimal u32>` exclusively with bits 0600 (another name is
/// drawn on a clash). `dir` empty means the current directory.
Result<std::unique_ptr<TempFile>> createTempFile(std::string_view dir, std::string_view prefix);

/// A file read at offsets and, when opened writable, appended to: a download kept on disk as it
/// arrives, and the package that the ZIP reader reads from there. Closed when destroyed.
class DataFile {
 public:
  virtual ~DataFile() = default;
  /// The current length in bytes.
  virtual Result<std::int64_t> size() = 0;
  /// Up to `count` bytes from `offset` into `out` (resized to what was read: fewer only at the
  /// end of the file).
  virtual Status readAt(std::int64_t offset, std::size_t count, std::string& out) = 0;
  /// Writes `data` at the end. Not flushed: a download is checked whole before it is used.
  virtual Status append(std::string_view data) = 0;
  /// Cuts the file to `length` bytes.
  virtual Status truncate(std::int64_t length) = 0;
};
/// Opens `path` for reading; with `writable` also for writing, created with bits 0600 when
/// missing. A link is not followed (POSIX); a missing file opened read-only is kNotFound.
Result<std::unique_ptr<DataFile>> openDataFile(std::string_view path, bool writable);

/// New files that must reach stable storage together before a later step vouches for them (the
/// extracted tree of a package, before it is swapped or renamed into place). Each platform
/// flushes in its cheapest sound way. Windows flushes every file before closing it
/// (FlushFileBuffers). Linux writes the files plainly and flushes the file system holding the
/// root once, in sync() (syncfs: one journal commit and one device cache flush for the whole
/// tree, where a flush per file pays for one of each per file; it also writes back whatever
/// else is pending on that file system, and reports write-back errors since the batch started).
/// Linux before 5.8, whose syncfs returns 0 after a write-back error, and other POSIX systems
/// fsync every file before closing it and every folder in sync().
class FileBatch {
 public:
  virtual ~FileBatch() = default;
  /// Where a producer hands a new file's bytes, piece by piece.
  using Sink = std::function<Status(std::string_view)>;

  /// As writeFile, for a file below the root whose folder exists, with the bytes that `produce`
  /// hands to its sink, so a large file need not be held in memory. A failure of the producer
  /// or of a write ends the file there and is returned; what was written stays, for the caller
  /// to discard with the rest of the tree.
  virtual Status writeFileFrom(std::string_view path, unsigned mode,
                               const std::function<Status(const Sink&)>& produce) = 0;
  Status writeFile(std::string_view path, std::string_view data, unsigned mode) {
    return writeFileFrom(path, mode, [data](const Sink& sink) { return sink(data); });
  }
  /// Returns once every file written through this batch, and every folder from theirs up to
  /// the root, is on stable storage. Not the root's own entry in its parent: the caller moves
  /// the tree or its entries elsewhere and flushes the folders it moves them into.
  virtual Status sync() = 0;
};
/// Starts a batch of new files below the existing folder `root`.
Result<std::unique_ptr<FileBatch>> startFileBatch(std::string_view root);

// ---- Paths -------------------------------------------------------------------------------------

/// Lexically absolute form against the current directory (cleaned). "" is the current directory.
Result<std::string> absolutePath(std::string_view path);
/// Canonical form: absolute, every link resolved; on Windows the drive letter upper case and
/// each component as stored (no \\?\ prefix; \\?\UNC\ back to \\). Fails if the path is missing.
Result<std::string> canonicalPath(std::string_view path);

// ---- Locks -------------------------------------------------------------------------------------

/// An exclusive lock on one lock file; released when destroyed or unlock() runs.
class FileLock {
 public:
  virtual ~FileLock() = default;
  virtual void unlock() = 0;  ///< closes the file; errors ignored; idempotent
};
/// Opens or creates `path` (0600) and takes an exclusive non-waiting lock: LockFileEx on byte 0
/// on Windows, flock(LOCK_EX|LOCK_NB) on POSIX. A second lock of the same file fails at once,
/// even in the same process (kBusy).
Result<std::unique_ptr<FileLock>> lockFile(std::string_view path);

// ---- Child processes ---------------------------------------------------------------------------

/// Captured output kept per child; the rest is drained and dropped so the child never blocks.
inline constexpr std::size_t kMaxProcessOutput = 16u << 20;

struct ProcessResult {
  int exitCode = 0;
  std::string output;  ///< captured standard output (and standard error when merged)
};
struct ProcessOptions {
  bool captureStdout = true;  ///< otherwise standard output goes to the null device
  bool mergeStderr = false;   ///< capture standard error into `output` too
  bool discardStderr = true;  ///< otherwise inherited
  bool inheritStdin = false;  ///< otherwise the child reads an empty input
  /// Zero waits as long as the child runs. Otherwise a child still running after this long is
  /// killed (with what it started holding our pipe no longer read) and the run fails with
  /// "run <program>: time limit exceeded".
  std::chrono::milliseconds timeLimit{0};
};
/// Runs `program` with `args` passed one by one (on Windows each is quoted by the
/// CommandLineToArgvW rules, so no argument can change what the tool does) and waits for it.
/// No handle of ours other than the requested pipes reaches the child. A program name without
/// a directory is searched for in PATH on POSIX; on Windows it is looked up only in the system
/// folder (and its PowerShell folder), never beside our executable or in the current folder. Output
/// beyond kMaxProcessOutput bytes is read and dropped. The exit code of a child killed by a signal
/// is 128 + the signal number (POSIX). A child that cannot be started is an error "start <program>:
/// <system text>".
Result<ProcessResult> runProcess(std::string_view program, const std::vector<std::string>& args,
                                 const ProcessOptions& options = {});

/// Starts `program` with `args` (passed as runProcess passes them) and does not wait for it.
/// The child gets the null device as standard input, output and error, no other handle of
/// ours, and a life of its own: its own session (POSIX) or no console and its own process group,
/// outside our job where the job allows it (Windows), so that whoever ends this process does
/// not end it too. Its exit is never collected here (POSIX: it is reaped by the system once
/// this process has ended).
Status startDetached(std::string_view program, const std::vector<std::string>& args);

// ---- Registry (Windows, current user) ----------------------------------------------------------

/// What one key below HKEY_CURRENT_USER holds. On POSIX there is no registry: every key is
/// absent.
struct UserRegistryKey {
  bool exists = false;
  bool defaultValueSet = false;  ///< the unnamed value is present (of any type)
  std::uint32_t values = 0;      ///< every value, the unnamed one included
  std::uint32_t subkeys = 0;
};
/// Reads the facts of `subkey` ("Software\\..." below HKEY_CURRENT_USER) without changing it.
/// An absent key is no error.
Result<UserRegistryKey> userRegistryKey(std::string_view subkey);
/// Deletes `subkey` below HKEY_CURRENT_USER only while it holds no value and no subkey (checked
/// just before RegDeleteKeyW, which itself refuses a key with subkeys). True when it was
/// deleted; false when it is absent or not empty. On POSIX always false.
Result<bool> removeEmptyUserRegistryKey(std::string_view subkey);

// ---- Desktop -----------------------------------------------------------------------------------

/// Opens a local file in the user's default program for its type and waits for the opener to
/// end: `rundll32.exe url.dll,FileProtocolHandler <path>` on Windows, `xdg-open <path>` on POSIX.
/// The opener gets no pipe of ours (a viewer it starts may outlive it). An opener that cannot
/// be started fails with runProcess's error; one that ends with a non-zero status fails with
/// "exit status <n>".
Status openDocument(std::string_view path);

// ---- HTTPS -------------------------------------------------------------------------------------

struct HttpsRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{90'000};  ///< whole exchange, body included
  std::int64_t readCap = 0;  ///< stop reading the body once this many bytes arrived
  std::string extraCaFile;   ///< test builds only: one more trusted root (PEM)
  /// When set, asked during the exchange (about once a second at least, more often while
  /// bytes arrive); true ends it at once as kExchangeFailed with the cause kAbandonedCause.
  std::function<bool()> abandon;
  /// Also read the body of a 206 answer (a request that carries a Range header).
  bool acceptPartial = false;
  /// When set, the body goes here piece by piece, as it arrives, instead of into
  /// HttpsOutcome::body, with the answer's status and raw Content-Range header ("" when absent);
  /// returning false stops the transfer (kReadFailed, `cause` "stopped"). Called on the thread
  /// that runs the exchange; never after httpsGet has returned.
  std::function<bool(int status, std::string_view contentRange, std::string_view piece)> sink;
};
inline constexpr std::string_view kAbandonedCause = "abandoned";
struct HttpsOutcome {
  enum class Kind {
    kExchangeFailed,  ///< no answer: `cause` is the client's text
    kAnswer,          ///< `status`, `location` (raw Location header or empty), `body` if read
    kReadFailed,      ///< answer 200 (or accepted 206) but reading the body failed: `cause`
  };
  Kind kind = Kind::kExchangeFailed;
  std::string cause;
  int status = 0;
  std::optional<std::string> location;
  std::optional<std::string> contentRange;  ///< raw Content-Range header of the answer
  std::string body;            ///< read only when status is 200 (or 206) and no sink is set
  std::int64_t bodyBytes = 0;  ///< body bytes taken (into `body` or the sink)
};
/// GET without following redirects, proxy from the environment, system roots; the body is read
/// only for status 200 (and 206 with acceptPartial).
HttpsOutcome httpsGet(const HttpsRequest& request);

// ---- Test hooks --------------------------------------------------------------------------------

/// In builds with LUMARET_TEST_HOOKS every mutating file-system step of this layer calls this
/// just BEFORE the step: "create" (a file, temporary file or lock file), "chmod", "write",
/// "sync" (file), "sync-tree" (FileBatch::sync on Linux: every file below the path), "mkdir",
/// "rename" (renamePath), "replace" (replaceFile's move), "sync-dir" (replaceFile's directory
/// flush, after the move, syncDirectory, and FileBatch::sync on other POSIX systems) and
/// "remove". Other builds compile it to nothing. The hooks are steered by environment
/// variables, read at each call:
///
/// - LUMARET_CRASH_AT=<k>: the k-th point (counting from 1 in this process) kills the process
///   at once, as a power cut would look to the files: SIGKILL on POSIX, TerminateProcess with
///   exit code 9 on Windows. No destructor, atexit handler or buffered write runs.
/// - LUMARET_CRASH_COUNT_FILE=<path>: when the process exits normally, the number of points
///   passed is written there as decimal digits (no line feed), so a test learns how many crash
///   positions a run has.
/// - LUMARET_MUTATION_TRACE=<path>: every point appends "<k> <what> <path>\n" there; a move
///   ("rename", "replace") appends "<k> <what> <source>\t<target>\n". With the kinds above
///   this tells which file each write and flush belongs to, and follows a file or folder
///   through its moves (a tab never occurs in the paths that the tests use).
/// - LUMARET_FAIL_RENAME_MATCHING=<text>: the renamePath or replaceFile whose target contains
///   <text> fails, without moving anything, with the error "rename <from> <to>: injected
///   failure". Only the n-th such call fails, n given by LUMARET_FAIL_RENAME_NTH (default 1);
///   the count restarts whenever either variable changes.
/// - LUMARET_FAIL_SYNC_DIR_MATCHING=<text>: a directory flush fails with the error
///   "sync <directory>: injected failure": replaceFile's flush after its move when the target
///   contains <text> (on Windows, where the move itself writes through, after moving all the
///   same), and syncDirectory when the directory contains <text>. Only the n-th such call fails,
///   n given by LUMARET_FAIL_SYNC_DIR_NTH (default 1), counted as for renames.
/// - LUMARET_LOCK_GATE=<gate>: lockFile, between opening the lock file and locking it, creates
///   "<gate>.opened" and waits until <gate> exists (at most 30 s).
/// - LUMARET_KERNEL_RELEASE=<release>: a FileBatch started afterwards flushes as it would on a
///   Linux kernel of that release (POSIX).
void mutationPoint(const char* what);
/// The same, naming the path concerned (shown in the trace).
void mutationPoint(const char* what, std::string_view path);
/// The same for a move from `source` to `target`.
void mutationPoint(const char* what, std::string_view source, std::string_view target);

/// In builds with LUMARET_TEST_HOOKS, LUMARET_DOWNLOAD_LIMIT_MS=<ms> (decimal digits) when set:
/// the time limit of every download in place of 90 s, so that a test can watch a slow link
/// run out of time in seconds. Nothing in other builds.
std::optional<std::chrono::milliseconds> downloadLimitOverride();

}  // namespace lumaret::platform
