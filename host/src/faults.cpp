// Failures on demand, so that tests reach the error paths of thread and file code.
#include "internal.h"

#include <atomic>

namespace {

std::atomic<int> systhreadCreateFaults{0};
std::atomic<int> sysfileWriteFaults{0};

bool take(std::atomic<int>& counter) {
    int n = counter.load();
    while (n > 0) {
        if (counter.compare_exchange_weak(n, n - 1)) {
            return true;
        }
    }
    return false;
}

}  // namespace

namespace kovra::host {

void failSysthreadCreate(int count) { systhreadCreateFaults.store(count < 0 ? 0 : count); }
void failSysfileWrite(int count) { sysfileWriteFaults.store(count < 0 ? 0 : count); }

namespace internal {

bool takeSysthreadCreateFault() { return take(systhreadCreateFaults); }
bool takeSysfileWriteFault() { return take(sysfileWriteFaults); }

}  // namespace internal
}  // namespace kovra::host
