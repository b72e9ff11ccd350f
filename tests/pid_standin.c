/* A stranger for the stale-number tests: a process that takes a given number
   the moment it is free (clone3 with set_tid, which needs root) and says
   whether anything ended it.
     pid_standin take PID SECONDS [--lead]
       Waits for PID to be free (up to five minutes: a reaper holds it while
       any Wine server under it runs late), takes it for a child of
       its own (with --lead the leader of a process group of its own), which
       lives SECONDS and ends. Prints "took PID START" (START: its start time
       in /proc/PID/stat) once it has it, then "lived" or "ended by signal N
       after T s"; exits 0 if it lived, 1 if not, 2 if it never got PID.
     pid_standin stop|continue PID START
       Sends SIGSTOP or SIGCONT through a pidfd to PID, only if that number
       names the process that started at START.
     pid_standin named PID NAME
       Prints "PID START" of PID, or of a child of PID, if its name is NAME.
     pid_standin server PREFIX
       Prints "PID START" of the Wine server of PREFIX.
   Each ends when its caller does. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* /proc/PID/WHAT into BUF, NUL-terminated; its length, 0 if unreadable. */
static ssize_t read_proc(pid_t pid, const char *what, char *buf, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, what);
  int fd = open(path, O_RDONLY);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, size - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  return n;
}

/* The name, parent and start time of PID; 0 if there is no such process. */
static int stat_of(pid_t pid, char *name, size_t size, pid_t *parent, unsigned long long *start) {
  char line[1024];
  if (!read_proc(pid, "stat", line, sizeof line)) return 0;
  char *open_paren = strchr(line, '('), *field = strrchr(line, ')');
  if (!open_paren || !field) return 0;
  snprintf(name, size, "%.*s", (int)(field - open_paren - 1), open_paren + 1);
  *parent = (pid_t)strtol(field + 4, NULL, 10);
  for (int i = 2; field && i < 22; i++) field = strchr(field + 1, ' ');
  *start = field ? strtoull(field + 1, NULL, 10) : 0;
  return field != NULL;
}

static int has_variable(pid_t pid, const char *variable) {
  char env[65536];
  ssize_t n = read_proc(pid, "environ", env, sizeof env);
  for (ssize_t i = 0; i < n; i += (ssize_t)strlen(env + i) + 1)
    if (strcmp(env + i, variable) == 0) return 1;
  return 0;
}

/* PID itself, or a child of it, named NAME; or a Wine server with
   WINEPREFIX=PREFIX in its environment. */
static int find(pid_t pid, const char *name, const char *prefix) {
  DIR *dir = opendir("/proc");
  if (!dir) return 1;
  char variable[4200];
  if (prefix) snprintf(variable, sizeof variable, "WINEPREFIX=%s", prefix);
  struct dirent *entry;
  while ((entry = readdir(dir))) {
    pid_t candidate = (pid_t)atoi(entry->d_name);
    char comm[64];
    pid_t parent;
    unsigned long long start;
    if (candidate <= 0 || !stat_of(candidate, comm, sizeof comm, &parent, &start)) continue;
    int match = prefix ? strncmp(comm, "wineserver", 10) == 0 && has_variable(candidate, variable)
                       : strcmp(comm, name) == 0 && (candidate == pid || parent == pid);
    if (match) {
      printf("%d %llu\n", (int)candidate, start);
      closedir(dir);
      return 0;
    }
  }
  closedir(dir);
  return 1;
}

static unsigned long long start_of(pid_t pid) {
  char name[64];
  pid_t parent;
  unsigned long long start;
  return stat_of(pid, name, sizeof name, &parent, &start) ? start : 0;
}

static int take(pid_t pid, double seconds, int lead) {
  /* As soon as the number is free, whatever policy the caller yields at. */
  struct sched_param normal = {0};
  sched_setscheduler(0, SCHED_OTHER, &normal);
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/%d", (int)pid);
  double give_up = now() + 300;
  pid_t child = -1;
  while (now() < give_up) {
    if (access(proc, F_OK) == 0) {
      struct timespec pause = {0, 100000};
      nanosleep(&pause, NULL);
      continue;
    }
    uint64_t tid = (uint64_t)pid;
    struct clone_args args = {.exit_signal = SIGCHLD, .set_tid = (uint64_t)(uintptr_t)&tid, .set_tid_size = 1};
    long got = syscall(SYS_clone3, &args, sizeof args);
    if (got == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (lead) setpgid(0, 0);
      struct timespec life = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
      while (nanosleep(&life, &life) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    if (got > 0) {
      child = (pid_t)got;
      break;
    }
    if (errno != EEXIST) {
      perror("pid_standin: clone3");
      return 2;
    }
  }
  if (child < 0) {
    printf("pid_standin: %d was not free within five minutes\n", (int)pid);
    return 2;
  }
  double took = now();
  printf("took %d %llu\n", (int)child, start_of(child));
  fflush(stdout);
  int status;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    printf("lived\n");
    return 0;
  }
  printf("ended by signal %d after %.3f s\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0, now() - took);
  return 1;
}

static int send(pid_t pid, unsigned long long start, int sig) {
  int fd = (int)syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) {
    perror("pid_standin: pidfd_open");
    return 1;
  }
  /* The number named that process while the pidfd was opened; if it
     started at START and is still there, the pidfd is that process. */
  if (start_of(pid) != start || syscall(SYS_pidfd_send_signal, fd, 0, NULL, 0) < 0) {
    fprintf(stderr, "pid_standin: %d is not the process that started at %llu\n", (int)pid, start);
    return 1;
  }
  if (syscall(SYS_pidfd_send_signal, fd, sig, NULL, 0) < 0) {
    perror("pid_standin: pidfd_send_signal");
    return 1;
  }
  return 0;
}

int main(int argc, char **argv) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc >= 4 && strcmp(argv[1], "take") == 0)
    return take((pid_t)atoi(argv[2]), atof(argv[3]), argc >= 5 && strcmp(argv[4], "--lead") == 0);
  if (argc == 4 && (strcmp(argv[1], "stop") == 0 || strcmp(argv[1], "continue") == 0))
    return send((pid_t)atoi(argv[2]), strtoull(argv[3], NULL, 10), strcmp(argv[1], "stop") == 0 ? SIGSTOP : SIGCONT);
  if (argc == 4 && strcmp(argv[1], "named") == 0) return find((pid_t)atoi(argv[2]), argv[3], NULL);
  if (argc == 3 && strcmp(argv[1], "server") == 0) return find(0, NULL, argv[2]);
  fprintf(stderr, "usage: pid_standin take PID SECONDS [--lead] | stop|continue PID START | named PID NAME | "
                  "server PREFIX\n");
  return 2;
}
