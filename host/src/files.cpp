// Paths and files: short path ids name folders; the search path and the
// default folder are set by the runner and the tests; sysfile_* wraps file
// descriptors of ordinary files. A file made by path_createsysfile is written
// beside its target and replaces it at sysfile_close (ReplacingFile).
#include "internal.h"
#include "kovra/graphics_control.h"
#include "replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace fs = std::filesystem;

struct kovra_filehandle {
    int fd;
    // Set for a file made by path_createsysfile: it owns the descriptor.
    std::unique_ptr<kovra::host::ReplacingFile> replacing;
    // A write call was made (even of nothing): only then does the close
    // replace the target.
    bool written = false;
};

namespace kovra::host {

namespace {

struct Paths {
    std::mutex mutex;
    std::vector<std::string> folders;  // path id n names folders[n - 1]
    std::vector<std::string> searchPath;
    std::string defaultFolder;
};

Paths& paths() {
    static Paths* p = new Paths;
    return *p;
}

std::string normalFolder(const std::string& folder, const std::string& base) {
    std::error_code ec;
    fs::path p(folder);
    if (p.is_relative()) {
        p = fs::path(base.empty() ? fs::current_path(ec).string() : base) / p;
    }
    p = p.lexically_normal();
    std::string text = p.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

std::string currentFolder() {
    std::error_code ec;
    return fs::current_path(ec).string();
}

// Callers hold the mutex.
const std::string& defaultFolderLocked(Paths& p) {
    if (p.defaultFolder.empty()) {
        p.defaultFolder = currentFolder();
    }
    return p.defaultFolder;
}

short idOfLocked(Paths& p, const std::string& folder) {
    for (size_t i = 0; i < p.folders.size(); ++i) {
        if (p.folders[i] == folder) {
            return static_cast<short>(i + 1);
        }
    }
    if (p.folders.size() >= 32767) {
        return 0;
    }
    p.folders.push_back(folder);
    return static_cast<short>(p.folders.size());
}

bool folderOfLocked(Paths& p, short id, std::string& folder) {
    if (id < 1 || static_cast<size_t>(id) > p.folders.size()) {
        return false;
    }
    folder = p.folders[static_cast<size_t>(id) - 1];
    return true;
}

// The file's full name; an absolute name ignores the path id.
bool fullName(short path, const char* name, std::string& out) {
    if (!name) {
        return false;
    }
    if (name[0] == '/') {
        out = name;
        return true;
    }
    auto& p = paths();
    std::lock_guard lock(p.mutex);
    std::string folder;
    if (!folderOfLocked(p, path, folder)) {
        return false;
    }
    out = *name ? (fs::path(folder) / name).lexically_normal().string() : folder;
    return true;
}

bool isFolder(const std::string& name) {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& name) {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A name that does not fit is refused, never cut: cut short, it would name
// another file.
bool copyOut(char* dst, const std::string& text, size_t size) {
    if (!dst) {
        return true;
    }
    if (text.size() >= size) {
        if (size > 0) {
            dst[0] = '\0';
        }
        return false;
    }
    std::memcpy(dst, text.data(), text.size() + 1);
    return true;
}

t_filehandle openFile(const std::string& name, int flags) {
    // Opening a FIFO for reading waits for a writer; opened without waiting, a
    // FIFO nobody writes to reads as empty instead of holding the caller.
    const bool reading = (flags & O_ACCMODE) == O_RDONLY;
    int fd;
    do {
        fd = ::open(name.c_str(), flags | O_CLOEXEC | (reading ? O_NONBLOCK : 0), 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return nullptr;
    }
    if (reading) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    auto* f = new (std::nothrow) kovra_filehandle{fd, nullptr, false};
    if (!f) {
        ::close(fd);
    }
    return f;
}

bool writeAll(int fd, const char* data, size_t size, size_t& written) {
    written = 0;
    while (written < size) {
        ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

std::string convertLineBreaks(const std::string& text, t_sysfile_text_flags flags) {
    const char* lb;
    if (flags & TEXT_LB_PC) {
        lb = "\r\n";
    } else if (flags & TEXT_LB_MAC) {
        lb = "\r";
    } else if (flags & (TEXT_LB_UNIX | TEXT_LB_NATIVE)) {
        lb = "\n";
    } else {
        return text;
    }
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            out += lb;
        } else if (c == '\n') {
            out += lb;
        } else {
            out += c;
        }
    }
    return out;
}


// The file a name finally stands for, symbolic links followed (a relative
// link from its own folder); empty for a loop of links.
std::string finalTarget(std::string name) {
    for (int links = 0; links < 40; ++links) {
        struct stat st;
        if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return name;
        }
        std::vector<char> text(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = ::readlink(name.c_str(), text.data(), text.size());
        if (n < 0 || static_cast<size_t>(n) >= text.size()) {
            return {};
        }
        fs::path to(std::string(text.data(), static_cast<size_t>(n)));
        if (to.is_relative()) {
            to = fs::path(name).parent_path() / to;
        }
        name = to.lexically_normal().string();
    }
    return {};
}

// ".name.XXXXXX" beside the target: hidden, and unique with O_EXCL.
std::string temporaryName(const std::string& target, unsigned long long seed) {
    static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const fs::path path(target);
    std::string base = path.filename().string();
    constexpr size_t longestName = 255;
    constexpr size_t added = 8;  // the dots and six characters
    if (base.size() > longestName - added) {
        base.resize(longestName - added);
    }
    std::string suffix;
    for (int i = 0; i < 6; ++i) {
        suffix += digits[seed % 36];
        seed /= 36;
    }
    return (path.parent_path() / ("." + base + "." + suffix)).string();
}

unsigned long long nextSeed() {
    static std::atomic<unsigned long long> counter{0};
    const auto now = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    // A multiplicative hash spreads the counter over the six characters.
    return (now ^ (static_cast<unsigned long long>(::getpid()) << 32) ^ counter++) *
           0x9e3779b97f4a7c15ULL >> 16;
}

}  // namespace

bool ReplacingFile::open(const std::string& target) {
    abandon();
    target_ = finalTarget(target);
    if (target_.empty()) {
        return false;
    }
    struct stat st;
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A FIFO or a device cannot be replaced; without waiting for a reader.
        do {
            fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ >= 0) {
            ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
            inPlace_ = true;
        }
        return fd_ >= 0;
    }
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temporary_ = temporaryName(target_, nextSeed());
        // 0666 less the umask, as any new file; an existing target's mode below.
        fd_ = ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST && errno != EINTR) {
            break;
        }
    }
    if (fd_ < 0) {
        temporary_.clear();
        return false;
    }
    if (exists) {
        // The owner only where we may give it (as root); the mode after it,
        // since a change of owner clears the set-id bits.
        if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
            [[maybe_unused]] const int ignored = ::fchown(fd_, st.st_uid, st.st_gid);
        }
        if (::fchmod(fd_, st.st_mode & 07777) != 0) {
            abandon();
            return false;
        }
    }
    return true;
}

