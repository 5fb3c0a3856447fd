#include "testing/e2e/proc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <sstream>
#include <string_view>

namespace gurivo::e2e {
namespace {

namespace fs = std::filesystem;

// The whole of a /proc file, or as much as was read before the process went away: its files then
// fail with ESRCH or vanish, and an empty text is the answer that it is gone.
std::string ReadAll(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

// The entries of a /proc folder; fewer, or none, when a process goes while it is listed.
std::vector<fs::path> Entries(const std::string& dir) {
  std::vector<fs::path> entries;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
    entries.push_back(it->path());
  return entries;
}

// A number at the start of `text`, if there is one.
template <typename T>
std::optional<T> Number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{}) return std::nullopt;
  return value;
}

// Fields of /proc/PID/stat after the command name, so the first is the state (field 3).
std::vector<std::string> StatFields(const std::string& path) {
  const std::string text = ReadAll(path);
  const auto close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream in(text.substr(close + 2));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

std::vector<std::string> Tasks(pid_t pid) {
  std::vector<std::string> tasks;
  for (const fs::path& task : Entries("/proc/" + std::to_string(pid) + "/task"))
    tasks.push_back(task.string());
  return tasks;
}

}  // namespace

std::vector<pid_t> ProcessTree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // pid, ppid
  for (const fs::path& entry : Entries("/proc")) {
    const std::string name = entry.filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto fields = StatFields(entry.string() + "/stat");
    const auto pid = Number<pid_t>(name);
    const auto ppid = fields.size() > 1 ? Number<pid_t>(fields[1]) : std::nullopt;
    if (pid && ppid) parents.emplace_back(*pid, *ppid);
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, ppid] : parents)
      if (ppid == tree[i]) tree.push_back(pid);
  return tree;
}

std::optional<pid_t> FindProcessRunning(pid_t root, const std::string& binary) {
  std::error_code error;
  const fs::path wanted = fs::weakly_canonical(binary, error);
  for (pid_t pid : ProcessTree(root)) {
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (!error && exe == wanted) return pid;
  }
  return std::nullopt;
}

std::optional<double> CpuSeconds(pid_t pid) {
  const auto tasks = Tasks(pid);
  if (tasks.empty()) return std::nullopt;
  double total = 0;
  for (const std::string& task : tasks) {
    if (const auto on_cpu_ns = Number<unsigned long long>(ReadAll(task + "/schedstat"))) {
      total += double(*on_cpu_ns) / 1e9;
      continue;
    }
    const auto fields = StatFields(task + "/stat");  // utime and stime are fields 14 and 15
    if (fields.size() <= 12) continue;               // the thread has gone
    const auto utime = Number<unsigned long long>(fields[11]);
    const auto stime = Number<unsigned long long>(fields[12]);
    if (utime && stime) total += double(*utime + *stime) / double(sysconf(_SC_CLK_TCK));
  }
  return total;
}

double RssMiB(pid_t pid) {
  std::istringstream status(ReadAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0)
      return double(Number<long>(std::string_view(line).substr(6)).value_or(0)) / 1024.0;
  return 0;
}

long Sleeps(pid_t pid) {
  long total = 0;
  for (const std::string& task : Tasks(pid)) {
    std::istringstream status(ReadAll(task + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        total += Number<long>(std::string_view(line).substr(24)).value_or(0);
  }
  return total;
}

}  // namespace gurivo::e2e
