#include "multicast/XorBlock.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velmora {

namespace {

// Native SSE2 width on baseline x86-64 (and NEON on ARM); wider vectors would be split by the
// compiler through memory.
using Lane = std::uint64_t __attribute__((vector_size(16)));

inline Lane load(const std::uint8_t* p) {
    Lane v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(std::uint8_t* p, Lane v) {
    std::memcpy(p, &v, sizeof v);
}

constexpr std::size_t batch = 8;  // the widest unrolled gather

// dst[0, n) = (Accumulate ? dst : 0) ^ src[0] ^ ... ^ src[Count - 1], every source at least n
// long. The source count is a template argument so the column loop keeps every pointer in a
// register and is fully unrolled.
template <bool Accumulate, std::size_t... S>
void gatherFixed(std::uint8_t* dst, const std::uint8_t* const* table, std::size_t n,
                 std::index_sequence<S...>) {
    const std::uint8_t* const src[] = {table[S]...};
    std::size_t i = 0;
    for (; i + sizeof(Lane) <= n; i += sizeof(Lane)) {
        Lane acc = (load(src[S] + i) ^ ...);
        if constexpr (Accumulate) acc ^= load(dst + i);
        store(dst + i, acc);
    }
    for (; i < n; ++i) {
        std::uint8_t acc = static_cast<std::uint8_t>((src[S][i] ^ ...));
        if constexpr (Accumulate) acc ^= dst[i];
        dst[i] = acc;
    }
}

// dst[0, n) = (Accumulate ? dst : 0) ^ src[0] ^ ... ^ src[Count - 1], every source at least n
// long. The source count is a template argument so the column loop is fully unrolled with
// every pointer in a register.
template <std::size_t Count, bool Accumulate>
void gatherFixed(std::uint8_t* dst, const std::uint8_t* const* table, std::size_t n) {
    gatherFixed<Accumulate>(dst, table, n, std::make_index_sequence<Count>{});
}

#if defined(__x86_64__)
// The same gather on 32-byte AVX2 lanes, for processors that have them (chosen at run time, so
// the build still targets baseline x86-64). The last few bytes go through the 16-byte path.
using WideLane = std::uint64_t __attribute__((vector_size(32)));

__attribute__((target("avx2"))) inline WideLane loadWide(const std::uint8_t* p) {
    WideLane v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <bool Accumulate, std::size_t... S>
__attribute__((target("avx2"))) void gatherWide(std::uint8_t* dst, const std::uint8_t* const* table,
                                                std::size_t n, std::index_sequence<S...> sources) {
    const std::uint8_t* const src[] = {table[S]...};
    std::size_t i = 0;
    for (; i + sizeof(WideLane) <= n; i += sizeof(WideLane)) {
        WideLane acc = (loadWide(src[S] + i) ^ ...);
        if constexpr (Accumulate) acc ^= loadWide(dst + i);
        std::memcpy(dst + i, &acc, sizeof acc);
    }
    const std::uint8_t* const rest[] = {(src[S] + i)...};
    gatherFixed<Accumulate>(dst + i, rest, n - i, sources);
}

const bool haveAVX2 = [] {
    __builtin_cpu_init();  // this runs as a static initializer, possibly before the runtime's
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

template <std::size_t Count, bool Accumulate>
void gatherCount(std::uint8_t* dst, const std::uint8_t* const* table, std::size_t n) {
#if defined(__x86_64__)
    if (haveAVX2) return gatherWide<Accumulate>(dst, table, n, std::make_index_sequence<Count>{});
#endif
    gatherFixed<Count, Accumulate>(dst, table, n);
}

template <bool Accumulate>
void gather(std::uint8_t* dst, const std::uint8_t* const* table, std::size_t count, std::size_t n) {
    switch (count) {
        case 1:
            return gatherCount<1, Accumulate>(dst, table, n);
        case 2:
            return gatherCount<2, Accumulate>(dst, table, n);
        case 3:
            return gatherCount<3, Accumulate>(dst, table, n);
        case 4:
            return gatherCount<4, Accumulate>(dst, table, n);
        case 5:
            return gatherCount<5, Accumulate>(dst, table, n);
        case 6:
            return gatherCount<6, Accumulate>(dst, table, n);
        case 7:
            return gatherCount<7, Accumulate>(dst, table, n);
        default:
            return gatherCount<8, Accumulate>(dst, table, n);
    }
}

void gather(std::uint8_t* dst, const std::uint8_t* const* table, std::size_t count, std::size_t n,
            bool accumulate) {
    if (accumulate) {
        gather<true>(dst, table, count, n);
    } else {
        gather<false>(dst, table, count, n);
    }
}

}  // namespace

void xorInto(std::uint8_t* dst, const std::uint8_t* src, std::size_t size) {
    std::size_t i = 0;
    for (; i + sizeof(Lane) <= size; i += sizeof(Lane))
        store(dst + i, load(dst + i) ^ load(src + i));
    for (; i < size; ++i) dst[i] ^= src[i];
}

void xorSources(std::uint8_t* dst, std::size_t length, std::span<const XorSource> sources) {
    if (length == 0) return;
    std::size_t common = length;
    for (const XorSource& source : sources) common = std::min(common, source.size);
    if (sources.empty() || common == 0) {
        std::memset(dst, 0, common);
    } else {
        // Batches of eight keep the pointer table on the stack for any number of sources.
        const std::uint8_t* table[batch];
        std::size_t count = 0;
        bool accumulate = false;
        for (const XorSource& source : sources) {
            table[count++] = source.data;
            if (count == batch) {
                gather(dst, table, count, common, accumulate);
                accumulate = true;
                count = 0;
            }
        }
        if (count > 0) gather(dst, table, count, common, accumulate);
    }
    if (common == length) return;
    std::memset(dst + common, 0, length - common);
    for (const XorSource& source : sources) {
        const std::size_t end = std::min(source.size, length);
        if (end > common) xorInto(dst + common, source.data + common, end - common);
    }
}

}  // namespace velmora
