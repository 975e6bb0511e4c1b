#include "recording/block_pool.h"

#include <mutex>

namespace vexang {

namespace {

constexpr int kPoolBlocks = 32;
constexpr u64 kPoolMinBytes = kBlockPoolMinBytes;
constexpr u64 kPoolMaxTotal = u64{256} << 20;

struct PooledBlock {
    void* data;
    u64 bytes;
};

std::mutex g_lock;
PooledBlock g_blocks[kPoolBlocks];
int g_count = 0;
u64 g_total = 0;

}  // namespace

void* block_pool_take(u64 min_bytes, u64 max_bytes, u64* bytes, bool largest) {
    std::lock_guard<std::mutex> lock(g_lock);
    // Among blocks of one size the one given back last: its pages are the most likely to be
    // resident still (a chunk cut at stop gives back a block barely written).
    int best = -1;
    for (int i = g_count - 1; i >= 0; --i) {
        const u64 b = g_blocks[i].bytes;
        if (b < min_bytes || b > max_bytes) continue;
        if (best < 0 || (largest ? b > g_blocks[best].bytes : b < g_blocks[best].bytes)) best = i;
    }
    if (best < 0) return nullptr;
    void* data = g_blocks[best].data;
    *bytes = g_blocks[best].bytes;
    g_total -= *bytes;
    for (int i = best; i + 1 < g_count; ++i) g_blocks[i] = g_blocks[i + 1];  // keep the order
    g_count -= 1;
    return data;
}

void block_release(void* block, u64 bytes) {
    if (!block) return;
    if (bytes >= kPoolMinBytes && bytes <= kPoolMaxTotal) {
        // A full pool gives up its oldest blocks for the one given back now: blocks of a size
        // that recordings no longer ask for (a shrunk last chunk, a table of an earlier model)
        // would otherwise fill it for good and leave every later chunk to fresh pages.
        PooledBlock evicted[kPoolBlocks];
        int n_evicted = 0;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            int drop = 0;
            u64 dropped = 0;
            while (g_count - drop >= kPoolBlocks || g_total - dropped + bytes > kPoolMaxTotal) {
                dropped += g_blocks[drop].bytes;
                evicted[drop] = g_blocks[drop];
                ++drop;
            }
            for (int i = drop; i < g_count; ++i) g_blocks[i - drop] = g_blocks[i];
            g_count -= drop;
            g_total -= dropped;
            g_blocks[g_count++] = PooledBlock{block, bytes};
            g_total += bytes;
            n_evicted = drop;
        }
        for (int i = 0; i < n_evicted; ++i) engine_free(evicted[i].data);
        return;
    }
    engine_free(block);
}

}  // namespace vexang