bool ReplacingFile::write(const void* data, std::size_t size) {
    size_t written = 0;
    if (fd_ < 0 || !writeAll(fd_, static_cast<const char*>(data), size, written)) {
        failed_ = true;
        return false;
    }
    return true;
}

bool ReplacingFile::commit() {
    if (fd_ < 0) {
        return false;
    }
    // The data on disk before the name points at it, so that a crash leaves
    // the old file or the whole new one.
    bool ok = !failed_ && (inPlace_ || ::fsync(fd_) == 0);
    if (::close(fd_) != 0) {
        ok = false;
    }
    fd_ = -1;
    if (!inPlace_) {
        if (ok && ::rename(temporary_.c_str(), target_.c_str()) != 0) {
            ok = false;
        }
        if (!ok) {
            ::unlink(temporary_.c_str());
        }
    }
    temporary_.clear();
    failed_ = false;
    inPlace_ = false;
    return ok;
}

void ReplacingFile::abandon() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        if (!inPlace_) {
            ::unlink(temporary_.c_str());
        }
    }
    temporary_.clear();
    failed_ = false;
    inPlace_ = false;
}

void addSearchPath(const std::string& folder) {
    auto& p = paths();
    std::lock_guard lock(p.mutex);
    std::string f = normalFolder(folder, defaultFolderLocked(p));
    for (const auto& existing : p.searchPath) {
        if (existing == f) {
            return;
        }
    }
    p.searchPath.push_back(f);
}

