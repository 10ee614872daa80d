#include "core/process/records.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/process.hpp"
#include "core/process/lineage.hpp"
#include "core/process/proc_files.hpp"

namespace quellmar::core {

namespace process_detail {
namespace {

struct Records {
  std::mutex m;
  std::filesystem::path dir;       // empty: nothing is recorded
  std::string header;              // "<boot id> <pid> <start>" of this process
  std::vector<std::string> lines;  // "<leader pid> <leader start> <entry>"
};
Records& records() {
  static auto* kept = new Records;
  return *kept;
}

std::filesystem::path own_record(const std::filesystem::path& dir) {
  return dir / (std::to_string(::getpid()) + ".lines");
}

// Writes this process's file anew (removes it when no line runs). Call with
// the records' mutex held. Failures are ignored: the record only helps a
// later start clean up.
void write_record_locked(Records& r) {
  if (r.dir.empty()) return;
  std::error_code ec;
  const std::filesystem::path file = own_record(r.dir);
  if (r.lines.empty()) {
    std::filesystem::remove(file, ec);
    return;
  }
  std::string text = r.header + "\n";
  for (const auto& line : r.lines) text += line + "\n";
  std::filesystem::create_directories(r.dir, ec);
  const std::filesystem::path temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return;
  }
  std::filesystem::rename(temporary, file, ec);
}

}  // namespace

void record_line(pid_t leader, std::uint64_t started, const std::string& entry) {
  Records& r = records();
  std::lock_guard lock(r.m);
  if (r.dir.empty()) return;
  r.lines.push_back(std::to_string(leader) + " " + std::to_string(started) + " " + entry);
  write_record_locked(r);
}

void forget_line(const std::string& entry) {
  Records& r = records();
  std::lock_guard lock(r.m);
  const auto before = r.lines.size();
  std::erase_if(r.lines, [&](const std::string& line) { return line.ends_with(" " + entry); });
  if (r.lines.size() != before) write_record_locked(r);
}

}  // namespace process_detail

using namespace process_detail;

void keep_line_records(const std::filesystem::path& dir) {
  const std::string boot = boot_id();
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(dir, ec)) {
    const std::filesystem::path file = item.path();
    if (file.extension() != ".lines" || file == own_record(dir)) continue;
    std::ifstream in(file);
    std::string record_boot;
    long owner = 0;
    std::uint64_t owner_start = 0;
    if (!(in >> record_boot >> owner >> owner_start)) {
      std::filesystem::remove(file, ec);
      continue;
    }
    // The run that wrote it still runs: its lines are its own.
    const auto state = proc_state(static_cast<pid_t>(owner));
    if (record_boot == boot && state && !state->zombie && state->started == owner_start) continue;
    long leader = 0;
    std::uint64_t started = 0;
    std::string entry;
    while (in >> leader >> started >> entry) {
      // Processes of an earlier boot are all gone; an entry that is not a
      // line's could match what is not ours.
      if (record_boot != boot || leader <= 0 || !entry.starts_with(std::string(kLineVariable) + "=")) continue;
      end_line({entry, static_cast<pid_t>(leader), started}, LineOf::earlier_run);
    }
    std::filesystem::remove(file, ec);
  }
  const auto self = proc_state(::getpid());
  Records& r = records();
  std::lock_guard lock(r.m);
  r.dir = dir;
  r.header = boot + " " + std::to_string(::getpid()) + " " + std::to_string(self ? self->started : 0);
  write_record_locked(r);
}

}  // namespace quellmar::core
