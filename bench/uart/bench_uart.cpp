// The real-driver rig's costs: boot of the QEMU guest to its first command and to power-off
// (three runs of `true`), then the SetDTR latency measured inside the guest.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main() {
  const std::string rig = GURIVO_RIG;
  std::vector<double> up, total;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    // stderr is folded into the pipe, so the loop below sees the rig's status lines whichever
    // stream they are written to.
    FILE* out = popen((rig + " -- true 2>&1").c_str(), "r");
    if (!out) return 1;
    char line[512];
    while (fgets(line, sizeof line, out)) {
      double s = 0;
      if (sscanf(line, "rig: guest up in %lf s", &s) == 1) up.push_back(s);
      if (std::string(line).find("rig unavailable") != std::string::npos) {
        printf("skipped: %s", line);
        pclose(out);
        return 0;
      }
    }
    const int status = pclose(out);
    // A run that fails ends the program here, so past the loop `total` holds exactly three times.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    total.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(up.begin(), up.end());
  std::sort(total.begin(), total.end());
  printf("| rig boot (TCG), 3 runs | min | median | max |\n|---|---|---|---|\n");
  // `up` gains an entry only when a line matches the sscanf pattern, so its size is checked before
  // indexing; sorted, entries 0, 1 and 2 are min, median and max.
  if (up.size() == 3)
    printf("| QEMU start -> guest runs the command | %.2f s | %.2f s | %.2f s |\n", up[0], up[1],
           up[2]);
  printf("| whole run of `true`, boot to power-off | %.2f s | %.2f s | %.2f s |\n\n", total[0],
         total[1], total[2]);
  // The child writes to the same stdout; unflushed, the table could come out after its output.
  fflush(stdout);
  const int status = system((rig + " -- " + GURIVO_DTR_GUEST + " 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
