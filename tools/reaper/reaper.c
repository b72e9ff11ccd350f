/* Keeps the number of a finished process taken while a Wine server may still
   signal it.

   Once the last thread of one of its processes is gone, a Wine server probes
   the process's number with kill(pid, 0) at doubling delays from 1/64 s and
   then sends it SIGKILL: about half a second later, or later still when the
   server runs late, and to whoever holds that number by then. While the
   finished process is an unreaped zombie, that is the zombie.

     reaper hold COMMAND [ARG...]
       Runs COMMAND as the subreaper of everything under it: a process whose
       parent ends becomes a child of this one, which reaps a finished child
       only once every Wine server under it has had 1.5 s to run since then.
       Time a server spent stopped, in uninterruptible sleep or waiting for a
       processor does not count, so a late server holds its zombies longer.
       Once no Wine server runs on the machine at all, nothing is left that
       could signal a held number, and the zombies are reaped at once.
       When COMMAND has ended, what is left under it is ended too (SIGTERM,
       SIGKILL after 10 s), and this one ends as COMMAND did once it has no
       child left.
     reaper run COMMAND [ARG...]
       Runs COMMAND as a child and ends as it did as soon as it has ended,
       leaving its zombie to the nearest subreaper (a "reaper hold" above).

   In both, SIGTERM, SIGINT, SIGHUP and SIGQUIT go on to COMMAND, and COMMAND
   is killed if this one is. Every signal goes to an unreaped child: its
   number cannot be anyone else's. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* The server's probes take 0.48 s of its own time; the rest is margin for
   what sampling every kTick cannot see. */
static const double kHold = 1.5;
static const double kTick = 0.05;
/* A gap this long between two samples (this process itself ran late) counts
   as no time at all. */
static const double kLateTick = 0.15;
static const double kScanEvery = 0.25;
static const double kGrace = 10.0;

static sigset_t waited, caller_mask;

static _Noreturn void fail(const char *what) {
  fprintf(stderr, "reaper: %s: %s\n", what, strerror(errno));
  exit(127);
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int forwarded(int sig) {
  return sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT;
}

static pid_t start(char **argv) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) raise(SIGKILL);
    sigprocmask(SIG_SETMASK, &caller_mask, NULL);
    execvp(argv[0], argv);
    fprintf(stderr, "reaper: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(errno == ENOENT ? 127 : 126);
  }
  return pid;
}

/* Ends this process the way its child ended, as INFO (of waitid) tells. */
static _Noreturn void end_as(const siginfo_t *info) {
  if (info->si_code == CLD_EXITED) exit(info->si_status);
  int sig = info->si_status;
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  sigprocmask(SIG_UNBLOCK, &one, NULL);
  raise(sig);
  exit(128 + sig);
}

/* Whether CHILD has ended; then INFO says how. Its zombie stays. */
static int ended(pid_t child, siginfo_t *info) {
  memset(info, 0, sizeof *info);
  if (waitid(P_PID, (id_t)child, info, WEXITED | WNOHANG | WNOWAIT) < 0) fail("waitid");
  return info->si_pid == child;
}

static _Noreturn void run(char **argv) {
  pid_t child = start(argv);
  for (;;) {
    siginfo_t info;
    int sig = sigwaitinfo(&waited, &info);
    if (sig < 0) {
      if (errno == EINTR) continue;
      fail("sigwaitinfo");
    }
    if (forwarded(sig)) kill(child, sig);
    else if (ended(child, &info)) end_as(&info);
  }
}

/* ---- hold ---- */

struct proc {
  pid_t pid, ppid;
  char state;
  int server;
  long threads;
  unsigned long long start;
};

struct server {
  pid_t pid;
  unsigned long long start, cpu, delay;
  char state;
  int sampled;
};

struct zombie {
  pid_t pid;
  double seen;  /* the servers' clock when it was first seen */
};

struct signalled {
  pid_t pid;
  unsigned long long start;
};

#define GROW(array, count, cap)                                          \
  do {                                                                   \
    if ((count) == (cap)) {                                              \
      (cap) = (cap) ? 2 * (cap) : 64;                                    \
      void *bigger = realloc((array), (cap) * sizeof *(array));          \
      if (!bigger) fail("realloc");                                      \
      (array) = bigger;                                                  \
    }                                                                    \
  } while (0)

static struct proc *procs;
static size_t nprocs, procs_cap;
static struct server *servers;
static size_t nservers, servers_cap;
static struct zombie *zombies;
static size_t nzombies, zombies_cap;
static struct signalled *termed;
static size_t ntermed, termed_cap;

static pid_t self;
/* Whether the last scan saw a live Wine server anywhere, under this one or
   not: a zombie's server was alive before the zombie was seen, so a scan
   that finds none finds none that could still probe it. */
static int any_server;
/* Advances with the time every server under this one could have run. */
static double servers_clock, last_sample = -1;

static int read_text(int dir, const char *path, char *buf, size_t size) {
  int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, size - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  return 0;
}

