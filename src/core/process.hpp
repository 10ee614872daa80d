#pragma once
// Child processes with piped standard streams, read and written through the
// runtime. Each child leads a process group of its own; a ChildProcess kills
// that whole group (SIGKILL) and reaps the child when it is dropped, so
// nothing a child started outlives its owner and none is left a zombie.
//
// The environment is the parent's with an overlay applied at start: the
// parent's own environment is never changed (setenv is not safe once worker
// threads run).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/awaitable.hpp"
#include "core/result.hpp"

namespace quellmar::core {

struct ProcessOptions {
  std::filesystem::path program;  // absolute, or looked up in PATH
  std::vector<std::string> args;  // without argv[0]
  std::optional<std::filesystem::path> cwd;
  /// name -> value sets a variable; name -> nullopt removes it.
  std::map<std::string, std::optional<std::string>> env_overlay;
  /// Without a pipe, standard input is /dev/null (never this process's own).
  bool pipe_stdin = true;
  bool pipe_stdout = true;
  bool pipe_stderr = true;
  /// false: dropping the handle leaves the process running; it is reaped
  /// whenever it ends.
  bool kill_on_drop = true;
  /// Start the child as the leader of a new process group, so that ending
  /// it also ends whatever it started (and a terminal's signals pass it by).
  bool own_process_group = true;
  /// An agent's way of starting: the child's environment is marked so that
  /// everything descended from it is found again, also what left its process
  /// group (setsid) or outlived the processes between, and what was handed
  /// to this process (its subreaper) after clearing its environment: ending
  /// the group then ends all of them too. The child is also killed when the
  /// thread that started it ends (with this process, however it ends), and
  /// it is named in this process's record (keep_line_records) while it runs.
  bool end_descendants = false;
};

/// Makes this process the subreaper of everything it starts: descendants
/// whose parent ended are handed to it instead of to the system's first
/// process, so they can still be found (and are reaped here once ended:
/// a thread of its own calls reap_adopted_children() every second).
void become_child_subreaper();

/// Reaps the children of this process that were handed to it and have
/// ended: every ended child outside this process's process group that it did
/// not start itself (what an agent left behind, a program handed off and
/// what that started). Children it started are left to their handles, and
/// those in its own group (the toolkit's, say, and GLib's own children) to
/// whoever waits for them. Gives how many it reaped.
std::size_t reap_adopted_children();

/// Whether the process `pid` has ended and only waits to be reaped by its
/// parent (which may reap now and then only): signalling it still succeeds,
/// but nothing of it runs.
[[nodiscard]] bool has_ended_unreaped(std::int64_t pid);

/// What a starter's child runs between its fork and its exec (GLib's
/// GSpawnChildSetupFunc); the argument is unused.
using HandOffSetup = void (*)(void*);
/// Told the pid of each program a hand-off started.
using HandOffStarted = std::function<void(int pid)>;

/// What the starter of a hand-off is given for the programs it starts.
struct HandOffStart {
  /// To run in the starter's child before the exec.
  HandOffSetup setup = nullptr;
  /// An entry to add to each program's environment (GLib's launch context
  /// takes it as a name and a value): it marks the program, and whatever it
  /// starts, as handed off by this run.
  std::string mark_name;
  std::string mark_value;
  /// To be called with each program's pid before the launch returns.
  HandOffStarted started;
};

/// Starts a program through another starter that forks it and lets go of
/// it, as the desktop's launch of a link's or a file's handler does: GLib
/// forks twice and waits only for the process between, so the program is
/// handed to this process (its subreaper) and nobody waits for it. `launch`
/// has the starter run `setup` in its child before the exec, gives the
/// program the mark in its environment, and calls `started` with each
/// program's pid before it returns. The program then leads a session of its
/// own, outside this process's group: once ended it is reaped here
/// (reap_adopted_children), and so is what it started and left behind. The
/// end of an agent's line leaves them all alone: what stays in the program's
/// session, and what carries its mark wherever it went (a launcher that
/// starts the real program in a session of its own and leaves, say). One
/// that clears its whole environment and leaves the session is not
/// recognised.
/// `launch` must not start a ChildProcess (the table of children is held).
void hand_off(const std::function<void(const HandOffStart& start)>& launch);

/// Keeps a record in `dir` of the children started with `end_descendants`
/// while they run, so that a later start can end what they left when this
/// process was killed; first ends what the records of earlier runs in `dir`
/// name, when the process that wrote them no longer runs. Only processes
/// that are still the same (pid and start time) or carry the recorded mark
/// are ended.
void keep_line_records(const std::filesystem::path& dir);

/// How a process ended.
struct ExitStatus {
  std::optional<int> code;    // normal exit
  std::optional<int> signal;  // killed by a signal
  [[nodiscard]] bool success() const { return code && *code == 0; }
  /// "exit status: 1" / "signal: 9 (SIGKILL)"
  [[nodiscard]] std::string describe() const;
};

/// Whole lines read from a pipe in one piece (LineReader::read_lines), in
/// storage that is kept and reused from read to read.
class LineBlock {
 public:
  /// Readable bytes that always follow the block's last byte (parsers that
  /// read a little past the end of their input may be given a line in place).
  static constexpr std::size_t kPadding = 64;

