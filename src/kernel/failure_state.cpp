// The C++ runtime's per-thread exception state: whether the calling thread has it yet, from the
// runtime's thread-local segment, and its making only once the memory for it has been had.
#include "failure_state.hpp"

#include <cxxabi.h>
#include <link.h>

#include <cstdint>
#include <cstdlib>

#include "process_lock.hpp"

namespace kernel {

namespace {

// What the C library's allocator may make for itself in a thread at the same moment as the block:
// its cache of freed blocks, made at the thread's first allocation that finds room for it (under
// 1 KiB in every C library version so far).
constexpr std::size_t allocator_room = 1024;

// The runtime's thread-local segment as the calling thread sees it.
struct runtime_segment {
    std::size_t bytes = 0;  // what the C library allocates for it in each thread
    bool made_here = true;  // the calling thread has its block (or there is nothing to make)
};

// Looks for the loaded object that holds `code` (a function of the runtime).
struct runtime_search {
    std::uintptr_t code;
    runtime_segment segment{};
};

int take_thread_local_segment(dl_phdr_info* object, std::size_t /*size*/, void* data) noexcept {
    auto& search = *static_cast<runtime_search*>(data);
    bool holds_code = false;
    std::size_t bytes = 0;
    for (ElfW(Half) k = 0; k < object->dlpi_phnum; ++k) {
        const ElfW(Phdr)& segment = object->dlpi_phdr[k];
        if (segment.p_type == PT_LOAD) {
            const std::uintptr_t start = object->dlpi_addr + segment.p_vaddr;
            holds_code = holds_code || (search.code >= start && search.code - start < segment.p_memsz);
        } else if (segment.p_type == PT_TLS) {
            // What the C library asks of malloc for the block: over-aligned blocks get room to be
            // aligned by hand.
            bytes = segment.p_memsz + (segment.p_align > alignof(std::max_align_t) ? segment.p_align : 0);
        }
    }
    if (!holds_code) {
        return 0;
    }
    // Null while the block has yet to be made in the calling thread; finding that out allocates nothing.
    search.segment = {bytes, bytes == 0 || object->dlpi_tls_data != nullptr};
    return 1;
}

runtime_segment find_runtime_segment() noexcept {
    runtime_search search{reinterpret_cast<std::uintptr_t>(&abi::__cxa_get_globals)};
    dl_iterate_phdr(take_thread_local_segment, &search);
    return search.segment;
}

}  // namespace

std::size_t failure_state_bytes() noexcept { return find_runtime_segment().bytes; }

bool prepare_thread_for_failures() noexcept {
    const runtime_segment segment = find_runtime_segment();
    if (!segment.made_here) {
        // One thread at a time, so that no other of them takes the memory in between. Both blocks
        // are had at once, as the C library will want them: a thread that can get no arena of its
        // own maps a page for each of its allocations.
        const process_lock_hold hold(process_lock::failure_state);
        void* room = std::malloc(allocator_room);
        void* block = room == nullptr ? nullptr : std::malloc(segment.bytes);
        const bool had = block != nullptr;
        std::free(block);
        std::free(room);
        return had && abi::__cxa_get_globals() != nullptr;
    }
    return abi::__cxa_get_globals() != nullptr;
}

}  // namespace kernel