/* A /proc/PID/stat line: the name stands in parentheses and may hold either,
   so the fields are counted from the last ')'. */
static int parse_stat(char *line, struct proc *p) {
  char *open = strchr(line, '('), *close = strrchr(line, ')');
  if (!open || !close || close[1] != ' ') return -1;
  *close = 0;
  p->pid = (pid_t)atoi(line);
  p->server = strncmp(open + 1, "wineserver", 10) == 0;
  char *field = close + 2, *end;
  p->state = *field;
  for (int i = 3; i <= 22; i++) {
    if (i == 4) p->ppid = (pid_t)strtol(field, NULL, 10);
    if (i == 20) p->threads = strtol(field, NULL, 10);
    if (i == 22) {
      p->start = strtoull(field, &end, 10);
      return end == field ? -1 : 0;
    }
    field = strchr(field, ' ');
    if (!field) return -1;
    field++;
  }
  return -1;
}

static int by_pid(const void *a, const void *b) {
  pid_t x = ((const struct proc *)a)->pid, y = ((const struct proc *)b)->pid;
  return (x > y) - (x < y);
}

static const struct proc *find(pid_t pid) {
  struct proc key = {.pid = pid};
  return bsearch(&key, procs, nprocs, sizeof *procs, by_pid);
}

static int under_self(const struct proc *p) {
  for (int depth = 0; p && depth < 256; depth++) {
    if (p->ppid == self) return 1;
    if (p->ppid <= 1) return 0;
    p = find(p->ppid);
  }
  return 0;
}

static void scan(void) {
  DIR *dir = opendir("/proc");
  if (!dir) fail("/proc");
  nprocs = 0;
  struct dirent *entry;
  while ((entry = readdir(dir))) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    char path[300], line[1024];
    snprintf(path, sizeof path, "%s/stat", entry->d_name);
    GROW(procs, nprocs, procs_cap);
    if (read_text(dirfd(dir), path, line, sizeof line) == 0 && parse_stat(line, &procs[nprocs]) == 0) nprocs++;
  }
  closedir(dir);
  qsort(procs, nprocs, sizeof *procs, by_pid);
  any_server = 0;
  for (size_t i = 0; i < nprocs; i++)
    if (procs[i].server && procs[i].state != 'Z' && procs[i].state != 'X') any_server = 1;
}

static void note_servers(void) {
  for (size_t i = 0; i < nprocs; i++) {
    const struct proc *p = &procs[i];
    if (!p->server || p->state == 'Z' || p->state == 'X' || !under_self(p)) continue;
    size_t j = 0;
    while (j < nservers && !(servers[j].pid == p->pid && servers[j].start == p->start)) j++;
    if (j < nservers) continue;
    GROW(servers, nservers, servers_cap);
    servers[nservers++] = (struct server){.pid = p->pid, .start = p->start};
  }
}

static void note_zombies(void) {
  for (size_t i = 0; i < nprocs; i++) {
    const struct proc *p = &procs[i];
    if (p->ppid != self || p->state != 'Z') continue;
    size_t j = 0;
    while (j < nzombies && zombies[j].pid != p->pid) j++;
    if (j < nzombies) continue;
    GROW(zombies, nzombies, zombies_cap);
    zombies[nzombies++] = (struct zombie){.pid = p->pid, .seen = servers_clock};
  }
}

/* The part of the last DT seconds in which SERVER may not have run its
   timers: stopped, in uninterruptible sleep, or runnable without a
   processor; a negative number once it has ended. */
static double lost(struct server *s, double dt) {
  char path[64], line[1024];
  struct proc p;
  snprintf(path, sizeof path, "/proc/%d/stat", (int)s->pid);
  if (read_text(AT_FDCWD, path, line, sizeof line) < 0 || parse_stat(line, &p) < 0 || p.start != s->start ||
      p.state == 'Z' || p.state == 'X')
    return -1;
  /* Without the scheduler's figures (a kernel without them), a runnable
     server counts as one that did not run. */
  unsigned long long cpu = 0, delay = 0;
  snprintf(path, sizeof path, "/proc/%d/schedstat", (int)s->pid);
  int figures = read_text(AT_FDCWD, path, line, sizeof line) == 0 && sscanf(line, "%llu %llu", &cpu, &delay) == 2;
  double gone = dt;
  if (s->sampled && !strchr("TtD", p.state) && !strchr("TtD", s->state)) {
    /* The waits for a processor that ended in the interval, and the one it
       may be in now (runnable, but less on a processor than the interval). */
    gone = figures ? (double)(delay - s->delay) / 1e9 : 0;
    double ran = figures ? (double)(cpu - s->cpu) / 1e9 : 0;
    if (p.state == 'R' && ran < dt) gone += dt - ran;
  }
  s->cpu = cpu;
  s->delay = delay;
  s->state = p.state;
  s->sampled = 1;
  return gone < dt ? gone : dt;
}

