// Small-block pool: power-of-two classes carved from one fixed area, with
// free lists; larger blocks, and all blocks once the area is used up (when
// allowed), come from the heap. Each block carries a header naming its origin
// so kit_free needs no lookup.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/thread_annotations.h"
#include "web/kit/kit.h"

namespace norrel {
namespace {

constexpr int kClasses = 8;  // 16 .. 2048 bytes of payload
constexpr size_t kMinBlock = 16;
constexpr uint32_t kFromHeap = 0xFFu;
constexpr uint32_t kMagic = 0x6b697400u;  // "kit\0", low byte is the class

struct alignas(16) BlockHeader {
  uint32_t tag;         // kMagic | class, or kMagic | kFromHeap
  uint32_t generation;  // pool generation the block came from
  uint64_t size;
};

struct FreeBlock {
  FreeBlock* next;
};

struct Pool {
  Mutex mu;  // the kit is single-threaded; this only keeps misuse safe
  unsigned char* base GUARDED_BY(mu) = nullptr;
  size_t size GUARDED_BY(mu) = 0;       // usable bytes
  size_t area_size GUARDED_BY(mu) = 0;  // bytes of the area (a reused area may be larger)
  size_t used GUARDED_BY(mu) = 0;
  bool own GUARDED_BY(mu) = false;
  bool open GUARDED_BY(mu) = false;
  bool heap_fallback GUARDED_BY(mu) = true;
  uint32_t generation GUARDED_BY(mu) = 0;
  // Areas of closed pools stay mapped, so a block freed after the close can
  // still be recognised by its header; a later open reuses them.
  std::vector<std::pair<unsigned char*, size_t>> retired GUARDED_BY(mu);
  FreeBlock* free_list[kClasses] GUARDED_BY(mu) = {};
  size_t pool_blocks GUARDED_BY(mu) = 0;
  size_t heap_blocks GUARDED_BY(mu) = 0;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: blocks may be freed at exit
  return *p;
}

int class_of(size_t size) {
  size_t block = kMinBlock;
  for (int c = 0; c < kClasses; ++c, block <<= 1)
    if (size <= block) return c;
  return -1;
}

void* from_heap(Pool& p, size_t size) REQUIRES(p.mu) {
  auto* h = static_cast<BlockHeader*>(malloc(sizeof(BlockHeader) + size));
  if (!h) return nullptr;
  h->tag = kMagic | kFromHeap;
  h->generation = 0;
  h->size = size;
  ++p.heap_blocks;
  return h + 1;
}

}  // namespace

int kit_pool_open(void* buffer, int size, int flags) {
  Pool& p = pool();
  MutexLock lock(p.mu);
  if (p.open || size < 0) return -1;
  p.size = static_cast<size_t>(size) & ~size_t{15};
  p.own = buffer == nullptr;
  p.base = nullptr;
  if (p.own) {
    for (auto it = p.retired.begin(); it != p.retired.end(); ++it)
      if (it->second >= p.size) {
        p.base = it->first;
        p.area_size = it->second;
        p.retired.erase(it);
        break;
      }
    if (!p.base) {
      p.area_size = p.size ? p.size : 16;
      p.base = static_cast<unsigned char*>(aligned_alloc(16, p.area_size));
    }
  } else {
    p.base = static_cast<unsigned char*>(buffer);
  }
  if (!p.base) return -1;
  if (!p.own && reinterpret_cast<uintptr_t>(p.base) % 16 != 0) {
    // Align a caller's buffer ourselves; lose the head.
    size_t skip = 16 - reinterpret_cast<uintptr_t>(p.base) % 16;
    p.base += skip;
    p.size = p.size > skip ? (p.size - skip) & ~size_t{15} : 0;
  }
  p.used = 0;
  p.heap_fallback = (flags & kKitPoolHeapFallback) != 0;
  memset(p.free_list, 0, sizeof p.free_list);
  p.pool_blocks = 0;
  ++p.generation;
  p.open = true;
  return 0;
}

void kit_pool_close() {
  Pool& p = pool();
  MutexLock lock(p.mu);
  if (!p.open) return;
  if (p.own) p.retired.emplace_back(p.base, p.area_size);
  p.base = nullptr;
  p.size = p.used = 0;
  memset(p.free_list, 0, sizeof p.free_list);
  p.pool_blocks = 0;
  ++p.generation;  // blocks of the old pool are now ignored by kit_free
  p.open = false;
}

void* kit_alloc(size_t size) {
  Pool& p = pool();
  MutexLock lock(p.mu);
  if (size == 0) size = 1;
  int c = class_of(size);
  if (!p.open || c < 0) return p.open && !p.heap_fallback ? nullptr : from_heap(p, size);
  if (FreeBlock* f = p.free_list[c]) {
    p.free_list[c] = f->next;
    auto* h = reinterpret_cast<BlockHeader*>(f) - 1;
    h->size = size;
    ++p.pool_blocks;
    return h + 1;
  }
  size_t need = sizeof(BlockHeader) + (kMinBlock << c);
  if (p.size - p.used < need) return p.heap_fallback ? from_heap(p, size) : nullptr;
  auto* h = reinterpret_cast<BlockHeader*>(p.base + p.used);
  p.used += need;
  h->tag = kMagic | static_cast<uint32_t>(c);
  h->generation = p.generation;
  h->size = size;
  ++p.pool_blocks;
  return h + 1;
}

void kit_free(void* ptr) {
  if (!ptr) return;
  Pool& p = pool();
  MutexLock lock(p.mu);
  auto* h = static_cast<BlockHeader*>(ptr) - 1;
  uint32_t c = h->tag & 0xFFu;
  if (c == kFromHeap) {
    if (p.heap_blocks) --p.heap_blocks;
    free(h);
    return;
  }
  // A pool block: its memory is gone (or reused) once the pool was closed.
  if (!p.open || h->generation != p.generation || c >= kClasses) return;
  auto* f = reinterpret_cast<FreeBlock*>(ptr);
  f->next = p.free_list[c];
  p.free_list[c] = f;
  if (p.pool_blocks) --p.pool_blocks;
}

char* kit_strdup(const char* s) {
  if (!s) s = "";
  size_t n = strlen(s) + 1;
  auto* d = static_cast<char*>(kit_alloc(n));
  if (d) memcpy(d, s, n);
  return d;
}

KitPoolStats kit_pool_stats() {
  Pool& p = pool();
  MutexLock lock(p.mu);
  return KitPoolStats{p.size, p.pool_blocks, p.heap_blocks};
}

}  // namespace norrel
