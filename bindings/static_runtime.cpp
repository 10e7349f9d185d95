// Compiled only into a module linked with the static C++ runtime
// (TABLOMIR_STATIC_CXX_RUNTIME).
//
// The runtime's random device code comes in with its string and exception
// code, used or not, and calls arc4random where the C library it was built
// against has it (glibc 2.36 and later). Bound to the C library, that one
// call would keep the module off every system with an older one. Defined
// here it is bound inside the module instead: hidden, like every symbol of
// the module but its entry point, so nothing else in the process sees it.
// The device reaches it only on a processor without RDSEED and RDRAND.

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

extern "C" uint32_t arc4random() noexcept {
    uint32_t value = 0;
    for (;;) {
        ssize_t got = getrandom(&value, sizeof value, 0);
        if (got == ssize_t(sizeof value)) return value;
        if (got < 0 && errno != EINTR) break;
    }
    // A kernel without getrandom: the clock, mixed by a full-avalanche
    // finalizer, still differs from call to call.
    static std::atomic<uint64_t> calls{0};
    uint64_t z = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) +
                 calls.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return uint32_t(z ^ (z >> 31));
}
