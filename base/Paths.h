// Paths: the folder of a path, and the two questions every program asks
// of one (does something exist there; make this folder). The text helpers
// work on the text alone: nothing is standardised or resolved, links are
// not followed, and "\\" is an ordinary character. (resbundle's KXUtility
// keeps its own splitting, which also treats "\\" as a separator.)
//
// By example:
//   path      folderPartOf   folderOf
//   ""        ""             "."
//   "/"       "/"            "/"
//   "name"    ""             "."
//   "dir/"    ""             "."      (trailing slashes are ignored)
//   "a//b"    "a"            "a"      (repeated slashes count as one)
//   "a/b/"    "a"            "a"
//   "/a"      "/"            "/"
//   "./x"     "."            "."
#pragma once

#include <string>
#include <string_view>

namespace base {

// The folder part of path as written: the text before its last component,
// without the slashes that separate them; "/" for a component right under
// the root. "" when path has no folder part (a bare name).
std::string folderPartOf(std::string_view path);

// The folder that holds the entry named by path: its folder part, or "."
// (the current folder) for a bare name. Always a path that can be opened.
std::string folderOf(std::string_view path);

// True when something (file, folder, or the target of a symbolic link)
// exists at path.
bool pathExists(const std::string& path);

// Creates folder with all its missing parents, with default permissions
// (0777 less the umask). True when a folder (or a link to one) exists at
// folder afterwards, whoever made it.
bool createFolders(const std::string& folder);

}  // namespace base
