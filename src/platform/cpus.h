#pragma once
// How many CPUs this process may run on: the ones its affinity mask allows
// (taskset, a container's cpuset), fewer when a cgroup v2 quota (cpu.max)
// allows less time than that. Sizing thread pools from the machine's online
// CPUs starts far more threads than a pinned or throttled process can run.

#include <string>

namespace tessary {

int UsableCPUs();

// The CPUs a cgroup v2 "cpu.max" value ("max 100000", "150000 100000")
// allows, rounded up; 0 when it sets no limit or does not parse.
int CPUsOfQuota(const std::string& cpuMax);

}  // namespace tessary
