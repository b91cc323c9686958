#!/usr/bin/env python3
"""Driver of bench/resbundle/run: times every command (wall clock to the
millisecond and peak resident set size), each in a fresh output folder, in
interleaved rounds (every command once per round, so a load that comes and
goes touches them all alike), and prints the median of the rounds and the
ratios to the floor programs.

Pack rows: the pack core on one thread and on N (the processors of this
process's CPU affinity mask), the single-threaded floor (read, checksum,
deflate), the same floor that also deflates an index of the pack's size,
pigz -9 -p N over a tar of the tree (a multi-core yardstick) and zip -9,
and the resbundle program itself asked for progress lines (on N threads,
beside the core's row of N: the lines must cost nothing to see).
Then the delay from the cancel message to the end of the resbundle
process, on N threads and on one (taskset to one processor).

Unpack rows: the core restoring the pack on one thread and on N, the
floor (inflate the saved streams and write the files), unzip, and the
program asked for progress.

Environment: BENCH_ROUNDS (default 5); RESBUNDLE_BASELINE_DRIVER, the
pack_driver of another build, adds its pack and unpack rows (for
before/after tables).
"""
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1]
here = os.path.dirname(os.path.abspath(__file__))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
THREADS = len(os.sched_getaffinity(0))
FIRST_CPU = min(os.sched_getaffinity(0))
CANCEL = b'ipcmsg:{"msgID":2}'
# The cancel message comes this long after the start, while files are
# being compressed.
CANCEL_AFTER = 0.5
# In the environment of resbundle: asks for its progress lines.
PROGRESS = "KXResbundleProgress=1"


def find(name):
    for top, dirs, files in os.walk(build):
        dirs[:] = [d for d in dirs if not d.startswith("corpus-")
                   and not d.startswith("run")]
        if name in files:
            return os.path.join(top, name)
    sys.exit("bench: %s not found below %s (configure with -DBENCH=ON)"
             % (name, build))


driver = find("pack_driver")
floor = find("pack_floor")
resbundle = find("resbundle")
baseline = os.environ.get("RESBUNDLE_BASELINE_DRIVER")
work = os.path.join(build, "bench-resbundle")
os.makedirs(work, exist_ok=True)
counter = [0]


def fresh(name):
    counter[0] += 1
    return os.path.join(work, "run%05d-%s" % (counter[0], name))


