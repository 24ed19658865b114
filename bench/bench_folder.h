// The scratch folder of a benchmark program: made on first use under TMPDIR
// (else /tmp) as kelto-bench-XXXXXX, and removed with everything in it when
// the program ends normally.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace kelto::bench {

inline const std::string& scratchFolder() {
  // The path and its removal are one object, destroyed at exit after its
  // last use: a removal registered with atexit() while the path was still
  // being made ran after the path was destroyed, read freed memory and
  // left the folder behind.
  struct Folder {
    std::string path;
    Folder() {
      const char* base = std::getenv("TMPDIR");
      path = std::string(base != nullptr && *base ? base : "/tmp") + "/kelto-bench-XXXXXX";
      if (mkdtemp(path.data()) == nullptr) std::abort();
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  return folder.path;
}

}  // namespace kelto::bench
