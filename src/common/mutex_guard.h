#pragma once

#include "host.h"

namespace kovra {

// Holds a host mutex for the guard's scope.
class Guard {
public:
    explicit Guard(t_systhread_mutex m) : m_(m) { systhread_mutex_lock(m_); }
    ~Guard() { systhread_mutex_unlock(m_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    t_systhread_mutex m_;
};

}  // namespace kovra
