// A file written whole beside the one it replaces and renamed over it only
// when every write, the flush to disk and the close went well, so a full disk
// or a failed write leaves the old file as it was and nothing else behind.
// Used by path_createsysfile and by the host's own writers (PNG, samples).
#pragma once

#include <cstddef>
#include <string>

namespace kovra::host {

class ReplacingFile {
public:
    ReplacingFile() = default;
    ~ReplacingFile() { abandon(); }
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Opens a new file in the folder of `target` (of the file a symbolic link
    // names, following links). A target that exists and is no regular file (a
    // FIFO, a device) is written in place. False when nothing could be opened.
    bool open(const std::string& target);
    int fd() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }

    // Writes all of it; a failure is remembered and makes commit fail.
    bool write(const void* data, std::size_t size);
    // Marks the file as failed: commit will remove it.
    void fail() { failed_ = true; }
    bool failed() const { return failed_; }

    // Flushes, closes and renames the new file over the target; on any
    // failure (this one or an earlier write's) removes it and returns false.
    bool commit();
    // Closes and removes the new file; the target is untouched.
    void abandon();

private:
    int fd_ = -1;
    bool failed_ = false;
    bool inPlace_ = false;
    std::string temporary_;
    std::string target_;
};

}  // namespace kovra::host
