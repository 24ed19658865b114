// without-keyring PROGRAM [ARG...]: runs PROGRAM where the kernel keyring
// cannot be used, as in a container whose seccomp profile refuses the key
// calls: add_key, keyctl and request_key fail with EPERM for PROGRAM and all
// it starts. Everything else is allowed.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#define KELTO_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define KELTO_AUDIT_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__)
#define KELTO_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: without-keyring PROGRAM [ARG...]\n");
    return 2;
  }
#ifdef KELTO_AUDIT_ARCH
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, KELTO_AUDIT_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_add_key, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_keyctl, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_request_key, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::fprintf(stderr, "without-keyring: cannot install the filter: %s\n", std::strerror(errno));
    return 125;
  }
#else
  std::fprintf(stderr, "without-keyring: no filter for this architecture\n");
  return 125;
#endif
  execv(argv[1], argv + 1);
  std::fprintf(stderr, "without-keyring: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
