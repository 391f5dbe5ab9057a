#pragma once

// A seccomp filter for this process that makes it look like a system without pidfds:
// pidfd_open and pidfd_send_signal fail with `pidfd_error` (ENOSYS: a kernel before 5.3;
// EPERM: a container profile that predates them), and clone3 fails with ENOSYS, which is
// what such systems give and the only answer on which glibc falls back to clone. It holds
// for every thread of the process and everything it starts afterwards; it cannot be undone.

#ifdef __cplusplus
extern "C" {
#endif

// 0, or -1 with errno.
int refuse_pidfds(int pidfd_error);

#ifdef __cplusplus
}
#endif
