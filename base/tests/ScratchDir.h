// ScratchDir: a fresh folder for one test (or one fuzz input), made below
// $TMPDIR (or /tmp) and removed with everything in it when the object goes
// away, even folders a test made unreadable. Part of the test-support
// library that every test and fuzz target links; it does not use
// GoogleTest, so fuzz targets can use it too.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace base::test {

class ScratchDir {
 public:
  // The folder's name starts with prefix. ok() tells whether it was made.
  explicit ScratchDir(std::string_view prefix = "test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // The path of name inside the folder.
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

  // Every file and folder below the folder, as relative paths.
  std::set<std::string> listing() const;

 private:
  std::string path_;
};

// Removes path with everything below it, making unreadable folders
// readable first. Nothing happens for "".
void removeTree(const std::string& path);

}  // namespace base::test
