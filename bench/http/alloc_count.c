/* Counts the heap allocations of a process, for bench/http/run.
 *
 * Preloaded (LD_PRELOAD) into the server under test, it wraps malloc,
 * calloc, realloc and the aligned forms (C++'s operator new goes through
 * malloc) and counts each call in a small file named by ALLOC_COUNT_FILE,
 * which the benchmark reads before and after a fixed amount of traffic.
 * The counters are shared memory mapped from that file, so reading them
 * needs nothing of the process: no signal, no stop.
 *
 * glibc's own entry points (__libc_malloc and friends) do the work, so the
 * wrappers need no symbol lookup that could itself allocate. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* pointer);

/* [0] allocations (malloc, calloc, realloc of null, aligned forms),
 * [1] reallocations of a block, [2] frees of a block. */
static volatile uint64_t* counters;

__attribute__((constructor)) static void mapCounters(void) {
  const char* path = getenv("ALLOC_COUNT_FILE");
  if (path == NULL) return;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (ftruncate(fd, 4096) == 0) {
    void* at = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at != MAP_FAILED) counters = at;
  }
  close(fd);
}

static void count(int which) {
  if (counters != NULL)
    __atomic_add_fetch(&counters[which], 1, __ATOMIC_RELAXED);
}

void* malloc(size_t size) {
  count(0);
  return __libc_malloc(size);
}

void* calloc(size_t count_, size_t size) {
  count(0);
  return __libc_calloc(count_, size);
}

void* realloc(void* pointer, size_t size) {
  count(pointer == NULL ? 0 : 1);
  return __libc_realloc(pointer, size);
}

void free(void* pointer) {
  if (pointer != NULL) count(2);
  __libc_free(pointer);
}

void* memalign(size_t alignment, size_t size) {
  count(0);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  count(0);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  count(0);
  void* at = __libc_memalign(alignment, size);
  if (at == NULL) return 12; /* ENOMEM */
  *out = at;
  return 0;
}
