// Path text helpers: standardising a path, joining a component, taking the
// extension. They work on the text alone: nothing here looks at the file
// system, so links are neither followed nor checked.
// Used by pagehost's HTTP server (the document root and the mapping of
// request paths to files).
//
// standardizedPath, by example:
//   ""            -> ""
//   "/"           -> "/"
//   "name"        -> "name"
//   "dir/"        -> "dir"
//   "a//b"        -> "a/b"
//   "~"           -> the home folder, itself standardised ("/home/ann")
//   "~/x/"        -> "/home/ann/x"
//   "/a/./b/../c" -> "/a/c"
//   "/.."         -> "/"
//   "../a"        -> "../a"   (a relative path keeps the ".." it cannot undo)
//   "~ann/x"      -> "~ann/x" (only "~" alone or followed by "/" expands)
#pragma once

#include <string>
#include <string_view>

namespace base {

// Returns path with a leading "~" expanded to the home folder, empty and "."
// components removed, each ".." removing the component before it (staying at
// "/" at the top of an absolute path), and no trailing "/" unless the result
// is "/" itself. The home folder is $HOME, or the user database's entry when
// $HOME is unset or empty; without either, "~" stays as it is.
std::string standardizedPath(std::string_view path);

// Returns base and component joined by exactly one "/" (no "/" is added
// when either side is empty).
std::string appendingPathComponent(std::string_view base,
                                   std::string_view component);

// Returns the text after the last "." of the last component of path, a
// trailing "/" ignored; "" when that component has no ".".
std::string pathExtension(std::string_view path);

}  // namespace base
