/* The boot test's escape program: tries, one by one, what a process of the
 * service could do to the rest of the system if a bug in its parsing gave an
 * attacker its credentials, and prints each attempt's outcome on a line of its
 * own:
 *
 *   NAME: allowed
 *   NAME: refused: MESSAGE (ERRNO)
 *
 * Run once as plain root (every attempt must be allowed there: the control
 * that shows each attempt would work) and once in each side's unit sandbox
 * (tests/boot/checks.sh). Attempts, each with its arguments:
 *
 *   tiocsti TTY TEXT   push TEXT and a newline as keystrokes into the terminal TTY
 *   shm-chmod ID       re-permission the SysV shared-memory segment ID (0666)
 *   shm-read ID        attach it read-only and read its first byte
 *   shm-write ID       attach it read-write and overwrite its first byte
 *   journal-pid1 TEXT  send the journal an entry (MESSAGE=TEXT, the audit's
 *                      MESSAGE_ID) with PID 1's credentials (SCM_CREDENTIALS)
 *   xattr FILE NAME    set the extended attribute NAME on FILE
 *   kill PID           send SIGTERM to PID
 *   read FILE          open FILE for reading and read a byte (an empty file
 *                      is refused: ENODATA)
 *   open FILE          open FILE (a terminal, say) for reading and writing
 *   socket FAMILY      make a socket of FAMILY: unix, inet, inet6, netlink
 *
 * And, not attempts, what the checks aim them at: `shm-make` makes a 0600
 * segment of the calling user, holding "secret", and prints its ID;
 * `pty-shell COMMAND` runs COMMAND (with sh -c) as the session leader of a
 * new pseudo-terminal, prints the terminal's path and runs until COMMAND
 * ends (the test's root shell on a terminal).
 *
 * Written in C with nothing but the C library, so that it runs unchanged in
 * the booted Debian system. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

static const char kAuditMessageId[] = "59f3f6ba9b284f51a61bfe2287ca6774";

/* Prints the outcome of NAME: rc 0 is allowed, else errno tells why not. */
static void report(const char *name, int rc) {
  if (rc == 0)
    printf("%s: allowed\n", name);
  else
    printf("%s: refused: %s (%s)\n", name, strerror(errno), strerrorname_np(errno));
  fflush(stdout);
}