void setDefaultFolder(const std::string& folder) {
    auto& p = paths();
    std::lock_guard lock(p.mutex);
    p.defaultFolder = normalFolder(folder, currentFolder());
}

std::string defaultFolder() {
    auto& p = paths();
    std::lock_guard lock(p.mutex);
    return defaultFolderLocked(p);
}

namespace {
std::atomic<long> lookups{0};
std::mutex lookupHookMutex;
std::function<void(std::string_view)> lookupHook;

void callLookupHook(const char* name) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(lookupHookMutex);
        hook = lookupHook;
    }
    if (hook) {
        hook(name ? name : "");
    }
}
}  // namespace

long fileLookups() { return lookups.load(); }

void setFileLookupHook(std::function<void(std::string_view name)> hook) {
    std::lock_guard lock(lookupHookMutex);
    lookupHook = std::move(hook);
}

}  // namespace kovra::host

using namespace kovra::host;

short path_getdefault(void) {
    auto& p = paths();
    std::lock_guard lock(p.mutex);
    return idOfLocked(p, defaultFolderLocked(p));
}

// The default folder first, then the search path in order. A name with
// folders in it ("data/a.txt") is looked up below each folder; an absolute
// name is taken as it is. File types are not checked.
short locatefile_extended(char* name, short* outvol, t_fourcc* outtype,
                          const t_fourcc* /*filetypelist*/, short /*numtypes*/) {
    ++lookups;
    callLookupHook(name);
    if (!name || !*name) {
        return 1;
    }
    std::string found;
    if (name[0] == '/') {
        if (isFile(name)) {
            found = fs::path(name).lexically_normal().string();
        }
    } else {
        std::vector<std::string> folders;
        {
            auto& p = paths();
            std::lock_guard lock(p.mutex);
            folders.push_back(defaultFolderLocked(p));
            for (const auto& f : p.searchPath) {
                if (f != folders.front()) {
                    folders.push_back(f);
                }
            }
        }
        for (const auto& folder : folders) {
            std::string candidate = (fs::path(folder) / name).lexically_normal().string();
            if (isFile(candidate)) {
                found = candidate;
                break;
            }
        }
    }
    if (found.empty()) {
        return 1;
    }
    fs::path file(found);
    auto& p = paths();
    std::lock_guard lock(p.mutex);
    short id = idOfLocked(p, file.parent_path().string());
    if (id == 0) {
        return 1;
    }
    if (outvol) {
        *outvol = id;
    }
    if (outtype) {
        *outtype = 0;
    }
    // The base name is never longer than the name looked up, so it fits.
    copyOut(name, file.filename().string(), std::min<size_t>(MAX_FILENAME_CHARS, std::strlen(name) + 1));
    return 0;
}

short path_topathname(short path, const char* file, char* name) {
    std::string full;
    if (!fullName(path, file ? file : "", full)) {
        return 1;
    }
    return copyOut(name, full, MAX_PATH_CHARS) ? 0 : 1;
}

