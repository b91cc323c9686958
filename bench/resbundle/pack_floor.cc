// pack_floor: the least work any packer or unpacker must do, as a yardstick
// for the pack core's timings.
//   pack_floor pack FOLDER [STREAMS]  read every regular file, checksum it
//       and deflate it (level 9, memory level 9, raw, 64 KiB pieces); with
//       STREAMS, also save the streams for the unpack floor (not timed in
//       the comparison).
//   pack_floor pack-index FOLDER  the same, and then deflate an index of
//       the files at level 9: one line of text per file as long as the
//       pack's XML entry (path, lengths, offset, checksums), printed with
//       snprintf as the files are read. It prints the index's length.
//   pack_floor unpack STREAMS FOLDER  inflate every saved stream and write
//       the file back below FOLDER.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "resbundle/KXPack/store/mycrc32.h"

namespace {

constexpr size_t kPiece = 65536;

struct Saved {
  std::FILE* out = nullptr;
};

// The index text, when one is made.
struct Index {
  bool wanted = false;
  std::string text;
  uint64_t offset = 460;  // Where the next file's stream would start.
};

// What one file gave.
struct Packed {
  uint64_t length = 0;
  uint64_t stored = 0;
  uint32_t crc = 0;
};

// The entry of one file, as long as the pack's XML index entry.
void addEntry(Index* index, const std::string& sub, const Packed& packed) {
  char line[768];
  const bool empty = packed.length == 0;
  const int n = std::snprintf(
      line, sizeof line,
      "        <singleFile majorVer=\"1\" minorVer=\"1\" isCompressed=\"%s\" "
      "fileLength=\"%llu\" compressLength=\"%llu\" fileOffset=\"%llu\" "
      "fileConctextCrc32=\"%u\" fileContextCompressCrc32=\"%u\">\n"
      "            <subFilePath><![CDATA[%s]]></subFilePath>\n"
      "        </singleFile>\n",
      empty ? "false" : "true", static_cast<unsigned long long>(packed.length),
      static_cast<unsigned long long>(packed.stored),
      static_cast<unsigned long long>(empty ? 0 : index->offset), packed.crc,
      packed.crc, sub.c_str());
  if (n > 0) index->text.append(line, std::min<size_t>(n, sizeof line - 1));
  index->offset += packed.stored;
}

// Deflates the index text at level 9 in 64 KiB pieces, as the files.
void deflateIndex(const Index& index, z_stream* z,
                  std::vector<unsigned char>& out) {
  deflateReset(z);
  const auto* text = reinterpret_cast<const unsigned char*>(index.text.data());
  size_t left = index.text.size();
  for (;;) {
    const size_t take = std::min(left, kPiece);
    const bool finish = take == left;
    z->next_in = const_cast<unsigned char*>(text);
    z->avail_in = static_cast<uInt>(take);
    do {
      z->next_out = out.data();
      z->avail_out = kPiece;
      deflate(z, finish ? Z_FINISH : Z_NO_FLUSH);
    } while (z->avail_out == 0);
    text += take;
    left -= take;
    if (finish) break;
  }
}

void writeAll(std::FILE* f, const void* p, size_t n) {
  if (n && std::fwrite(p, 1, n, f) != n) std::perror("write");
}

Packed packFile(const std::string& full, const std::string& sub, z_stream* z,
                std::vector<unsigned char>& in, std::vector<unsigned char>& out,
                Saved* saved) {
  const int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  deflateReset(z);
  uint32_t crc = 0;
  std::string stream;
  uint64_t length = 0;
  uint64_t stored = 0;
  for (;;) {
    const ssize_t got = read(fd, in.data(), kPiece);
    if (got < 0) break;
    length += got;
    crc = myCRC32(crc, in.data(), got);
    const bool finish = got == 0 || static_cast<size_t>(got) < kPiece;
    z->next_in = in.data();
    z->avail_in = static_cast<uInt>(got);
    do {
      z->next_out = out.data();
      z->avail_out = kPiece;
      deflate(z, finish ? Z_FINISH : Z_NO_FLUSH);
      stored += kPiece - z->avail_out;
      if (saved->out)
        stream.append(reinterpret_cast<char*>(out.data()),
                      kPiece - z->avail_out);
    } while (z->avail_out == 0);
    if (finish) break;
  }
  close(fd);
  if (saved->out) {
    const uint32_t n = static_cast<uint32_t>(sub.size());
    writeAll(saved->out, &n, 4);
    writeAll(saved->out, sub.data(), n);
    writeAll(saved->out, &length, 8);
    writeAll(saved->out, &stored, 8);
    writeAll(saved->out, stream.data(), stream.size());
  }
  return {length, length == 0 ? 0 : stored, crc};
}

void walk(const std::string& dir, const std::string& sub, z_stream* z,
          std::vector<unsigned char>& in, std::vector<unsigned char>& out,
          Saved* saved, Index* index) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = dir + "/" + name;
    const std::string child = sub.empty() ? name : sub + "/" + name;
    if (e->d_type == DT_DIR) walk(full, child, z, in, out, saved, index);
    if (e->d_type == DT_REG) {
      const Packed packed = packFile(full, child, z, in, out, saved);
      if (index->wanted) addEntry(index, child, packed);
    }
  }
  closedir(d);
}