def drop_outputs():
    # Output folders are many and large: drop them, keep the corpora.
    for name in os.listdir(work):
        if name.startswith("run"):
            path = os.path.join(work, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


def timed(args, cwd=None):
    """Wall seconds, to the millisecond, and peak resident set size in KiB.
    The clock is this script's (monotonic, from the start of /usr/bin/time
    to its end), as the wall clock /usr/bin/time prints resolves only 10 ms;
    the peak RSS is /usr/bin/time's, since a child of this script would
    report the script's own peak (the kernel keeps the high-water mark
    across exec)."""
    with tempfile.NamedTemporaryFile(mode="r") as rss, \
            tempfile.TemporaryFile() as errors:
        start = time.monotonic()
        status = subprocess.run(
            ["/usr/bin/time", "-f", "%M", "-o", rss.name] + args, cwd=cwd,
            stdout=subprocess.DEVNULL, stderr=errors).returncode
        seconds = time.monotonic() - start
        if status != 0:
            errors.seek(0)
            sys.exit("bench: failed: %s\n%s" % (
                " ".join(args), errors.read().decode(errors="replace")))
        return seconds, int(rss.read().split()[-1])


def rounds(rows):
    """rows: (job, tool, make_args). Every row once per round; the median
    time and the largest peak RSS of each."""
    samples = {(job, tool): [] for job, tool, _ in rows}
    for _ in range(ROUNDS):
        for job, tool, make_args in rows:
            samples[(job, tool)].append(timed(*make_args()))
        drop_outputs()
    return [(job, tool, statistics.median(t for t, _ in samples[(job, tool)]),
             max(r for _, r in samples[(job, tool)]))
            for job, tool, _ in rows]


def tree_size(root):
    total = files = 0
    for top, _, names in os.walk(root):
        for n in names:
            if n != ".complete":
                total += os.path.getsize(os.path.join(top, n))
                files += 1
    return total, files


def host_copy():
    path = fresh("host.bin")
    shutil.copyfile(os.path.join(work, "host.bin"), path)
    return path


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def cancel_delay(corpus, prefix):
    """Median seconds from the cancel message to the end of the process;
    every cancelled run must exit with 255 and leave the host as it was."""
    delays = []
    for _ in range(ROUNDS):
        host = host_copy()
        before = digest(host)
        child = subprocess.Popen(prefix + [resbundle, "-p", host, "-f", corpus],
                                 stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        time.sleep(CANCEL_AFTER)
        start = time.monotonic()
        child.stdin.write(CANCEL)
        child.stdin.flush()
        status = child.wait()
        delays.append(time.monotonic() - start)
        child.stdin.close()
        if status != 255 or digest(host) != before:
            sys.exit("bench: cancelled run ended with %d, host %s" %
                     (status, "kept" if digest(host) == before else "changed"))
        leftovers = [n for n in os.listdir(work) if n.startswith(".kxpack-")]
        if leftovers:
            sys.exit("bench: cancelled run left %s" % leftovers)
    drop_outputs()
    return statistics.median(delays)


def pack_rows(corpus):
    rows = [
        ("pack", "pack core, 1 thread",
         lambda: ([driver, "-j", "1", "pack", host_copy(), corpus],)),
        ("pack", "pack core, %d threads" % THREADS,
         lambda: ([driver, "-j", str(THREADS), "pack", host_copy(), corpus],)),
        ("pack", "floor", lambda: ([floor, "pack", corpus],)),
        ("pack", "floor + index", lambda: ([floor, "pack-index", corpus],)),
        ("pack", "pigz -9 -p %d (tar)" % THREADS,
         lambda: (["sh", "-c", 'tar -cf - -C "$1" . | pigz -9 -p "$2" > "$3"',
                   "sh", corpus, str(THREADS), fresh("tree.tar.gz")],)),
        ("pack", "zip -9 -r",
         lambda: (["zip", "-q", "-9", "-r", fresh("z.zip"), "."], corpus)),
        ("pack", "resbundle, progress on",
         lambda: (["env", PROGRESS, resbundle, "-p", host_copy(), "-f",
                   corpus],)),
    ]
    if baseline:
        rows.insert(0, ("pack", "baseline core",
                        lambda: ([baseline, "pack", host_copy(), corpus],)))
    return rows


def unpack_rows(packed, streams, zipped):
    rows = [
        ("unpack", "pack core, 1 thread",
         lambda: ([driver, "-j", "1", "unpack", packed, fresh("out")],)),
        ("unpack", "pack core, %d threads" % THREADS,
         lambda: ([driver, "-j", str(THREADS), "unpack", packed,
                   fresh("out")],)),
        ("unpack", "floor",
         lambda: ([floor, "unpack", streams, fresh("out")],)),
        ("unpack", "unzip",
         lambda: (["unzip", "-q", zipped, "-d", fresh("out")],)),
        ("unpack", "resbundle, progress on",
         lambda: (["env", PROGRESS, resbundle, "-u", packed, "-f",
                   fresh("out")],)),
    ]
    if baseline:
        rows.insert(0, ("unpack", "baseline core",
                        lambda: ([baseline, "unpack", packed, fresh("out")],)))
    return rows


def print_table(results):
    floors = {job: t for job, tool, t, _ in results if tool == "floor"}
    indexed = {job: t for job, tool, t, _ in results
               if tool == "floor + index"}
    print("%-7s %-24s %8s %8s %9s %12s" % (
        "job", "tool", "seconds", "x floor", "x fl+idx", "peak RSS"))
    for job, tool, t, rss in results:
        with_index = ("%9.2f" % (t / indexed[job])) if job in indexed else ""
        print("%-7s %-24s %8.3f %8.2f %9s %8.1f MiB" %
              (job, tool, t, t / floors[job], with_index, rss / 1024))


def print_goals(results):
    def row(kind, job, tool):
        return next((t, rss) for name_job, name, t, rss in results[kind]
                    if name_job == job and name == tool)

    def ratio(kind, job, tool, floor="floor"):
        return row(kind, job, tool)[0] / row(kind, job, floor)[0]

    one, many = "pack core, 1 thread", "pack core, %d threads" % THREADS
    print("\n== pack core on %d threads" % THREADS)
    print("book:  %.2f x the floor (goal <= 0.55)" %
          ratio("book", "pack", many))
    print("small: %.2f x the floor + index (goal <= 1.15)" %
          ratio("small", "pack", many, "floor + index"))
    print("\n== restore")
    for kind in ("book", "small"):
        print("%-6s 1 thread %.2f x the floor (goal <= 1.0), %d threads "
              "%.2f x (goal <= 0.6)" % (
                  kind + ":", ratio(kind, "unpack", one), THREADS,
                  ratio(kind, "unpack", many)))
    print("\n== resbundle asked for progress, against the core on %d threads "
          "(goal: within noise of 1.0)" % THREADS)
    for kind in ("book", "small"):
        print("%-6s pack %.2f x, restore %.2f x" % (
            kind + ":",
            ratio(kind, "pack", "resbundle, progress on", many),
            ratio(kind, "unpack", "resbundle, progress on", many)))
    print("\n== peak RSS of the pack core (goal < 64 MiB)")
    for kind in ("book", "small"):
        print("%-6s pack %.1f MiB, restore %.1f MiB" % (
            kind + ":",
            max(row(kind, "pack", t)[1] for t in (one, many)) / 1024,
            max(row(kind, "unpack", t)[1] for t in (one, many)) / 1024))


def bench(kind):
    corpus = os.path.join(work, "corpus-" + kind)
    subprocess.run([sys.executable, os.path.join(here, "make_corpus.py"), kind,
                    corpus], check=True)
    size, files = tree_size(corpus)
    print("\n== corpus %s: %d files, %.1f MiB; %d rounds, medians" %
          (kind, files, size / 2**20, ROUNDS))

    # Kept apart from the timed outputs: the inputs of the unpack rows.
    packed = os.path.join(work, "packed-" + kind)
    shutil.copyfile(os.path.join(work, "host.bin"), packed)
    timed([driver, "pack", packed, corpus])
    streams = os.path.join(work, "streams-" + kind)
    timed([floor, "pack", corpus, streams])
    zipped = os.path.join(work, "zipped-%s.zip" % kind)
    if os.path.exists(zipped):
        os.remove(zipped)
    subprocess.run(["zip", "-q", "-9", "-r", zipped, "."], cwd=corpus,
                   check=True)

    results = rounds(pack_rows(corpus) + unpack_rows(packed, streams, zipped))
    print_table(results)
    print("product %.1f MiB, zip %.1f MiB" % (
        os.path.getsize(packed) / 2**20, os.path.getsize(zipped) / 2**20))
    return results


def checksum_rates():
    """Runs bench_pack_crc and prints each form's rate in GB/s (10^9 bytes
    per second) over 256 MiB (memory bounds it) and over 256 KiB (in the
    processor's cache, as the restore checks a piece it has just read),
    and the folded forms against the table forms."""
    out = subprocess.run([find("bench_pack_crc"), "--benchmark_format=json"],
                         check=True, stdout=subprocess.PIPE).stdout
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        # "myCRC32/<form>/<size>/min_time:..."
        _, form, size = b["name"].split("/")[:3]
        rates[(form, size)] = b["bytes_per_second"] / 1e9
    sizes = ("256MiB", "256KiB")
    forms = sorted({f for f, _ in rates}, key=lambda f: (
        f.startswith("chosen"), rates.get((f, sizes[0]), 0)))
    print("== myCRC32, GB/s")
    print("%-20s %9s %9s" % ("form", "256 MiB", "256 KiB"))
    for form in forms:
        print("%-20s %9.2f %9.2f" % (form, rates[(form, sizes[0])],
                                     rates[(form, sizes[1])]))
    chosen = next(f for f in forms if f.startswith("chosen"))
    for table in ("slicing16", "bytewise"):
        print("%s against %s: %s (goal >= 10 x the table form)" % (
            chosen, table, ", ".join(
                "%.1f x on %s" % (rates[(chosen, size)] / rates[(table, size)],
                                  size) for size in sizes)))


def main():
    with open(os.path.join(work, "host.bin"), "wb") as f:
        f.write(os.urandom(1 << 20) + b"odd")
    checksum_rates()
    print("\nload before: %s" % os.getloadavg().__repr__())
    results = {kind: bench(kind) for kind in ("book", "small")}
    print_goals(results)
    corpus = os.path.join(work, "corpus-book")
    print("\n== cancel on the book corpus, %.1f s after the start "
          "(%d rounds, medians)" % (CANCEL_AFTER, ROUNDS))
    print("%d threads: %.1f ms from the message to the end of the process" %
          (THREADS, 1000 * cancel_delay(corpus, [])))
    print("1 thread:  %.1f ms (taskset -c %d)" %
          (1000 * cancel_delay(corpus, ["taskset", "-c", str(FIRST_CPU)]),
           FIRST_CPU))
    print("load after: %s" % os.getloadavg().__repr__())


if __name__ == "__main__":
    main()