  LineBlock() = default;
  /// A block moved from is empty, with no storage.
  LineBlock(LineBlock&& other) noexcept { *this = std::move(other); }
  LineBlock& operator=(LineBlock&& other) noexcept {
    data_ = std::move(other.data_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    cursor_ = std::exchange(other.cursor_, 0);
    return *this;
  }

  /// The next line without its "\n" (a trailing "\r" is kept), or nothing
  /// after the last. The view is valid until the block is read into again.
  std::optional<std::string_view> next_line();
  /// All the block's bytes.
  [[nodiscard]] std::string_view text() const { return {data_.get(), size_}; }
  /// Bytes of lines not yet taken with next_line().
  [[nodiscard]] std::size_t unread() const { return size_ - cursor_; }
  /// Starts next_line() again at the first line.
  void rewind() { cursor_ = 0; }
  /// Bytes the block holds room for.
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

 private:
  friend class LineReader;
  // Room for `more` bytes after the current ones (and the padding).
  void reserve_more(std::size_t more);

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;  // usable bytes, the padding not counted
  std::size_t size_ = 0;
  std::size_t cursor_ = 0;
};

/// Reads one line at a time from a pipe.
class LineReader {
 public:
  LineReader(LineReader&&) noexcept;
  LineReader& operator=(LineReader&&) noexcept;
  ~LineReader();

  /// The next line without its "\n" (a trailing "\r" is kept: callers decide),
  /// or nothing at the end of the stream. A line longer than `max_line`
  /// bytes fails with an error text; the reader is then at an undefined place
  /// in the stream and should be dropped.
  awaitable<Result<std::optional<std::string>>> read_line();
  /// The same into `line`, whose storage is reused from line to line: true
  /// with the line, false at the end of the stream.
  awaitable<Result<bool>> read_line_into(std::string& line);
  /// Every whole line that has arrived, at least one, into `block` (read
  /// with the block's own storage, so lines are not copied one by one):
  /// true with the lines, false at the end of the stream. The last line of a
  /// stream that does not end in "\n" comes as a line of its own. A line
  /// longer than `max_line` fails as read_line does, after the lines before
  /// it were given.
  awaitable<Result<bool>> read_lines(LineBlock& block);
  /// Everything up to the end of the stream, or at most `limit` bytes: a
  /// stream longer than that fails with an error text (and is not drained).
  awaitable<Result<std::string>> read_all(std::size_t limit = SIZE_MAX);
  /// True after a read failed because a line passed `max_line`.
  [[nodiscard]] bool line_too_long() const;
  /// Stops reading and closes the pipe: a pending read ends with an error.
  /// Call it on the executor the reads run on.
  void close();

