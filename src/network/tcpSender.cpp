// kovra.tcpSender: sends every message over a TCP connection of its own. Each
// int, list or cleared sender stream starts a worker thread that connects,
// writes the bytes, closes and reports 0 or an error code on the outlet. The
// connect has the system's own time-out; a send that stops making progress
// gives up after a fixed time, so no peer can keep a thread for ever; and an
// object runs a bounded number of jobs at once, so a flood of messages cannot
// take every thread and descriptor of the host.
#include "credits.h"
#include "host.h"
#include "network_object.h"
#include "network_symbols.h"
#include "object_record.h"
#include "thread_registry.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>

namespace kovra::tcpSender {

// A send must make this much progress within each stall limit, so a slow
// peer that keeps reading is not cut off while one that stalls is.
constexpr std::size_t progressChunk = 64 * 1024;
// Jobs of one object in progress at once; a message beyond them is refused.
constexpr int maxJobs = 256;

struct TcpSenderObject {
    t_object ob;
    char verbose = 1;
    void* outlet = nullptr;
    t_symbol* host = nullptr;
    long src_port = 0;
    long dst_port = 0;
    // Its mutex also guards host, src_port and dst_port.
    StreamBinding binding;
    std::unique_ptr<OutletQueue> queue = std::make_unique<OutletQueue>();
    // Jobs in progress; shared with the jobs, which may outlive the object.
    std::shared_ptr<std::atomic<int>> jobs = std::make_shared<std::atomic<int>>(0);
};

struct SendJob {
    TcpSenderObject* owner;
    OutletSender sender;
    t_symbol* host;
    long src_port;
    long dst_port;
    ByteVector bytes;
    std::shared_ptr<std::atomic<int>> jobs;
    SocketWait wait;
};

// Ends the jobs still running when the plug-in unloads: their waits give up at
// once, and they are joined before the thread registry goes (made on first
// use, after the registry, so it is destroyed before it).
class JobControl {
public:
    JobControl() = default;
    ~JobControl() {
        running_ = false;
        {
            std::lock_guard lock(mutex_);
            if (wake_[1] >= 0) {
                [[maybe_unused]] const ssize_t n = ::write(wake_[1], "x", 1);
            }
        }
        joinAllThreads();
        for (int fd : wake_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    JobControl(const JobControl&) = delete;
    JobControl& operator=(const JobControl&) = delete;

    // A wait that ends only at the unload (or at a deadline the caller sets).
    // Without the wake-up pipe the unload could not end a job's wait, so no
    // job starts until the pipe is made: false, with the error set.
    bool untilUnload(SocketWait& wait, ErrnoError& error) {
        std::lock_guard lock(mutex_);
        if (wake_[0] < 0 && ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            wake_[0] = wake_[1] = -1;
            error.setFromErrno(errno, "pipe(): ");
            return false;
        }
        wait.running = &running_;
        wait.wakeFd = wake_[0];
        return true;
    }

private:
    std::mutex mutex_;
    std::atomic<bool> running_{true};
    int wake_[2] = {-1, -1};
};

JobControl& jobControl() {
    static JobControl control;
    return control;
}

void sendJob(SendJob& job, ErrnoError& error) {
    SocketWait wait = job.wait;
    const char* host = job.host->s_name[0] != '\0' ? job.host->s_name : "localhost";
    Socket s = openClientSocket(error, true, host, job.dst_port, job.src_port, nullptr, 0,
                                AF_UNSPEC, &wait);
    if (s < 0) {
        return;
    }
    for (std::size_t sent = 0; sent < job.bytes.size();) {
        const std::size_t chunk = std::min(progressChunk, job.bytes.size() - sent);
        wait.deadline = SocketWait::Clock::now() + sendStallLimit;
        if (sendWithin(error, wait, s, job.bytes.data() + sent, chunk, nullptr) != 0) {
            break;
        }
        sent += chunk;
    }
    closeSocket(s);
}

// Reaches the owner only while its queue (and so the object) exists.
void reportJob(const SendJob& job, const ErrnoError& error) {
    const ParentRef& ref = job.sender.ref();
    if (!ref.lockIfAlive()) {
        return;
    }
    TcpSenderObject* x = job.owner;
    if (error.failed() && loadShared(x->verbose)) {
        object_error(&x->ob, "%s", error.message());
    }
    void* outlet = x->outlet;
    ref.unlockParent();
    postInt(job.sender, outlet, error.code());
}

void* runSendJob(void* argument) {
    {
        std::unique_ptr<SendJob> job(static_cast<SendJob*>(argument));
        try {
            ErrnoError error;
            sendJob(*job, error);
            reportJob(*job, error);
        } catch (abi::__forced_unwind&) {
            job->jobs->fetch_sub(1);
            throw;
        } catch (...) {
        }
        job->jobs->fetch_sub(1);
    }
    threadFinished();
    return nullptr;
}

void startSendJob(TcpSenderObject* x, ByteVector bytes) {
    if (bytes.empty()) {
        return;
    }
    std::unique_ptr<SendJob> job;
    try {
        job.reset(new SendJob{x, OutletSender(*x->queue), nullptr, 0, 0, std::move(bytes), x->jobs, {}});
    } catch (const std::bad_alloc&) {
        return;
    }
    ErrnoError error;
    if (!jobControl().untilUnload(job->wait, error)) {
        reportError(error, loadShared(x->verbose) != 0, &x->ob, x->outlet, &job->sender);
        return;
    }
    if (x->jobs->fetch_add(1) >= maxJobs) {
        x->jobs->fetch_sub(1);
        error.setMessage("Too many sends in progress: message dropped.", -1);
        reportError(error, loadShared(x->verbose) != 0, &x->ob, x->outlet, &job->sender);
        return;
    }
    systhread_mutex_lock(x->binding.mutex());
    job->host = x->host;
    job->src_port = x->src_port;
    job->dst_port = x->dst_port;
    systhread_mutex_unlock(x->binding.mutex());
    if (createThread(asMethod(&runSendJob), job.get(), 0) == 0) {
        job.release();
    } else {
        x->jobs->fetch_sub(1);
    }
}

t_class* tcpSenderClass = nullptr;

void tcpSender_int(TcpSenderObject* x, t_atom_long value) {
    t_atom a;
    atom_setlong(&a, value);
    try {
        startSendJob(x, bytesFromAtoms(1, &a));
    } catch (const std::bad_alloc&) {
    }
}

void tcpSender_list(TcpSenderObject* x, t_symbol*, long argc, t_atom* argv) {
    try {
        startSendJob(x, bytesFromAtoms(argc, argv));
    } catch (const std::bad_alloc&) {
    }
}

void tcpSender_host(TcpSenderObject* x, t_symbol* host) { setGuarded(x->binding, x->host, host); }

void tcpSender_port(TcpSenderObject* x, t_atom_long port) {
    setGuarded(x->binding, x->dst_port, clampPort(port));
}

void tcpSender_src_port(TcpSenderObject* x, t_atom_long port) {
    setGuarded(x->binding, x->src_port, clampPort(port));
}

t_max_err tcpSender_notify(TcpSenderObject* x, t_symbol*, t_symbol* message, void*, void* data) {
    if (message == networkSymbols().beforeClear && data) {
        try {
            startSendJob(x, *static_cast<const ByteVector*>(data));
        } catch (const std::bad_alloc&) {
        }
    }
    return MAX_ERR_NONE;
}

void tcpSender_assist(TcpSenderObject*, void*, long m, long, char* s) { assistSender(m, s); }

void* tcpSender_new(t_symbol* host, t_atom_long port, t_symbol* stream) {
    auto* x = newObject<TcpSenderObject>(tcpSenderClass);
    if (!x) {
        return nullptr;
    }
    x->outlet = intout(x);
    x->host = hostOrLocalhost(host);
    x->dst_port = clampPort(port);
    x->binding.bindSender(&x->ob, stream);
    return x;
}

// Running jobs are not waited for; those that report later find the queue gone.
void tcpSender_free(TcpSenderObject* x) {
    freeObject(x, [x] {
        x->binding.dereferenceSenders(&x->ob);
        x->queue.reset();
    });
}

}  // namespace kovra::tcpSender

using namespace kovra;
using namespace kovra::tcpSender;

KOVRA_EXT_MAIN {
    common_symbols_init();
    t_class* c = class_new("kovra.tcpSender", asMethod(&tcpSender_new), asMethod(&tcpSender_free),
                           sizeof(TcpSenderObject), nullptr, A_DEFSYM, A_DEFLONG, A_DEFSYM, 0);

    class_addmethod(c, asMethod(&tcpSender_int), "int", A_LONG, 0);
    class_addmethod(c, asMethod(&tcpSender_list), "list", A_GIMME, 0);
    class_addmethod(c, asMethod(&tcpSender_host), "address", A_SYM, 0);
    class_addmethod(c, asMethod(&tcpSender_host), "host", A_SYM, 0);
    class_addmethod(c, asMethod(&tcpSender_port), "port", A_LONG, 0);
    class_addmethod(c, asMethod(&tcpSender_port), "dst_port", A_LONG, 0);
    class_addmethod(c, asMethod(&tcpSender_src_port), "src_port", A_DEFLONG, 0);
    addSenderStreamMethods<TcpSenderObject>(c, "register", "unregister", "bind");
    class_addmethod(c, asMethod(&tcpSender_notify), "notify", A_CANT, 0);
    class_addmethod(c, asMethod(&tcpSender_assist), "assist", A_CANT, 0);
    class_addmethod(c, asMethod(&stdinletinfo), "inletinfo", A_CANT, 0);

    addVerboseAttribute<TcpSenderObject>(c);

    class_register(CLASS_BOX, c);
    tcpSenderClass = c;
    postCredits("kovra.tcpSender", "TCP Sender object", 2010, KOVRA_COMMISSIONER);
}