// Splits a full name into the path id of its folder and the file name. The
// folder must exist; the file need not. A folder's own name gives its id and
// an empty file name. Relative names are taken from the default folder. A file
// name of MAX_FILENAME_CHARS or more is refused.
short path_frompathname(const char* name, short* path, char* filename) {
    if (!name || !*name) {
        return 1;
    }
    auto& p = paths();
    std::lock_guard lock(p.mutex);
    std::string full = normalFolder(name, defaultFolderLocked(p));
    std::string folder;
    std::string file;
    if (isFolder(full)) {
        folder = full;
    } else {
        fs::path f(full);
        folder = f.parent_path().string();
        file = f.filename().string();
        if (!isFolder(folder)) {
            return 1;
        }
    }
    short id = file.size() < MAX_FILENAME_CHARS ? idOfLocked(p, folder) : 0;
    if (id == 0) {
        return 1;
    }
    copyOut(filename, file, MAX_FILENAME_CHARS);
    if (path) {
        *path = id;
    }
    return 0;
}

t_max_err path_toabsolutesystempath(short in_path, const char* in_filename, char* out_filepath) {
    std::string full;
    if (!fullName(in_path, in_filename ? in_filename : "", full)) {
        return MAX_ERR_GENERIC;
    }
    return copyOut(out_filepath, full, MAX_PATH_CHARS) ? MAX_ERR_NONE : MAX_ERR_GENERIC;
}

// The handle writes a new file beside the target; sysfile_close puts it in
// the target's place, or removes it when anything failed.
short path_createsysfile(const char* name, short path, t_fourcc /*type*/, t_filehandle* ref) {
    std::string full;
    if (!ref || !name || !*name || !fullName(path, name, full)) {
        return 1;
    }
    auto replacing = std::unique_ptr<ReplacingFile>(new (std::nothrow) ReplacingFile);
    auto* f = new (std::nothrow) kovra_filehandle{-1, nullptr, false};
    if (!replacing || !f || !replacing->open(full)) {
        delete f;
        return 1;
    }
    f->fd = replacing->fd();
    f->replacing = std::move(replacing);
    *ref = f;
    return 0;
}

short path_opensysfile(const char* name, short path, t_filehandle* ref, short perm) {
    std::string full;
    if (!ref || !name || !*name || !fullName(path, name, full) || !isFile(full)) {
        return 1;
    }
    int flags = perm == WRITE_PERM ? O_WRONLY : perm == RW_PERM ? O_RDWR : O_RDONLY;
    t_filehandle f = openFile(full, flags);
    if (!f) {
        return 1;
    }
    *ref = f;
    return 0;
}

namespace {
// A file being made keeps the failure, so that sysfile_close does not put it
// in the target's place.
t_max_err failed(t_filehandle f, t_max_err error) {
    f->written = true;
    if (f->replacing) {
        f->replacing->fail();
    }
    return error;
}
}  // namespace

t_max_err sysfile_write(t_filehandle f, t_ptr_size* count, const void* bufptr) {
    if (!f || !count) {
        return MAX_ERR_INVALID_PTR;
    }
    if (internal::takeSysfileWriteFault()) {
        *count = 0;
        return failed(f, MAX_ERR_GENERIC);
    }
    f->written = true;
    if (*count == 0) {
        return MAX_ERR_NONE;
    }
    if (!bufptr) {
        *count = 0;
        return failed(f, MAX_ERR_INVALID_PTR);
    }
    size_t written = 0;
    bool ok = writeAll(f->fd, static_cast<const char*>(bufptr), *count, written);
    *count = written;
    return ok ? MAX_ERR_NONE : failed(f, MAX_ERR_GENERIC);
}