  std::size_t max_line = 64 * 1024 * 1024;

 private:
  friend class ChildProcess;
  struct Impl;
  explicit LineReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Writes text to a pipe.
class PipeWriter {
 public:
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  ~PipeWriter();

  /// Writes all of `text`; fails with the system's description (e.g. the
  /// reader has gone). Never raises SIGPIPE.
  awaitable<Result<void>> write(std::string text);
  /// Closes the pipe (the child sees end of input).
  void close();

 private:
  friend class ChildProcess;
  struct Impl;
  explicit PipeWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Ends a child's process group from a task that does not own the child's
/// handle (the handle's owner still reaps it). Does nothing once the handle
/// has been dropped, so it never signals a group that is no longer ours.
class ProcessGroupHandle {
 public:
  ProcessGroupHandle() = default;
  /// SIGKILL to the child and everything in its group (and, when started
  /// with `end_descendants`, to every descendant wherever it went).
  void kill() const;

 private:
  friend class ChildProcess;
  friend class ExitWatch;
  struct State;
  explicit ProcessGroupHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

/// Waits for a child's end from a task that does not own the child's
/// handle, without reaping it (the owner still does).
class ExitWatch {
 public:
  ExitWatch();
  ExitWatch(ExitWatch&&) noexcept;
  ExitWatch& operator=(ExitWatch&&) noexcept;
  ~ExitWatch();

  /// False for an empty watch (made by default).
  [[nodiscard]] bool watching() const { return impl_ != nullptr; }
  /// Ends when the process has ended, with how it ended when that is still
  /// known. Never ends for an empty watch.
  awaitable<std::optional<ExitStatus>> exited();

 private:
  friend class ChildProcess;
  struct Impl;
  explicit ExitWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class ChildProcess {
 public:
  /// Starts the program. Fails with the system's description when it cannot
  /// be started (not found, not executable).
  [[nodiscard]] static Result<ChildProcess> start(boost::asio::any_io_executor ex, const ProcessOptions& options);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  /// Kills (SIGKILL) and reaps the process if it still runs.
  ~ChildProcess();

  [[nodiscard]] int pid() const;

  /// The pipes, each handed out once (nothing when not piped or taken).
  std::optional<PipeWriter> take_stdin();
  std::optional<LineReader> take_stdout();
  std::optional<LineReader> take_stderr();

  /// Waits for the process to end (without killing it).
  awaitable<ExitStatus> wait();
  /// The exit status if the process has ended, without waiting.
  std::optional<ExitStatus> try_wait();
  /// Sends SIGKILL to the process and its group (the group also when the
  /// process itself has ended: what it started may live on) and waits for
  /// the end. Fails with the system's description when the signal is
  /// refused or the process cannot be waited for (reaped elsewhere).
  awaitable<Result<ExitStatus>> kill();
  /// A handle that ends this child's group from elsewhere.
  [[nodiscard]] ProcessGroupHandle group_handle() const;
  /// A watch for this child's end.
  [[nodiscard]] ExitWatch exit_watch() const;

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Output of a command run to its end.
struct CommandOutput {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
};

/// Most output run_command collects from either stream by default.
inline constexpr std::size_t kMaxCommandOutput = 16 * 1024 * 1024;

/// Runs a program to its end, collecting its output, killing it after
/// `limit` (unless `kill_on_drop` is false: then it is only abandoned).
/// Standard output and error are always piped; standard input is piped and
/// closed at once when `pipe_stdin`, else /dev/null. Fails when it cannot
/// start or read, when either stream passes `max_output` bytes (the child is
/// then ended at once; the error's kind is ErrorKind::too_large), or when
/// the limit passes (then the error's kind is ErrorKind::timed_out). The
/// output of a failed run is lost.
awaitable<Result<CommandOutput>> run_command(const ProcessOptions& options, std::chrono::milliseconds limit,
                                             std::size_t max_output = kMaxCommandOutput);

}  // namespace quellmar::core
