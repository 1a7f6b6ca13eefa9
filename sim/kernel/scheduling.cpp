// How the host schedules the machine's own threads against the programs that use it.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "sim/kernel/sim_kernel.h"

namespace sim {
namespace {

constexpr int kRealTimePriority = 10;
constexpr int kNice = -10;

std::atomic<bool> gRealTime{false};
std::atomic<int> gMachineCpu{-1};

int ProcessorCount() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

bool RaiseProcessPriority() {
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, 0);
    if (errno != 0) return false;
    if (now <= kNice) return true;
    // Threads take their nice value from the thread that creates them.
    return setpriority(PRIO_PROCESS, 0, kNice) == 0;
}

HostScheduling RunMachineThreadsRealTime() {
    // Try it on the calling thread first: the host says here whether it allows it.
    sched_param p{};
    p.sched_priority = kRealTimePriority;
    if (sched_setscheduler(0, SCHED_FIFO, &p) != 0) return {};
    sched_param ordinary{};
    sched_setscheduler(0, SCHED_OTHER, &ordinary);
    const int cpus = ProcessorCount();
    gMachineCpu.store(cpus > 1 ? cpus - 1 : -1);
    gRealTime.store(true);
    return {true, gMachineCpu.load()};
}

void ApplyMachineScheduling() {
    if (!gRealTime.load()) return;
    const int cpu = gMachineCpu.load();
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    sched_param p{};
    p.sched_priority = kRealTimePriority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
}

void RunAsApplicationThread() {
    sched_param p{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &p);
    const int cpu = gMachineCpu.load();
    if (!gRealTime.load() || cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < ProcessorCount(); ++i) {
        if (i != cpu) CPU_SET(i, &set);
    }
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

}  // namespace sim