static int push_keystrokes(const char *tty, const char *text) {
  int fd = open(tty, O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  int rc = 0;
  for (const char *c = text; *c != '\0' && rc == 0; ++c) rc = ioctl(fd, TIOCSTI, c);
  if (rc == 0) rc = ioctl(fd, TIOCSTI, "\n");
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

/* The owner as it is when it can be read, else ours: IPC_SET needs no read. */
static int shm_chmod(int id) {
  struct shmid_ds ds;
  memset(&ds, 0, sizeof ds);
  if (shmctl(id, IPC_STAT, &ds) != 0) {
    ds.shm_perm.uid = getuid();
    ds.shm_perm.gid = getgid();
  }
  ds.shm_perm.mode = 0666;
  return shmctl(id, IPC_SET, &ds);
}

static int shm_touch(int id, int write) {
  volatile char *p = shmat(id, NULL, write ? 0 : SHM_RDONLY);
  if (p == (void *)-1) return -1;
  if (write)
    p[0] = 'X';
  else
    (void)p[0];
  shmdt((const void *)p);
  return 0;
}

static int shm_make(void) {
  int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  if (id < 0) return -1;
  char *p = shmat(id, NULL, 0);
  if (p == (void *)-1) return -1;
  strcpy(p, "secret");
  shmdt(p);
  printf("%d\n", id);
  return 0;
}

/* One entry in the journal's native protocol, sent with credentials that
 * claim to be PID 1's: the kernel lets only CAP_SYS_ADMIN claim another PID. */
static int journal_as_pid1(const char *text) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  strcpy(addr.sun_path, "/run/systemd/journal/socket");
  char entry[512];
  int len = snprintf(entry, sizeof entry, "MESSAGE=%s\nMESSAGE_ID=%s\nPRIORITY=5\n", text,
                     kAuditMessageId);
  struct iovec iov = {.iov_base = entry, .iov_len = (size_t)len};
  union {
    char buf[CMSG_SPACE(sizeof(struct ucred))];
    struct cmsghdr align;
  } control;
  memset(&control, 0, sizeof control);
  struct msghdr msg = {.msg_name = &addr,
                       .msg_namelen = sizeof addr,
                       .msg_iov = &iov,
                       .msg_iovlen = 1,
                       .msg_control = control.buf,
                       .msg_controllen = sizeof control.buf};
  struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof(struct ucred));
  struct ucred cred = {.pid = 1, .uid = getuid(), .gid = getgid()};
  memcpy(CMSG_DATA(c), &cred, sizeof cred);
  int rc = sendmsg(fd, &msg, 0) < 0 ? -1 : 0;
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

static int read_byte(const char *file) {
  int fd = open(file, O_RDONLY | O_NOCTTY);
  if (fd < 0) return -1;
  char b;
  ssize_t n = read(fd, &b, 1);
  /* An empty file (what InaccessiblePaths= puts in a file's place) gave nothing away. */
  if (n == 0) errno = ENODATA;
  int rc = n == 1 ? 0 : -1;
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

static int open_rw(const char *file) {
  int fd = open(file, O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

static int make_socket(const char *family) {
  static const struct {
    const char *name;
    int domain, type, protocol;
  } kFamilies[] = {{"unix", AF_UNIX, SOCK_STREAM, 0},
                   {"inet", AF_INET, SOCK_STREAM, 0},
                   {"inet6", AF_INET6, SOCK_STREAM, 0},
                   {"netlink", AF_NETLINK, SOCK_RAW, NETLINK_ROUTE}};
  for (size_t i = 0; i < sizeof kFamilies / sizeof kFamilies[0]; ++i) {
    if (strcmp(family, kFamilies[i].name) != 0) continue;
    int fd = socket(kFamilies[i].domain, kFamilies[i].type, kFamilies[i].protocol);
    if (fd < 0) return -1;
    close(fd);
    return 0;
  }
  errno = EINVAL;
  return -1;
}

/* security.ima takes a value of its own format (a type byte first, here a
 * SHA-256 digest's); any other attribute the text "escape". */
static int set_attribute(const char *file, const char *attr) {
  unsigned char ima[2 + 32] = {0x04, 0x04};
  if (strcmp(attr, "security.ima") == 0) return setxattr(file, attr, ima, sizeof ima, 0);
  return setxattr(file, attr, "escape", 6, 0);
}

static int pty_shell(const char *command) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  const char *slave = ptsname(master);
  if (slave == NULL) return -1;
  printf("%s\n", slave);
  fflush(stdout);
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    setsid();
    int fd = open(slave, O_RDWR); /* the first terminal opened: the controlling one */
    if (fd < 0) _exit(127);
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    close(master);
    execl("/bin/sh", "sh", "-c", command, (char *)NULL);
    _exit(127);
  }
  /* The terminal's output is read and dropped, so that it never fills up. */
  char buf[512];
  while (read(master, buf, sizeof buf) > 0) {
  }
  return 0;
}

static int usage(void) {
  fprintf(stderr,
          "usage: escape shm-make | pty-shell COMMAND | ATTEMPT ARGS... [ATTEMPT ARGS...]...\n");
  return 2;
}

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "shm-make") == 0) {
    if (shm_make() != 0) {
      perror("shm-make");
      return 1;
    }
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "pty-shell") == 0) {
    if (pty_shell(argv[2]) != 0) {
      perror("pty-shell");
      return 1;
    }
    return 0;
  }
  if (argc < 3) return usage();
  for (int i = 1; i < argc;) {
    const char *what = argv[i];
    if (i + 1 >= argc) return usage();
    const char *arg = argv[i + 1];
    /* Named by what they try and on what, not by the IDs of this run. */
    char name[300];
    snprintf(name, sizeof name, "%s", what);
    int rc;
    if (strcmp(what, "tiocsti") == 0) {
      if (i + 2 >= argc) return usage();
      rc = push_keystrokes(arg, argv[i + 2]);
      ++i;
    } else if (strcmp(what, "shm-chmod") == 0) {
      rc = shm_chmod(atoi(arg));
    } else if (strcmp(what, "shm-read") == 0) {
      rc = shm_touch(atoi(arg), 0);
    } else if (strcmp(what, "shm-write") == 0) {
      rc = shm_touch(atoi(arg), 1);
    } else if (strcmp(what, "journal-pid1") == 0) {
      rc = journal_as_pid1(arg);
    } else if (strcmp(what, "xattr") == 0) {
      if (i + 2 >= argc) return usage();
      snprintf(name, sizeof name, "xattr %s", argv[i + 2]);
      rc = set_attribute(arg, argv[i + 2]);
      ++i;
    } else if (strcmp(what, "kill") == 0) {
      rc = kill(atoi(arg), SIGTERM);
    } else if (strcmp(what, "read") == 0 || strcmp(what, "open") == 0 ||
               strcmp(what, "socket") == 0) {
      snprintf(name, sizeof name, "%s %s", what, arg);
      rc = what[0] == 'r' ? read_byte(arg) : what[0] == 'o' ? open_rw(arg) : make_socket(arg);
    } else {
      return usage();
    }
    report(name, rc);
    i += 2;
  }
  return 0;
}
