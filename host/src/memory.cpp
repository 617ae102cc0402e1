/*
 * Hands out plain memory blocks and resizable handles on top of the C heap. A negative size is
 * refused and a size of zero still gets one byte, so null for a size of zero or more means that
 * the heap had no room. A handle is a small fixed record with the data pointer and the size asked
 * for, so a resize may move the data while the handle itself stays the same.
 */
#include "core.h"

#include <cstdlib>
#include <cstring>

t_ptr sysmem_newptr(long size) {
    if (size < 0) {
        return nullptr;
    }
    return static_cast<t_ptr>(std::malloc(size > 0 ? size : 1));
}

t_ptr sysmem_newptrclear(long size) {
    if (size < 0) {
        return nullptr;
    }
    return static_cast<t_ptr>(std::calloc(size > 0 ? size : 1, 1));
}

t_ptr sysmem_resizeptr(void* ptr, long size) {
    if (size < 0) {
        return nullptr;
    }
    return static_cast<t_ptr>(std::realloc(ptr, size > 0 ? size : 1));
}

void sysmem_freeptr(void* ptr) {
    std::free(ptr);
}

void sysmem_copyptr(const void* src, void* dst, long bytes) {
    if (src && dst && bytes > 0) {
        // The two ranges may overlap, which memcpy would not allow.
        std::memmove(dst, src, bytes);
    }
}

namespace {

// A handle points at the first member, so *h is the data, as callers expect.
struct HandleBlock {
    char* data;
    long size;
};

HandleBlock* block(t_handle h) {
    return reinterpret_cast<HandleBlock*>(h);
}

}  // namespace

t_handle sysmem_newhandle(long size) {
    if (size < 0) {
        return nullptr;
    }
    auto* b = static_cast<HandleBlock*>(std::malloc(sizeof(HandleBlock)));
    if (!b) {
        return nullptr;
    }
    b->data = static_cast<char*>(std::malloc(size > 0 ? size : 1));
    if (!b->data) {
        std::free(b);
        return nullptr;
    }
    b->size = size;
    return &b->data;
}

t_max_err sysmem_resizehandle(t_handle h, long size) {
    if (!h || size < 0) {
        return MAX_ERR_INVALID_PTR;
    }
    // The record keeps the old pointer until realloc has succeeded, so a failed resize leaves the
    // handle with its old data and size.
    char* data = static_cast<char*>(std::realloc(block(h)->data, size > 0 ? size : 1));
    if (!data) {
        return MAX_ERR_OUT_OF_MEM;
    }
    block(h)->data = data;
    block(h)->size = size;
    return MAX_ERR_NONE;
}

long sysmem_handlesize(t_handle h) {
    return h ? block(h)->size : 0;
}

void sysmem_freehandle(t_handle h) {
    if (h) {
        std::free(block(h)->data);
        std::free(block(h));
    }
}

char* getbytes(long size) {
    return sysmem_newptr(size);
}

void freebytes(void* ptr, long) {
    std::free(ptr);
}