static void sample(double t) {
  double dt = last_sample < 0 ? 0 : t - last_sample, worst = 0;
  if (dt > kLateTick) worst = dt;
  size_t kept = 0;
  for (size_t i = 0; i < nservers; i++) {
    double l = lost(&servers[i], dt);
    if (l < 0) continue;
    if (l > worst) worst = l;
    servers[kept++] = servers[i];
  }
  nservers = kept;
  if (worst < dt) servers_clock += dt - worst;
  last_sample = t;
}

static int termed_already(const struct proc *p) {
  for (size_t i = 0; i < ntermed; i++)
    if (termed[i].pid == p->pid && termed[i].start == p->start) return 1;
  return 0;
}

/* Ends what COMMAND left: each live child of this one, which it has not
   reaped and so is still the process that number names; a process under
   it becomes a child once its parent has ended. */
static void end_the_rest(int kill_now) {
  for (size_t i = 0; i < nprocs; i++) {
    const struct proc *p = &procs[i];
    /* A process whose first thread has ended shows that thread's state, Z,
       while its other threads run on: it is live, and its number is still
       its own. */
    if (p->ppid != self || ((p->state == 'Z' || p->state == 'X') && p->threads <= 1)) continue;
    if (kill_now) {
      kill(p->pid, SIGKILL);
    } else if (!termed_already(p)) {
      kill(p->pid, SIGTERM);
      kill(p->pid, SIGCONT);
      GROW(termed, ntermed, termed_cap);
      termed[ntermed++] = (struct signalled){p->pid, p->start};
    }
  }
}

static int no_child_left(void) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

static _Noreturn void hold(char **argv) {
  self = getpid();
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) < 0) fail("PR_SET_CHILD_SUBREAPER");
  pid_t command = start(argv);
  /* The caller's output is COMMAND's: a reader waiting for its end must
     not wait for this process too. */
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    close(null);
  }
  siginfo_t status;
  int command_ended = 0, command_reaped = 0, dirty = 1;
  double ended_at = 0, last_scan = -1;
  for (;;) {
    double t = now();
    if (!command_ended && ended(command, &status)) {
      command_ended = 1;
      ended_at = t;
    }
    int scanning = dirty || command_ended || nzombies > 0;
    if (scanning && (last_scan < 0 || t - last_scan >= (dirty || command_ended ? kScanEvery : 1.0))) {
      scan();
      last_scan = t;
      dirty = 0;
      note_servers();
      note_zombies();
      if (command_ended) end_the_rest(t - ended_at >= kGrace);
    }
    if (nzombies > 0) {
      if (last_sample < 0 || t - last_sample >= kTick) sample(t);
      size_t kept = 0;
      for (size_t i = 0; i < nzombies; i++) {
        /* COMMAND's zombie goes only once its status is read (ended). */
        if ((zombies[i].pid == command && !command_ended) ||
            (any_server && servers_clock - zombies[i].seen < kHold)) {
          zombies[kept++] = zombies[i];
          continue;
        }
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_PID, (id_t)zombies[i].pid, &info, WEXITED | WNOHANG) < 0 && errno != ECHILD) fail("waitid");
        if (zombies[i].pid == command) command_reaped = 1;
        size_t j = 0;
        while (j < ntermed && termed[j].pid != zombies[i].pid) j++;
        if (j < ntermed) termed[j] = termed[--ntermed];
      }
      nzombies = kept;
    } else {
      last_sample = -1;
    }
    if (command_reaped && nzombies == 0 && no_child_left()) end_as(&status);

    siginfo_t info;
    int sig;
    if (nzombies > 0 || command_ended || dirty) {
      struct timespec wait = {0, (long)(kTick * 1e9)};
      sig = sigtimedwait(&waited, &info, &wait);
    } else {
      sig = sigwaitinfo(&waited, &info);
    }
    if (sig < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      fail("sigwait");
    }
    if (sig == SIGCHLD) dirty = 1;
    else if (forwarded(sig) && !command_ended) kill(command, sig);
  }
}

int main(int argc, char **argv) {
  if (argc < 3 || (strcmp(argv[1], "hold") != 0 && strcmp(argv[1], "run") != 0)) {
    fprintf(stderr, "usage: reaper hold|run COMMAND [ARG...]\n");
    return 2;
  }
  char **command = argv + 2;
  if (strcmp(command[0], "--") == 0) command++;
  if (!command[0]) {
    fprintf(stderr, "usage: reaper hold|run COMMAND [ARG...]\n");
    return 2;
  }
  /* A SIGCHLD ignored by the caller would reap every child at once. */
  signal(SIGCHLD, SIG_DFL);
  sigemptyset(&waited);
  sigaddset(&waited, SIGCHLD);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGINT);
  sigaddset(&waited, SIGHUP);
  sigaddset(&waited, SIGQUIT);
  if (sigprocmask(SIG_BLOCK, &waited, &caller_mask) < 0) fail("sigprocmask");
  if (strcmp(argv[1], "run") == 0) run(command);
  hold(command);
}