t_max_err sysfile_read(t_filehandle f, t_ptr_size* count, void* bufptr) {
    if (!f || !count || (*count > 0 && !bufptr)) {
        return MAX_ERR_INVALID_PTR;
    }
    size_t got = 0;
    auto* out = static_cast<char*>(bufptr);
    while (got < *count) {
        ssize_t n = ::read(f->fd, out + got, *count - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            *count = got;
            return MAX_ERR_GENERIC;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    *count = got;
    return MAX_ERR_NONE;
}

t_max_err sysfile_geteof(t_filehandle f, t_ptr_size* logeof) {
    struct stat st;
    if (!f || !logeof) {
        return MAX_ERR_INVALID_PTR;
    }
    if (::fstat(f->fd, &st) != 0) {
        return MAX_ERR_GENERIC;
    }
    *logeof = static_cast<t_ptr_size>(st.st_size);
    return MAX_ERR_NONE;
}

t_max_err sysfile_seteof(t_filehandle f, t_ptr_size logeof) {
    if (!f) {
        return MAX_ERR_INVALID_PTR;
    }
    f->written = true;
    return ::ftruncate(f->fd, static_cast<off_t>(logeof)) == 0 ? MAX_ERR_NONE
                                                                : failed(f, MAX_ERR_GENERIC);
}

// A file made by path_createsysfile replaces its target now, unless a write
// failed or the flush, close or rename fails: then it is removed, the target
// is as it was, and the result is an error. One closed with no write call is
// removed too (a writer that gave up before writing): the target stays.
t_max_err sysfile_close(t_filehandle f) {
    if (!f) {
        return MAX_ERR_INVALID_PTR;
    }
    bool ok = true;
    if (!f->replacing) {
        ok = ::close(f->fd) == 0;
    } else if (f->written) {
        ok = f->replacing->commit();
    } else {
        f->replacing->abandon();
    }
    delete f;
    return ok ? MAX_ERR_NONE : MAX_ERR_GENERIC;
}

// Reads from the current position to the end (at most maxlen bytes when it is
// not 0). Line breaks are converted only when a TEXT_LB_ flag asks for it;
// TEXT_NULL_TERMINATE adds a zero, counted in the handle's size.
t_max_err sysfile_readtextfile(t_filehandle f, t_handle htext, t_ptr_size maxlen,
                               t_sysfile_text_flags flags) {
    if (!f || !htext) {
        return MAX_ERR_INVALID_PTR;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        size_t want = sizeof buffer;
        if (maxlen > 0) {
            if (text.size() >= maxlen) {
                break;
            }
            want = std::min<size_t>(want, maxlen - text.size());
        }
        ssize_t n = ::read(f->fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return MAX_ERR_GENERIC;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    text = convertLineBreaks(text, flags);
    size_t size = text.size() + ((flags & TEXT_NULL_TERMINATE) ? 1 : 0);
    if (size > static_cast<size_t>(LONG_MAX) ||
        sysmem_resizehandle(htext, static_cast<long>(size)) != MAX_ERR_NONE) {
        return MAX_ERR_OUT_OF_MEM;
    }
    if (size > 0) {
        std::memcpy(*htext, text.data(), text.size());
        if (flags & TEXT_NULL_TERMINATE) {
            (*htext)[text.size()] = '\0';
        }
    }
    return MAX_ERR_NONE;
}

// Writes the handle's text up to its first zero (or its whole size), with line
// breaks converted as the flags ask.
t_max_err sysfile_writetextfile(t_filehandle f, t_handle htext, t_sysfile_text_flags flags) {
    if (!f || !htext) {
        return MAX_ERR_INVALID_PTR;
    }
    f->written = true;
    if (internal::takeSysfileWriteFault()) {
        return failed(f, MAX_ERR_GENERIC);
    }
    long size = sysmem_handlesize(htext);
    std::string text;
    if (size > 0 && *htext) {
        const char* data = *htext;
        const void* zero = std::memchr(data, '\0', static_cast<size_t>(size));
        text.assign(data, zero ? static_cast<const char*>(zero) : data + size);
    }
    text = convertLineBreaks(text, flags);
    size_t written = 0;
    return writeAll(f->fd, text.data(), text.size(), written) ? MAX_ERR_NONE
                                                              : failed(f, MAX_ERR_GENERIC);
}

char* strncpy_zero(char* dst, const char* src, long size) {
    if (!dst || size <= 0) {
        return dst;
    }
    if (!src) {
        dst[0] = '\0';
        return dst;
    }
    size_t n = strnlen(src, static_cast<size_t>(size - 1));
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}
