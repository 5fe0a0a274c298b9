// A child for the process tests: does one thing named by its first argument.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::string what = argv[1];
  if (what == "fds") {
    // Lists the open descriptors, leaving out the one opendir itself holds.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 2;
    int own = dirfd(dir);
    std::string out;
    while (dirent* e = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): one thread
      if (e->d_name[0] == '.') continue;
      if (std::atoi(e->d_name) == own) continue;
      out += e->d_name;
      out += "\n";
    }
    closedir(dir);
    std::fputs(out.c_str(), stdout);
    return 0;
  }
  if (what == "env") {
    for (char** e = environ; *e; ++e) std::printf("%s\n", *e);
    return 0;
  }
  if (what == "cwd") {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return 2;
    std::printf("%s\n", buf);
    return 0;
  }
  if (what == "pgid") {
    std::printf("%d %d\n", static_cast<int>(getpid()), static_cast<int>(getpgrp()));
    return 0;
  }
  if (what == "sigpipe") {
    // Reports whether SIGPIPE arrives ignored.
    struct sigaction sa {};
    sigaction(SIGPIPE, nullptr, &sa);
    std::printf("%s\n", sa.sa_handler == SIG_IGN ? "ignored" : "default");
    return 0;
  }
  if (what == "ignore-term") {
    signal(SIGTERM, SIG_IGN);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  if (what == "flood" && argc >= 4) {
    // Writes N bytes to stdout and M to stderr.
    long n = std::atol(argv[2]), m = std::atol(argv[3]);
    std::string chunk(65536, 'x');
    for (long left = n; left > 0;) {
      long k = left < 65536 ? left : 65536;
      if (write(1, chunk.data(), static_cast<size_t>(k)) != k) return 3;
      left -= k;
    }
    std::string e(65536, 'e');
    for (long left = m; left > 0;) {
      long k = left < 65536 ? left : 65536;
      if (write(2, e.data(), static_cast<size_t>(k)) != k) return 3;
      left -= k;
    }
    return 0;
  }
  if (what == "cat") {
    char buf[4096];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0)
      if (write(1, buf, static_cast<size_t>(n)) != n) return 3;
    return 0;
  }
  if (what == "eof") {
    // Reads its input to the end, says so, and stays until it is killed.
    char buf[4096];
    while (read(0, buf, sizeof buf) > 0) {
    }
    std::printf("eof\n");
    std::fflush(stdout);
    for (;;) pause();
  }
  if (what == "exit" && argc >= 3) return std::atoi(argv[2]);
  if (what == "kill-self" && argc >= 3) {
    signal(std::atoi(argv[2]), SIG_DFL);
    raise(std::atoi(argv[2]));
    return 99;
  }
  if (what == "grandchild" && argc >= 3) {
    // Leaves a process behind that holds the standard streams until its input ends, writes its id
    // to the file named and ends.
    pid_t pid = fork();
    if (pid < 0) return 2;
    if (pid == 0) {
      char buf[256];
      for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        _exit(0);
      }
    }
    FILE* file = std::fopen(argv[2], "w");
    if (!file) return 2;
    std::fprintf(file, "%d\n", static_cast<int>(pid));
    return std::fclose(file) == 0 ? 0 : 2;
  }
  if (what == "sleep") {
    sleep(60);  // NOLINT(concurrency-mt-unsafe): the probe has one thread
    return 0;
  }
  return 64;
}
