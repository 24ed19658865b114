/*
 * Runs SQL through the sqlite3 command-line tool and reads, writes and inspects whole files,
 * reporting tool failures as test failures while the file helpers return or ignore errors
 * silently.
 */
#include "tests/file_store/file_store_test_support.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace kelto::testing {

std::string runSqlite(const std::string& database, const std::string& sql) {
  TempDir scratch;
  const std::string script = scratch.file("script.sql");
  {
    // The inner scope closes the stream, so the whole script is on disk before the shell opens it.
    std::ofstream out(script);
    out << sql << "\n";
  }
  // Merging stderr into the pipe puts sqlite3's own messages in the failure text below.
  const std::string command = "sqlite3 -batch '" + database + "' < '" + script + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run sqlite3";
    return {};
  }
  std::string output;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  int status = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sqlite3 failed on:\n" << sql << "\n" << output;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

std::vector<std::uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Set after writing, so the umask does not alter the mode and a read-only one such as 0400
  // cannot block creating the file.
  chmod(path.c_str(), mode);
}

int modeOf(const std::string& path) {
  struct stat st {};
  // lstat reports a symbolic link itself, not its target.
  if (lstat(path.c_str(), &st) != 0) return -1;
  // The mask drops the file type: 0100600 becomes 0600.
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace kelto::testing
