// The shortest host: packs a resource folder into a host file, seals a book
// file, previews the book folder with pagehost and prints its URL, then
// stops the preview when standard input ends (Enter, or Ctrl-D).
//
//   c++ -std=c++20 host.cc $(pkg-config --cflags --libs pagebook-host) -o host
//   dbus-run-session -- ./host BOOK_FOLDER HOST_FILE BOOK_FILE SEALED_FILE
//
// bookseal, resbundle and pagehost are taken from beside ./host, else from
// PATH. pagehost talks to its host over the session bus; dbus-run-session
// gives the example one of its own.
#include <pagebook/Host.h>

#include <cstdio>
#include <string>

namespace {

// Prints what went wrong with a program; true when it did its job.
bool succeeded(const char* step, const pagebook::Ending& ending, int done) {
  if (ending.status == done) return true;
  std::fprintf(stderr, "host: %s: %s\n", step, ending.describe().c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: host BOOK_FOLDER HOST_FILE BOOK_FILE SEALED_FILE\n");
    return 2;
  }
  const std::string bookFolder = argv[1], hostFile = argv[2],
                    bookFile = argv[3], sealedFile = argv[4];
  namespace protocol = pagebook::protocol;

  // Packing may take long: the job is a handle the host could cancel from
  // another thread (job.cancel()); here it only waits.
  pagebook::ResourceJob job = pagebook::pack(hostFile, bookFolder);
  if (!succeeded("pack", job.wait(), protocol::kPackDone)) return 1;
  std::printf("packed %s into %s\n", bookFolder.c_str(), hostFile.c_str());

  if (!succeeded("seal", pagebook::seal(bookFile, sealedFile),
                 protocol::kSealDone)) {
    return 1;
  }
  std::printf("sealed %s into %s\n", bookFile.c_str(), sealedFile.c_str());

  pagebook::Preview preview;
  std::string why;
  if (!preview.start(bookFolder, &why)) {
    std::fprintf(stderr, "host: preview: %s\n", why.c_str());
    return 1;
  }
  std::printf("previewing %s at %s\n", preview.folder().c_str(),
              preview.url().c_str());
  std::fflush(stdout);

  // A real host shows the URL in its browser view until the user is done.
  for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
  }
  const pagebook::Ending stopped = preview.stop();
  std::printf("preview stopped: %s\n", stopped.describe().c_str());
  return stopped.status == protocol::kPagehostDone ? 0 : 1;
}
