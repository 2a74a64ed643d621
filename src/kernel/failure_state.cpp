// The C++ runtime's per-thread exception state: whether the calling thread has it yet, and its
// making only once the memory for it has been had.
#include "failure_state.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "process_lock.hpp"

namespace kernel {

namespace {

// What the C library's allocator may make for itself in a thread at the same moment as the block:
// its cache of freed blocks, made at the thread's first allocation that finds room for it (under
// 1 KiB in every C library version so far).
constexpr std::size_t allocator_room = 1024;
// The block's size where the runtime's own cannot be read: more than any runtime has needed.
constexpr std::size_t unknown_block_bytes = 512;

// The loaded object that holds the runtime, as the C library knows it.
struct runtime_object {
    void* handle = nullptr;  // null when it could not be found
    std::size_t bytes = unknown_block_bytes;  // what the C library allocates for its block in each thread
};

// The size of the object's thread-local block, from the program headers of the object as loaded
// at `base`; 0 when it has no thread-local segment.
std::size_t thread_local_bytes(const void* base) noexcept {
    const auto* header = static_cast<const ElfW(Ehdr)*>(base);
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0) {
        return unknown_block_bytes;
    }
    const auto* segments =
        reinterpret_cast<const ElfW(Phdr)*>(static_cast<const char*>(base) + header->e_phoff);
    for (ElfW(Half) k = 0; k < header->e_phnum; ++k) {
        if (segments[k].p_type == PT_TLS) {
            // What the C library asks of malloc for the block: an over-aligned one gets room to be
            // aligned by hand.
            return segments[k].p_memsz +
                   (segments[k].p_align > alignof(std::max_align_t) ? segments[k].p_align : 0);
        }
    }
    return 0;
}

// Found by the first thread that asks and kept; threads that ask at the same time find the same.
std::atomic<void*> known_handle{nullptr};
std::atomic<std::size_t> known_bytes{0};

// Only the loader's own lock, which a fork lets go in the child, is taken to find it; the walk
// over every loaded object (dl_iterate_phdr) is never made, since its lock stays held in a child
// forked while another thread walks.
runtime_object find_runtime() noexcept {
    if (void* handle = known_handle.load(std::memory_order_acquire); handle != nullptr) {
        return {handle, known_bytes.load(std::memory_order_relaxed)};
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&abi::__cxa_get_globals), &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fbase == nullptr) {
        return {};
    }
    void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        return {};
    }
    const std::size_t bytes = thread_local_bytes(info.dli_fbase);
    known_bytes.store(bytes, std::memory_order_relaxed);
    known_handle.store(handle, std::memory_order_release);
    return {handle, bytes};
}

// Whether the calling thread has the runtime's block; finding that out allocates nothing.
bool made_here(const runtime_object& runtime) noexcept {
    if (runtime.bytes == 0) {
        return true;
    }
    void* block = nullptr;
    return runtime.handle != nullptr && dlinfo(runtime.handle, RTLD_DI_TLS_DATA, &block) == 0 && block != nullptr;
}

}  // namespace

std::size_t failure_state_bytes() noexcept { return find_runtime().bytes; }

bool prepare_thread_for_failures() noexcept {
    const runtime_object runtime = find_runtime();
    if (!made_here(runtime)) {
        // One thread at a time, so that no other of them takes the memory in between. Both blocks
        // are had at once, as the C library will want them: a thread that can get no arena of its
        // own maps a page for each of its allocations.
        const process_lock_hold hold(process_lock::failure_state);
        void* room = std::malloc(allocator_room);
        void* block = room == nullptr ? nullptr : std::malloc(runtime.bytes);
        const bool had = block != nullptr;
        std::free(block);
        std::free(room);
        return had && abi::__cxa_get_globals() != nullptr;
    }
    return abi::__cxa_get_globals() != nullptr;
}

}  // namespace kernel
