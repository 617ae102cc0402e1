#pragma once

#include "byte_vector.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kovra::stream {

enum class Notification { BeforeChange, AfterChange, BeforeClear, AfterClear };

// One edit of a stream's bytes. Positions are unsigned, so a negative position
// handed over by a caller is out of range.
struct Change {
    enum class Kind { Append, Insert, EraseByte, EraseRange, ReplaceByte, ReplaceRange };

    Kind kind = Kind::Append;
    uint64_t start = 0;
    uint64_t end = 0;
    const unsigned char* bytes = nullptr;
    size_t count = 0;

    static Change append(const unsigned char* bytes, size_t count);
    static Change insert(uint64_t position, const unsigned char* bytes, size_t count);
    static Change eraseByte(uint64_t position);
    static Change eraseRange(uint64_t start, uint64_t end);
    // bytes points at one byte
    static Change replaceByte(uint64_t position, const unsigned char* bytes);
    static Change replaceRange(uint64_t start, uint64_t end, const unsigned char* bytes,
                               size_t count);

    bool acceptedFor(size_t size) const;
    // Applies an accepted change; positions beyond the vector are clamped.
    void applyTo(ByteVector& target) const;
};

// The content all kovra.stream objects of one name share, behind a gate of two
// counters that never blocks: a read that meets a writer answers empty, a
// change that meets a reader or another writer is dropped.
class StreamData {
public:
    // Size 0 while a writer is active.
    uint64_t size();
    // 0 when out of range or a writer is active.
    unsigned char getByte(uint64_t position);
    // Empty when out of range or a writer is active.
    void getArray(uint64_t start, uint64_t end, ByteVector& out);
    // The whole content under one reader entry; false when a writer was active.
    bool readAll(ByteVector& out);

    // notify(Notification, ByteVector*) announces the change with copies of the
    // content; before_change runs inside the gate, after_change after it.
    // False when the change was dropped.
    template <typename Notify>
    bool change(const Change& edit, Notify&& notify);
    // before_clear with the old content inside the gate, after_clear after it.
    template <typename Notify>
    bool clear(Notify&& notify);

    void setNotifyOnChange(bool on) { notifyonchange_.store(on); }

private:
    class ReaderEntry;
    class WriterEntry;

    // A clear keeps storage up to this size for the next content.
    static constexpr size_t keptCapacity = size_t{1} << 20;

    ByteVector bytes_;
    // A Dekker-style handshake: the adds and loads must be sequentially
    // consistent, or a reader and a writer can both see the other absent.
    std::atomic<int32_t> writers_{0};
    std::atomic<int32_t> readers_{0};
    std::atomic<bool> notifyonchange_{false};
};

class StreamData::ReaderEntry {
public:
    explicit ReaderEntry(StreamData& data) : data_(data) {
        data_.readers_.fetch_add(1);
        open_ = data_.writers_.load() == 0;
    }
    ~ReaderEntry() { data_.readers_.fetch_sub(1); }
    ReaderEntry(const ReaderEntry&) = delete;
    ReaderEntry& operator=(const ReaderEntry&) = delete;
    bool open() const { return open_; }

private:
    StreamData& data_;
    bool open_ = false;
};

class StreamData::WriterEntry {
public:
    explicit WriterEntry(StreamData& data) : data_(data) {
        data_.writers_.fetch_add(1);
        admitted_ = data_.readers_.load() == 0 && data_.writers_.load() == 1;
    }
    ~WriterEntry() { leave(); }
    WriterEntry(const WriterEntry&) = delete;
    WriterEntry& operator=(const WriterEntry&) = delete;
    bool admitted() const { return admitted_; }
    void leave() {
        if (inside_) {
            inside_ = false;
            data_.writers_.fetch_sub(1);
        }
    }

private:
    StreamData& data_;
    bool admitted_ = false;
    bool inside_ = true;
};

template <typename Notify>
bool StreamData::change(const Change& edit, Notify&& notify) {
    WriterEntry entry(*this);
    if (!entry.admitted() || !edit.acceptedFor(bytes_.size())) {
        return false;
    }
    // Read once, so a change sends both of its notifications or neither.
    const bool announce = notifyonchange_.load();
    ByteVector copy;
    if (announce) {
        copy = bytes_;
        notify(Notification::BeforeChange, &copy);
    }
    edit.applyTo(bytes_);
    entry.leave();
    if (announce) {
        edit.applyTo(copy);
        notify(Notification::AfterChange, &copy);
    }
    return true;
}

template <typename Notify>
bool StreamData::clear(Notify&& notify) {
    WriterEntry entry(*this);
    if (!entry.admitted()) {
        return false;
    }
    // Nobody reads the bytes while the gate is closed, so handing the content
    // itself to before_clear looks the same as a copy and saves one.
    ByteVector old;
    old.swap(bytes_);
    notify(Notification::BeforeClear, &old);
    // Nothing was written meanwhile: the gate refuses writers. A stream that
    // is filled and cleared over and over keeps its storage.
    if (old.capacity() <= keptCapacity) {
        old.clear();
        bytes_.swap(old);
    }
    entry.leave();
    notify(Notification::AfterClear, nullptr);
    return true;
}

}  // namespace kovra::stream
