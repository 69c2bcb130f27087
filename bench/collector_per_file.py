#!/usr/bin/env python3
"""The collector's cost per file against the machine's own: `varnel stats`
on a corpus of many small files, warm and cold, beside a bare C loop over
the same tree.

usage: bench/collector_per_file.py [--varnel PATH] [--size 100] [--file-kb 4.5]
                                   [--runs 9] [--cpus 2,3] [--keep]

It writes --size MB of Claude Code and Codex logs cut into files of about
--file-kb kB (some 20,500 files at the defaults), warms the page cache, and
compiles with the system's cc, into a temp folder, a loop that walks the
same folders as the collector does (openat, fdopendir, readdir) and either
stats each log file (fstatat) or opens, reads and closes each. Then, each the
median of --runs runs, wall time by the clock around the process:
  warm     `varnel stats` with nothing changed, beside the stat loop
  cold     `varnel stats` with an empty cache (the page cache warm), beside
           the read loop
and their ratios. Target: no more than 1.5x either; exit status 1 when a
ratio misses it. Corpora go to $BENCH_DIR (default: the system's temp folder).
"""
import argparse
import datetime as dt
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True
import common  # noqa: E402
from bench import logs, warm_page_cache  # noqa: E402

TARGET = 1.5

# The loop the collector cannot beat: the same walk, one call per file (or
# one open, reads and close), nothing else.
LOOP_C = r"""
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int read_each;
static long files;
static long long bytes;
static char buffer[1 << 16];

static int is_log(const char *name) {
  size_t n = strlen(name);
  return (n > 6 && strcmp(name + n - 6, ".jsonl") == 0) || (n > 5 && strcmp(name + n - 5, ".json") == 0);
}

static void walk(int dir_fd) {
  DIR *dir = fdopendir(dir_fd);
  if (!dir) { close(dir_fd); return; }
  struct dirent *entry;
  while ((entry = readdir(dir)) != NULL) {
    const char *name = entry->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    if (entry->d_type == DT_DIR) {
      if (strcmp(name, ".varnel") == 0) continue;
      int child = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (child >= 0) walk(child);
      continue;
    }
    if (!is_log(name)) continue;
    files++;
    if (!read_each) {
      struct stat st;
      if (fstatat(dirfd(dir), name, &st, 0) == 0) bytes += st.st_size;
      continue;
    }
    int fd = openat(dirfd(dir), name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) bytes += got;
    close(fd);
  }
  closedir(dir);
}

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  read_each = strcmp(argv[1], "read") == 0;
  int root = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return 1;
  walk(root);
  printf("%ld %lld\n", files, bytes);
  return 0;
}
"""


def wall(cmd, env=None):
    began = time.perf_counter()
    done = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - began
    if done.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed ({done.returncode}):\n{done.stderr}")
    return seconds, done.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--varnel")
    parser.add_argument("--size", type=float, default=100)
    parser.add_argument("--file-kb", type=float, default=4.5)
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--cpus", help="CPUs to pin the runs to")
    parser.add_argument("--keep", action="store_true", help="keep the corpus")
    args = parser.parse_args()
    varnel = common.varnel_path(args.varnel)
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})

    home = common.make_temp("varnel-per-file-")
    work = common.make_temp("varnel-per-file-loop-")
    try:
        loop = os.path.join(work, "loop")
        with open(loop + ".c", "w") as f:
            f.write(LOOP_C)
        subprocess.run(["cc", "-O2", "-o", loop, loop + ".c"], check=True)
        print(f"writing a {args.size:g} MB corpus in files of about {args.file_kb:g} kB in {home} ...",
              file=sys.stderr)
        common.generate(home, args.size, dt.date.today().isoformat(), file_kb=args.file_kb)
        files = sum(1 for _ in logs(home))
        warm_page_cache(home)
        env = common.clean_env(home)
        cache = os.path.join(home, ".varnel", "cache")
        looped = wall([loop, "stat", home])[1].split()
        if int(looped[0]) != files:
            sys.exit(f"the loop saw {looped[0]} files, the corpus has {files}")

        figures = {k: [] for k in ("cold", "read", "warm", "stat")}
        for _ in range(args.runs):
            shutil.rmtree(cache, ignore_errors=True)
            figures["cold"].append(wall([varnel, "stats"], env)[0])
            figures["read"].append(wall([loop, "read", home])[0])
        for _ in range(args.runs):
            figures["warm"].append(wall([varnel, "stats"], env)[0])
            figures["stat"].append(wall([loop, "stat", home])[0])
        median = {k: statistics.median(v) for k, v in figures.items()}

        print(f"{files} files, {args.size:g} MB, median of {args.runs} runs"
              + (f", pinned to CPUs {args.cpus}" if args.cpus else ""))
        missed = False
        for run, base, what in (("warm", "stat", "stat each"), ("cold", "read", "open-read-close each")):
            ratio = median[run] / median[base]
            missed |= ratio > TARGET
            print(f"  {run:<5} varnel stats {median[run] * 1000:7.1f} ms   C loop ({what}) "
                  f"{median[base] * 1000:7.1f} ms   {ratio:5.2f}x  "
                  f"{'ok' if ratio <= TARGET else 'MISSED'} (target {TARGET}x)")
        sys.exit(1 if missed else 0)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if not args.keep:
            shutil.rmtree(home, ignore_errors=True)
        else:
            print(f"kept {home}", file=sys.stderr)


if __name__ == "__main__":
    main()
