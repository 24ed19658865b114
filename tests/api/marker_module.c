/* A stand-in store module that only proves it ran: when loaded, its
 * constructor creates the file KELTO_TEST_MARKER names. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void leaveMarker(void) {
  const char* path = getenv("KELTO_TEST_MARKER");
  if (path == NULL) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}
