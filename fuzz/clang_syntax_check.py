#!/usr/bin/python3
"""Every translation unit the fuzz targets are built from, put through clang 14's parsing and semantic
checks (no code generated), with the flags the build tree compiles it with. The fuzz build
(./dev.sh fuzz) uses clang, everything else GCC, and clang refuses some code GCC accepts.
A unit is checked again only when it, a header it reads or its flags changed since it last passed
(a depfile per unit, driven by ninja), and through ccache where there is one. As many units run at
once as the build would run (QUENZAR_BUILD_JOBS, else the cores, at most one per GB of memory).
Fails with clang's errors; 2 when clang 14 is missing.
Usage: clang_syntax_check.py <build tree> <folder for its state>"""
import json
import os
import shlex
import shutil
import subprocess
import sys


def ninja_escape(text):
    return text.replace("$", "$$").replace(" ", "$ ").replace(":", "$:")


def parallel_jobs():
    jobs = int(os.environ.get("QUENZAR_BUILD_JOBS") or os.cpu_count() or 1)
    memory_gb = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") // 2**30
    return max(1, min(jobs, memory_gb))


def main():
    build, state = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    compilers = {"c": shutil.which("clang-14"), "c++": shutil.which("clang++-14")}
    if not all(compilers.values()):
        print("clang 14 is not installed (clang-14, clang++-14): ./dev.sh test installs it", file=sys.stderr)
        return 2
    # Through ccache when the build uses it too: a fresh tree (CI's clean clone) then checks again only
    # what the cache has not seen pass (a failure is never kept).
    launcher = [shutil.which("ccache")] if shutil.which("ccache") else []
    ninja = shutil.which("ninja")
    # Everything the targets link, built in this tree: their object files name their units.
    inputs = subprocess.run([ninja, "-C", build, "-t", "inputs", "fuzz_targets"], check=True,
                            capture_output=True, text=True).stdout.split()
    objects = {path for path in inputs if path.endswith(".o")}

    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    os.makedirs(state, exist_ok=True)
    # Run from the build tree, as the units' commands are, so that the paths in their depfiles (ccache
    # writes them relative to it) are read from where they were written.
    rules = ["ninja_required_version = 1.10",
             "builddir = " + ninja_escape(os.path.relpath(state, build)),
             "rule check",
             "  command = $compile -fsyntax-only -w -MD -MF $out.d -MT $out $in && touch $out",
             "  depfile = $out.d",
             "  deps = gcc",
             "  description = clang $in"]
    seen = set()
    for entry in commands:
        args = shlex.split(entry["command"])
        object_file = args[args.index("-o") + 1]
        source = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if object_file not in objects or source in seen:
            continue
        if os.path.abspath(entry["directory"]) != build:
            print(f"{source} is compiled in {entry['directory']}, not in the build tree", file=sys.stderr)
            return 1
        seen.add(source)
        # The unit's own flags, less its source (after -c) and its object (after -o), which the rule
        # names itself; warnings are GCC's business, not this check's.
        flags = [compilers["c" if source.endswith(".c") else "c++"]]
        rest = iter(args[1:])
        for arg in rest:
            if arg in ("-c", "-o"):
                next(rest)
            elif arg != "-Werror":
                flags.append(arg)
        stamp = os.path.relpath(os.path.join(state, object_file + ".ok"), build)
        rules.append(f"build {ninja_escape(stamp)}: check {ninja_escape(source)}")
        rules.append("  compile = " + " ".join(shlex.quote(a) for a in launcher + flags).replace("$", "$$"))
    if not seen:
        print("no translation unit of the fuzz targets found in " + build, file=sys.stderr)
        return 1

    text = "\n".join(rules) + "\n"
    path = os.path.join(state, "build.ninja")
    try:
        with open(path, encoding="utf-8") as f:
            unchanged = f.read() == text
    except FileNotFoundError:
        unchanged = False
    if not unchanged:
        with open(path + ".new", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(path + ".new", path)
    # -k 0: every unit that fails is reported, not only the first.
    done = subprocess.run([ninja, "-C", build, "-f", path, "-j", str(parallel_jobs()), "-k", "0"])
    if done.returncode == 0:
        print(f"clang 14 accepts all {len(seen)} translation units of the fuzz targets")
    return done.returncode


if __name__ == "__main__":
    sys.exit(main())
