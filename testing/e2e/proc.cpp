#include "testing/e2e/proc.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace gurivo::e2e {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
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
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    tasks.push_back(entry.path().string());
  return tasks;
}

}  // namespace

std::vector<pid_t> ProcessTree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // pid, ppid
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto fields = StatFields(entry.path().string() + "/stat");
    if (fields.size() > 1) parents.emplace_back(std::stoi(name), std::stoi(fields[1]));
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
    std::istringstream schedstat(ReadAll(task + "/schedstat"));
    unsigned long long on_cpu_ns = 0;
    if (schedstat >> on_cpu_ns) {
      total += double(on_cpu_ns) / 1e9;
      continue;
    }
    const auto fields = StatFields(task + "/stat");  // utime and stime are fields 14 and 15
    if (fields.size() > 12)
      total +=
          double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(sysconf(_SC_CLK_TCK));
  }
  return total;
}

double RssMiB(pid_t pid) {
  std::istringstream status(ReadAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

long Sleeps(pid_t pid) {
  long total = 0;
  for (const std::string& task : Tasks(pid)) {
    std::istringstream status(ReadAll(task + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
  }
  return total;
}

}  // namespace gurivo::e2e
