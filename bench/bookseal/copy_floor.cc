// The floor for the sealing tool's speed: the same file work without any
// cipher. Reads the whole file into one buffer and replaces the
// destination with it atomically (temporary file beside it, flushed to
// disk, renamed into place), through the same file layer as bookseal.
//
//   bookseal_copy_floor [--huge] SOURCE DESTINATION
//
// The buffer comes from new[] (4 KiB pages), or with --huge from a mapping
// aligned to 2 MiB that asks for transparent huge pages (MADV_HUGEPAGE),
// so the cost of the cipher can be told apart from the cost of the memory,
// and the cost of huge pages from that of ordinary ones. Exits 0 on
// success, 1 if not.
#include <sys/mman.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/AtomicWrite.h"
#include "base/FileIO.h"

namespace {

constexpr size_t kHugePageSize = size_t{2} << 20;

// A mapping of size bytes (rounded up to whole huge pages) at a 2 MiB
// boundary, marked for huge pages; never freed (the process ends soon).
uint8_t* mapHuge(size_t size) {
  const size_t length =
      (size + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
  const size_t reserved = length + kHugePageSize;
  void* start = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<uintptr_t>(start);
  const uintptr_t aligned =
      (base + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
  ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<uint8_t*>(aligned);
}

}  // namespace

int main(int argc, char** argv) {
  const bool huge = argc == 4 && std::string_view(argv[1]) == "--huge";
  if (argc != 3 && !huge) return 1;
  const std::string source = argv[argc - 2];
  const std::string target = argv[argc - 1];
  std::optional<base::OpenedFile> in = base::openForReading(source);
  if (!in || !in->isRegular) return 1;
  const auto size = static_cast<size_t>(in->size);
  std::unique_ptr<uint8_t[]> plain;
  uint8_t* bytes;
  if (huge) {
    bytes = mapHuge(size);
    if (bytes == nullptr) return 1;
  } else {
    plain.reset(new uint8_t[size]);
    bytes = plain.get();
  }
  const std::span<uint8_t> content(bytes, size);
  if (base::readFull(in->fd.get(), content, 0) != size) return 1;
  in->fd.reset();
  const std::span<const uint8_t> pieces[] = {content};
  return base::writeFileAtomically(target, pieces, {}, nullptr) ? 0 : 1;
}
