// A temporary folder for one test, removed with everything in it at the end.
// Only the process that made it removes it: a forked child that ends through
// exit() (running destructors of its copy) leaves the parent's folder alone.
#pragma once

#include <string>

#include <sys/types.h>

namespace kelto::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  pid_t owner_;
};

}  // namespace kelto::testing