int pack(const char* folder, const char* streams, bool withIndex) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> in(kPiece), out(kPiece);
  Saved saved;
  if (streams) saved.out = std::fopen(streams, "wb");
  Index index;
  index.wanted = withIndex;
  walk(folder, "", &z, in, out, &saved, &index);
  if (withIndex) {
    deflateIndex(index, &z, out);
    std::printf("index %zu bytes\n", index.text.size());
  }
  deflateEnd(&z);
  if (saved.out) std::fclose(saved.out);
  return 0;
}

bool readExact(std::FILE* f, void* p, size_t n) {
  return std::fread(p, 1, n, f) == n;
}

void makeParents(const std::string& path, std::set<std::string>* made) {
  for (size_t at = path.find('/', 1); at != std::string::npos;
       at = path.find('/', at + 1)) {
    const std::string dir = path.substr(0, at);
    if (made->insert(dir).second) mkdir(dir.c_str(), 0777);
  }
}

int unpack(const char* streams, const char* folder) {
  std::FILE* f = std::fopen(streams, "rb");
  if (!f) return 1;
  mkdir(folder, 0777);
  z_stream z{};
  inflateInit2(&z, -15);
  std::vector<unsigned char> in(kPiece), out(kPiece);
  std::set<std::string> made;
  uint32_t n = 0;
  while (readExact(f, &n, 4)) {
    std::string sub(n, '\0');
    uint64_t length = 0, stored = 0;
    readExact(f, sub.data(), n);
    readExact(f, &length, 8);
    readExact(f, &stored, 8);
    const std::string path = std::string(folder) + "/" + sub;
    makeParents(path, &made);
    const int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    inflateReset(&z);
    while (stored > 0) {
      const size_t take = stored < kPiece ? stored : kPiece;
      readExact(f, in.data(), take);
      stored -= take;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(take);
      do {
        z.next_out = out.data();
        z.avail_out = kPiece;
        inflate(&z, Z_NO_FLUSH);
        if (write(fd, out.data(), kPiece - z.avail_out) < 0) std::perror("w");
      } while (z.avail_out == 0);
    }
    close(fd);
  }
  inflateEnd(&z);
  std::fclose(f);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "pack") == 0) {
    return pack(argv[2], argc > 3 ? argv[3] : nullptr, false);
  }
  if (argc == 3 && std::strcmp(argv[1], "pack-index") == 0) {
    return pack(argv[2], nullptr, true);
  }
  if (argc == 4 && std::strcmp(argv[1], "unpack") == 0) {
    return unpack(argv[2], argv[3]);
  }
  std::fprintf(stderr,
               "usage: pack_floor pack FOLDER [STREAMS] | pack-index FOLDER | "
               "unpack STREAMS FOLDER\n");
  return 2;
}
