// Large working buffers (decoded folders, dictionaries, model pools) are
// filled page by page while a decoder runs. Where a page fault is dear (a
// virtual machine traps each one), a 2 MiB page stands in for 512 faults,
// and a model that is read all over keeps its translations cached.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace decomposer {

// Buffers from this size on are worth the advice.
constexpr size_t kDecHugeAdviceFrom = size_t(4) << 20;

// Asks for transparent huge pages over the pages that hold [p, p + n).
// Advice only: a kernel without them, or one that refuses, changes nothing,
// and nothing is touched here.
inline void DecAdviseHugePages(void* p, size_t n) {
  if (!p || n < kDecHugeAdviceFrom) return;
  const uintptr_t page = 4096;
  const uintptr_t begin = uintptr_t(p) & ~(page - 1);
  const uintptr_t end = (uintptr_t(p) + n + page - 1) & ~(page - 1);
  madvise(reinterpret_cast<void*>(begin), size_t(end - begin), MADV_HUGEPAGE);
}

// calloc with the advice for large blocks (zeroed, released with free()).
inline void* DecCallocLarge(size_t n) {
  void* p = calloc(1, n ? n : 1);
  DecAdviseHugePages(p, n);
  return p;
}

// malloc with the advice for large blocks (released with free()).
inline void* DecMallocLarge(size_t n) {
  void* p = malloc(n ? n : 1);
  DecAdviseHugePages(p, n);
  return p;
}

constexpr size_t kDecHugePage = size_t(2) << 20;

// A decoder's working block (a dictionary, a block-sorting table) that is
// read all over while it decodes: from `from` bytes on it starts on a huge
// page boundary and is rounded up to whole huge pages, so that every part
// of it can sit on a 2 MiB page and no part is faulted in, or looked up,
// page by page. Smaller ones are plain malloc. Released with free().
inline void* DecMallocWorkBlock(size_t n, size_t from) {
  if (n < from) return malloc(n ? n : 1);
  if (n > SIZE_MAX - kDecHugePage) return nullptr;
  const size_t rounded = (n + kDecHugePage - 1) & ~(kDecHugePage - 1);
  void* p = nullptr;
  if (posix_memalign(&p, kDecHugePage, rounded) != 0) return nullptr;
  madvise(p, rounded, MADV_HUGEPAGE);
  return p;
}

}  // namespace decomposer
