// Runs a program under the system-call filter a systemd unit would give it,
// where systemd itself cannot start the unit: an allow list of system calls
// (the rest fail with EPERM, as SystemCallErrorNumber=EPERM has it), with
// MemoryDenyWriteExecute= and RestrictAddressFamilies= as systemd builds
// them from argument checks, on the native architecture only.
//
// usage: seccomp_run SYSCALL_LIST [--deny-write-execute] [--families F,...] -- PROGRAM ARGS...
// SYSCALL_LIST holds one name a line; names this kernel does not know are
// left out, as systemd leaves them out.
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

constexpr int kUsage = 2;
constexpr int kFailed = 1;

const std::map<std::string, int> kFamilies = {
    {"AF_UNIX", AF_UNIX}, {"AF_INET", AF_INET}, {"AF_INET6", AF_INET6}, {"AF_NETLINK", AF_NETLINK}};

// The calls whose arguments MemoryDenyWriteExecute= or
// RestrictAddressFamilies= look at are allowed only for the argument
// values that those keep.
bool AllowMaskedValues(scmp_filter_ctx ctx, const char* name, unsigned arg, scmp_datum_t mask,
                       std::initializer_list<scmp_datum_t> allowed) {
  int nr = seccomp_syscall_resolve_name(name);
  if (nr == __NR_SCMP_ERROR) return true;
  for (scmp_datum_t value : allowed) {
    scmp_arg_cmp cmp = {arg, SCMP_CMP_MASKED_EQ, mask, value};
    if (seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, nr, 1, &cmp) != 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: seccomp_run SYSCALL_LIST [--deny-write-execute] [--families F,...] -- PROGRAM ARGS...\n");
    return kUsage;
  }
  bool deny_write_execute = false;
  std::set<int> families;
  bool restrict_families = false;
  int i = 2;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--deny-write-execute") == 0) {
      deny_write_execute = true;
    } else if (std::strcmp(argv[i], "--families") == 0 && i + 1 < argc) {
      restrict_families = true;
      std::stringstream list(argv[++i]);
      for (std::string name; std::getline(list, name, ',');) {
        auto it = kFamilies.find(name);
        if (it == kFamilies.end()) {
          std::fprintf(stderr, "seccomp_run: unknown address family %s\n", name.c_str());
          return kUsage;
        }
        families.insert(it->second);
      }
    } else {
      std::fprintf(stderr, "seccomp_run: unknown option %s\n", argv[i]);
      return kUsage;
    }
  }
  if (i + 1 >= argc) {
    std::fprintf(stderr, "seccomp_run: no program after --\n");
    return kUsage;
  }
  char** program = argv + i + 1;

  std::set<std::string> checked;
  if (deny_write_execute) checked.insert({"mmap", "mprotect", "pkey_mprotect", "shmat"});
  if (restrict_families) checked.insert("socket");

  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (ctx == nullptr) {
    std::fprintf(stderr, "seccomp_run: seccomp_init failed\n");
    return kFailed;
  }
  std::ifstream list(argv[1]);
  if (!list) {
    std::fprintf(stderr, "seccomp_run: cannot read %s\n", argv[1]);
    return kFailed;
  }
  std::set<std::string> allowed;
  for (std::string name; std::getline(list, name);)
    if (!name.empty()) allowed.insert(name);
  for (const std::string& name : allowed) {
    if (checked.count(name)) continue;
    int nr = seccomp_syscall_resolve_name(name.c_str());
    if (nr == __NR_SCMP_ERROR) continue;
    if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0) != 0) {
      std::fprintf(stderr, "seccomp_run: cannot allow %s\n", name.c_str());
      return kFailed;
    }
  }
  bool ok = true;
  if (deny_write_execute) {
    // Writable and executable at once never; made executable later never.
    const scmp_datum_t wx = PROT_WRITE | PROT_EXEC;
    if (allowed.count("mmap")) ok &= AllowMaskedValues(ctx, "mmap", 2, wx, {0, PROT_WRITE, PROT_EXEC});
    if (allowed.count("mprotect")) ok &= AllowMaskedValues(ctx, "mprotect", 2, PROT_EXEC, {0});
    if (allowed.count("pkey_mprotect")) ok &= AllowMaskedValues(ctx, "pkey_mprotect", 2, PROT_EXEC, {0});
    if (allowed.count("shmat")) ok &= AllowMaskedValues(ctx, "shmat", 2, SHM_EXEC, {0});
  }
  if (restrict_families && allowed.count("socket")) {
    for (int family : families)
      ok &= AllowMaskedValues(ctx, "socket", 0, ~scmp_datum_t{0}, {static_cast<scmp_datum_t>(family)});
  }
  if (!ok) {
    std::fprintf(stderr, "seccomp_run: cannot add the argument checks\n");
    return kFailed;
  }
  // NoNewPrivileges=yes, which an unprivileged filter needs anyway.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || seccomp_load(ctx) != 0) {
    std::fprintf(stderr, "seccomp_run: cannot load the filter: %s\n", std::strerror(errno));
    return kFailed;
  }
  seccomp_release(ctx);
  execvp(program[0], program);
  std::fprintf(stderr, "seccomp_run: %s: %s\n", program[0], std::strerror(errno));
  return 127;
}
