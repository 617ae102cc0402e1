/*
 * Describes edits of a byte vector, checks them against a size, applies them, and answers reads of
 * the shared content. An edit only borrows its source bytes, so they must stay valid until the
 * last applyTo. StreamData::change calls acceptedFor before applyTo, which it may run a second
 * time on a copy of the old content. Reads register with the gate before they touch the bytes.
 */
#include "stream_data.h"

#include <algorithm>

namespace kovra::stream {

Change Change::append(const unsigned char* bytes, size_t count) {
    return {Kind::Append, 0, 0, bytes, count};
}

Change Change::insert(uint64_t position, const unsigned char* bytes, size_t count) {
    return {Kind::Insert, position, position, bytes, count};
}

Change Change::eraseByte(uint64_t position) {
    return {Kind::EraseByte, position, position + 1, nullptr, 0};
}

Change Change::eraseRange(uint64_t start, uint64_t end) {
    return {Kind::EraseRange, start, end, nullptr, 0};
}

Change Change::replaceByte(uint64_t position, const unsigned char* bytes) {
    return {Kind::ReplaceByte, position, position + 1, bytes, 1};
}

Change Change::replaceRange(uint64_t start, uint64_t end, const unsigned char* bytes,
                            size_t count) {
    return {Kind::ReplaceRange, start, end, bytes, count};
}

bool Change::acceptedFor(size_t size) const {
    switch (kind) {
    case Kind::Append:
        return true;
    case Kind::Insert:
        return start <= size;
    case Kind::EraseByte:
    case Kind::ReplaceByte:
        return start < size;
    // With start <= end checked, the bound on end covers both positions. Of 10 bytes, the range 4
    // to 10 can be erased but not replaced, because a replaced range must end before the size.
    case Kind::EraseRange:
        return start <= end && end <= size;
    case Kind::ReplaceRange:
        return start <= end && end < size;
    }
    return false;
}

void Change::applyTo(ByteVector& target) const {
    const uint64_t size = target.size();
    const auto from = static_cast<ptrdiff_t>(std::min(start, size));
    // The lower bound keeps the two iterators in order: size 10, start 12 and end 15 give from 10
    // and to 10, an empty range.
    const auto to = static_cast<ptrdiff_t>(std::clamp(end, std::min(start, size), size));
    const unsigned char* first = bytes;
    // Null bytes make an empty source, whatever count says.
    const unsigned char* last = bytes ? bytes + count : bytes;
    switch (kind) {
    case Kind::Append:
        target.insert(target.end(), first, last);
        break;
    case Kind::Insert:
        target.insert(target.begin() + from, first, last);
        break;
    case Kind::EraseByte:
    case Kind::EraseRange:
        target.erase(target.begin() + from, target.begin() + to);
        break;
    case Kind::ReplaceByte:
        if (from < to && first) {
            target[static_cast<size_t>(from)] = *first;
        }
        break;
    case Kind::ReplaceRange:
        target.erase(target.begin() + from, target.begin() + to);
        target.insert(target.begin() + from, first, last);
        break;
    }
}

uint64_t StreamData::size() {
    ReaderEntry entry(*this);
    return entry.open() ? bytes_.size() : 0;
}

unsigned char StreamData::getByte(uint64_t position) {
    ReaderEntry entry(*this);
    if (entry.open() && position < bytes_.size()) {
        return bytes_[position];
    }
    return 0;
}

void StreamData::getArray(uint64_t start, uint64_t end, ByteVector& out) {
    out.clear();
    ReaderEntry entry(*this);
    if (entry.open() && start <= end && end <= bytes_.size()) {
        out.assign(bytes_.begin() + static_cast<ptrdiff_t>(start),
                   bytes_.begin() + static_cast<ptrdiff_t>(end));
    }
}

// True with an empty result means empty content, which size() cannot tell apart from a refused
// read. The entry lasts until the copy is done, so a change arriving meanwhile is dropped.
bool StreamData::readAll(ByteVector& out) {
    out.clear();
    ReaderEntry entry(*this);
    if (!entry.open()) {
        return false;
    }
    out = bytes_;
    return true;
}

}  // namespace kovra::stream
