#include "platform/cpus.h"

#include <sched.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tessary {
namespace {

// The cgroup v2 quota of this process's group, read where the unified
// hierarchy is mounted; 0 when there is none.
int cgroupQuotaCPUs() {
  std::ifstream membership("/proc/self/cgroup");
  std::string line, group;
  while (std::getline(membership, line))
    if (line.rfind("0::", 0) == 0) group = line.substr(3);
  if (group.empty()) return 0;
  // The group's own limit, else the nearest parent's that has one.
  for (std::string dir = group;; dir = dir.substr(0, dir.rfind('/'))) {
    std::ifstream file("/sys/fs/cgroup" + dir + "/cpu.max");
    std::string value;
    if (file && std::getline(file, value))
      if (int cpus = CPUsOfQuota(value)) return cpus;
    if (dir.empty() || dir == "/") break;
  }
  return 0;
}

}  // namespace

int CPUsOfQuota(const std::string& cpuMax) {
  std::istringstream in(cpuMax);
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max" || period <= 0) return 0;
  long long q = 0;
  try {
    q = std::stoll(quota);
  } catch (...) {
    return 0;
  }
  if (q <= 0) return 0;
  return static_cast<int>((q + period - 1) / period);
}

int UsableCPUs() {
  int cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  if (int quota = cgroupQuotaCPUs(); quota > 0 && quota < cpus) cpus = quota;
  return cpus > 0 ? cpus : 1;
}

}  // namespace tessary
