#!/usr/bin/env python3
"""Each checker passes a clean scratch tree and fails, naming the fault, once a violation is
planted in it. Run: checks_selftest.py <scripts dir> [checker ...]"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

SCRIPTS = os.path.abspath(sys.argv[1])
failures = []


def run(*args, cwd=None):
    done = subprocess.run(args, cwd=cwd, capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)


def expect(name, code, output, want_code, want_text=None):
    if code != want_code or (want_text and want_text not in output):
        failures.append(f"{name}: exit {code}, wanted {want_code} with {want_text!r}:\n{output}")


def layering():
    modules = {
        "layers": ["foundation", "service layers", "shared subsystem modules", "subsystem modules"],
        "modules": [
            {"name": "base", "dir": "base", "layer": "foundation", "public_links": [], "private_links": []},
            {"name": "net", "dir": "net", "layer": "service layers", "public_links": ["base"],
             "private_links": []},
            {"name": "ledger", "dir": "ledger", "layer": "shared subsystem modules", "public_links": [],
             "private_links": ["base"]},
            {"name": "shop", "dir": "shop", "layer": "subsystem modules", "public_links": [],
             "private_links": ["net", "base", "ledger"]},
        ]
    }
    clean = {
        "base/result.hpp": "#pragma once\n",
        "net/net.hpp": '#pragma once\n#include "base/result.hpp"\n',
        "ledger/ledger.hpp": "#pragma once\n",
        "ledger/ledger.cpp": '#include "ledger/ledger.hpp"\n#include "base/result.hpp"\n',
        "shop/shop.hpp": "#pragma once\n",
        "shop/shop.cpp": '#include "shop/shop.hpp"\n#include "net/net.hpp"\n#include "base/result.hpp"\n'
                         '#include "ledger/ledger.hpp"\n',
    }

    def module(manifest, name):
        return next(m for m in manifest["modules"] if m["name"] == name)

    def up_between_subsystem_modules(manifest):
        module(manifest, "shop")["private_links"] = ["net", "base"]
        module(manifest, "ledger")["private_links"] = ["base", "shop"]

    def unplaced(manifest):
        module(manifest, "shop")["layer"] = None

    def unknown_name(manifest):
        manifest["unknown_in_layer_table"] = ["shelf"]

    plants = [
        ("an include of a module not linked", {"shop/extra.cpp": '#include "url/url.hpp"\n'},
         lambda m: m["modules"].append({"name": "url", "dir": "url", "layer": "foundation",
                                        "public_links": ["base"], "private_links": []}),
         "does not link url"),
        ("a header including a private link", {"shop/shop.hpp": '#pragma once\n#include "net/net.hpp"\n'},
         None, "links net privately"),
        ("a link going up the layers", {"base/result.hpp": '#pragma once\n#include "net/net.hpp"\n'},
         lambda m: module(m, "base").update(private_links=["net"]), "the foundation links no module"),
        ("a link up between two subsystem modules",
         {"ledger/ledger.cpp": '#include "shop/shop.hpp"\n#include "base/result.hpp"\n',
          "shop/shop.cpp": '#include "net/net.hpp"\n#include "base/result.hpp"\n'},
         up_between_subsystem_modules,
         "ledger (shared subsystem modules) links shop, which is in a higher layer (subsystem modules)"),
        ("a module without a layer", {}, unplaced, "shop: has no layer"),
        ("a table entry that is no module", {}, unknown_name, "names shelf, which is no module"),
        ("a cycle", {"net/net.cpp": '#include "shop/shop.hpp"\n'},
         lambda m: module(m, "net").update(private_links=["shop"]), "a cycle of links"),
        ("a link never included", {"shop/shop.cpp": '#include "base/result.hpp"\n#include "ledger/ledger.hpp"\n'},
         None, "links net but never includes it"),
    ]
    for name, files, change, message in [("clean", {}, None, None)] + plants:
        with tempfile.TemporaryDirectory() as scratch:
            manifest = json.loads(json.dumps(modules))
            if change:
                change(manifest)
            write(scratch, "src/url/url.hpp", "#pragma once\n")
            for path, text in {**clean, **files}.items():
                write(scratch, "src/" + path, text)
            write(scratch, "modules.json", json.dumps(manifest))
            code, out = run(sys.executable, os.path.join(SCRIPTS, "check-layering"),
                            os.path.join(scratch, "modules.json"), os.path.join(scratch, "src"))
            expect(f"layering, {name}", code, out, 0 if message is None else 1, message)


def module_map():
    """The committed map passes while it is what the manifest draws and fails once it is not."""
    manifest = {
        "layers": ["foundation", "subsystem modules"],
        "subsystems": [{"number": 1, "name": "Shop", "modules": ["shop"]}],
        "modules": [
            {"name": "base", "dir": "base", "layer": "foundation", "public_links": [], "private_links": []},
            {"name": "shop", "dir": "shop", "layer": "subsystem modules", "public_links": ["base"],
             "private_links": []},
        ],
    }
    markers = ("<!-- module table: written by scripts/module-map, do not edit -->\n"
               "<!-- end of module table -->\n"
               "<!-- module diagram: written by scripts/module-map, do not edit -->\n"
               "<!-- end of module diagram -->\n")
    tool = os.path.join(SCRIPTS, "module-map")
    with tempfile.TemporaryDirectory() as scratch:
        write(scratch, "modules.json", json.dumps(manifest))
        write(scratch, "doc.md", "# Map\n" + markers)
        paths = [os.path.join(scratch, "modules.json"), os.path.join(scratch, "doc.md")]
        code, out = run(sys.executable, tool, "--check", *paths)
        expect("module map, not yet written", code, out, 1, "differs from the manifest")
        run(sys.executable, tool, *paths)
        code, out = run(sys.executable, tool, "--check", *paths)
        expect("module map, written", code, out, 0)
        with open(paths[1], encoding="utf-8") as f:
            written = f.read()
        if "| 1. Shop | `shop` |" not in written or "shop --> base" not in written:
            failures.append(f"module map: the table or the diagram lacks shop:\n{written}")
        manifest["modules"][1]["public_links"] = []
        manifest["modules"][1]["private_links"] = ["base"]
        write(scratch, "modules.json", json.dumps(manifest))
        code, out = run(sys.executable, tool, "--check", *paths)
        expect("module map, a link changed", code, out, 1, "shop -.-> base")


def banned_calls():
    cases = [
        ("clean", "src/shop/a.cpp", "int x = rename_all(1); // getrandom( in prose\n", None),
        ("getrandom", "src/shop/a.cpp", "getrandom(buf, 4, 0);\n", "raw getrandom("),
        ("rename", "tests/shop/a.cpp", "std::rename(a, b);\n", "raw ::rename("),
        ("own path", "bench/shop/a.hpp", 'readlink("/proc/self/exe", p, n);\n', "raw /proc/self/exe"),
        ("strerror", "src/shop/a.cpp", "auto t = std::strerror(e);\n", "raw strerror("),
        ("home module", "src/base/a.cpp", "getrandom(buf, 4, 0); ::rename(a, b);\n", None),
        ("gobject ref", "src/framework/gtk/a.cpp", "g_object_ref(w);\n", "raw g_object_ref("),
        ("gobject unref", "src/framework/gtk/a.cpp", "g_object_unref(w);\n", "raw g_object_unref("),
        ("signal", "src/framework/gtk/a.cpp", "g_signal_connect_data(w, s, f, d, n, 0);\n",
         "raw g_signal_connect("),
        ("gobject home", "src/framework/gtk/gobject_ref.hpp", "g_object_unref(o); g_signal_connect(i);\n",
         None),
        ("gobject elsewhere", "src/native/a.cpp", "g_object_unref(o);\n", None),
        ("stale allowance", "src/shop/a.cpp", "int y;\n", "no longer occurs"),
    ]
    for name, path, text, message in cases:
        with tempfile.TemporaryDirectory() as scratch:
            write(scratch, path, text)
            allow = os.path.join(scratch, "allow")
            write(scratch, "allow", "src/shop/a.cpp: ::rename(  # moving\n" if name == "stale allowance" else "")
            code, out = run(sys.executable, os.path.join(SCRIPTS, "check-banned-calls"), scratch, allow)
            expect(f"banned calls, {name}", code, out, 0 if message is None else 1, message)


def formatting():
    if not (shutil.which("clang-format-14") or shutil.which("clang-format")) or not shutil.which("git"):
        return
    with tempfile.TemporaryDirectory() as scratch:
        top = os.path.join(scratch, "tree")
        shutil.copytree(SCRIPTS, os.path.join(top, "scripts"))
        write(top, ".clang-format", "BasedOnStyle: Google\n")
        write(top, "src/a.cpp", "int main() { return 0; }\n")
        run("git", "init", "-q", cwd=top)
        run("git", "add", "-A", cwd=top)
        code, out = run(os.path.join(top, "scripts", "check-format"))
        expect("format, clean", code, out, 0)
        write(top, "src/a.cpp", "int   main( ) {return 0;}\n")
        code, out = run(os.path.join(top, "scripts", "check-format"))
        expect("format, planted", code, out, 1, "not formatted: src/a.cpp")


def thread_safety():
    """The annotations of base/thread_annotations.hpp make clang refuse unguarded access."""
    clang = shutil.which("clang++-14") or shutil.which("clang++")
    if not clang:
        return
    src = os.path.join(os.path.dirname(SCRIPTS), "src")
    body = """
#include "base/thread_annotations.hpp"
struct Counter {
  vessa::base::Mutex mutex_;
  int value_ GUARDED_BY(mutex_) = 0;
  vessa::base::ThreadRole loop_{"loop thread"};
  void on_loop() REQUIRES(loop_) {}
  void good() { vessa::base::MutexLock lock(mutex_); ++value_; }
  void good_loop() { loop_.check(); on_loop(); }
  %s
};
"""
    cases = [("clean", "", None),
             ("unlocked write", "void bad() { ++value_; }", "requires holding mutex"),
             ("wrong thread", "void bad() { on_loop(); }", "requires holding thread role")]
    for name, extra, message in cases:
        with tempfile.TemporaryDirectory() as scratch:
            write(scratch, "t.cpp", body % extra)
            code, out = run(clang, "-std=c++20", "-fsyntax-only", "-Wthread-safety", "-Werror",
                            "-I" + src, os.path.join(scratch, "t.cpp"))
            expect(f"thread safety, {name}", code, out, 0 if message is None else 1, message)


def thread_safety_pass():
    """check-thread-safety runs clang over a compile database written for g++ and fails on an
    unguarded access in any of its files."""
    clang = shutil.which("clang++-14") or shutil.which("clang++")
    if not clang:
        return
    src = os.path.join(os.path.dirname(SCRIPTS), "src")
    guarded = """#include "base/thread_annotations.hpp"
struct Counter {
  vessa::base::Mutex mutex_;
  int value_ GUARDED_BY(mutex_) = 0;
  void add() { vessa::base::MutexLock lock(mutex_); ++value_; }
};
"""
    for name, planted, message in [("clean", "", None),
                                   ("unguarded access", "int peek(Counter& c) { return c.value_; }\n",
                                    "requires holding mutex")]:
        with tempfile.TemporaryDirectory() as scratch:
            write(scratch, "src/counter.hpp", "#pragma once\n" + guarded)
            write(scratch, "src/a.cpp", '#include "counter.hpp"\nint a() { return 1; }\n')
            write(scratch, "src/b.cpp", '#include "counter.hpp"\n' + planted)
            # g++'s own flags as the dev build writes them; the pass must get past them.
            flags = ("g++ -I" + src + " -g -fsanitize=address,undefined -fno-sanitize-recover=undefined"
                     " -fconcepts-diagnostics-depth=2 -Wall -Wconversion -Werror -std=c++20")
            database = [{"directory": scratch, "file": os.path.join(scratch, "src", f),
                         "command": f"{flags} -o {f}.o -c {os.path.join(scratch, 'src', f)}"}
                        for f in ("a.cpp", "b.cpp")]
            write(scratch, "build/compile_commands.json", json.dumps(database))
            code, out = run(sys.executable, os.path.join(SCRIPTS, "check-thread-safety"),
                            os.path.join(scratch, "build"))
            expect(f"thread safety pass, {name}", code, out, 0 if message is None else 1, message)
            if message:
                expect(f"thread safety pass, {name} names the file", code, out, 1, "b.cpp")


def page_scripts():
    """check-js fails on a planted fault in the bridge script: a lint finding, a format drift."""
    top = os.path.dirname(SCRIPTS)
    modules = os.path.join(top, "tools", "node_modules")
    if not os.path.isdir(modules) or not shutil.which("git"):
        return
    with open(os.path.join(top, "src", "preload", "bridge", "preload_bridge.js"), encoding="utf-8") as f:
        bridge = f.read()
    anchor = "  'use strict';\n"
    cases = [("clean", bridge, None),
             ("an undeclared name", bridge.replace(anchor, anchor + "  windw.alert('x');\n", 1), "no-undef"),
             ("a dead variable", bridge.replace(anchor, anchor + "  var spare = 1;\n", 1), "no-unused-vars"),
             ("a format drift", bridge.replace(anchor, anchor + "  var  twice = [1,2];\n  call(twice);\n", 1),
              "not formatted")]
    for name, text, message in cases:
        with tempfile.TemporaryDirectory() as scratch:
            tree = os.path.join(scratch, "tree")
            shutil.copytree(SCRIPTS, os.path.join(tree, "scripts"))
            for config in (".prettierrc.json", "tools/eslint.config.mjs"):
                write(tree, config, open(os.path.join(top, config), encoding="utf-8").read())
            os.symlink(modules, os.path.join(tree, "tools", "node_modules"))
            write(tree, "src/preload/bridge/preload_bridge.js", text)
            run("git", "init", "-q", cwd=tree)
            run("git", "add", "-A", cwd=tree)
            code, out = run(os.path.join(tree, "scripts", "check-js"))
            expect(f"page scripts, {name}", code, out, 0 if message is None else 1, message)


def tidy():
    """The repo's .clang-tidy refuses a planted bugprone finding and passes clean code."""
    tidy_bin = shutil.which("clang-tidy-14") or shutil.which("clang-tidy")
    if not tidy_bin:
        return
    config = os.path.join(os.path.dirname(SCRIPTS), ".clang-tidy")
    cases = [("clean", "#include <string>\nint f(const std::string& s) { return int(s.size()); }\n", None),
             ("planted", "#include <cstddef>\nstd::size_t f() { int a = 1 << 20; return a * a; }\n",
              "bugprone-implicit-widening-of-multiplication-result")]
    for name, text, message in cases:
        with tempfile.TemporaryDirectory() as scratch:
            write(scratch, "a.cpp", text)
            code, out = run(tidy_bin, "--quiet", "--config-file=" + config, os.path.join(scratch, "a.cpp"),
                            "--", "-std=c++20")
            expect(f"tidy, {name}", code, out, 0 if message is None else 1, message)


def pch_digest():
    """scripts/pch-launcher: the digest beside a precompiled header is the same for the same header
    made in folders of other names and lengths, changes with any file the header reads, and is
    gone after a failed compile, so ccache never reads a stale one."""
    clang = shutil.which("clang++-14") or shutil.which("clang++")
    if not clang:
        return
    launcher = os.path.join(SCRIPTS, "pch-launcher")

    def make(root, local_text, header_text='#include <cstddef>\n#include "local.hpp"\n'):
        source, build = os.path.join(root, "tree"), os.path.join(root, "tree", "build")
        write(source, "include/local.hpp", local_text)
        write(source, "h.hpp", header_text)
        os.makedirs(build, exist_ok=True)
        pch = os.path.join(build, "h.hpp.pch")
        code, out = run(sys.executable, launcher, source, build, clang, "-std=c++20",
                        "-I" + os.path.join(source, "include"), "-x", "c++-header", "-MD", "-MT",
                        "h.hpp.pch", "-MF", "h.hpp.pch.d", "-o", "h.hpp.pch", "-c",
                        os.path.join(source, "h.hpp"), cwd=build)
        digest = None
        if os.path.exists(pch + ".sum"):
            with open(pch + ".sum", encoding="utf-8") as f:
                digest = f.read()
        return code, out, digest, pch

    # The second folder sorts after the system headers' (/usr) and the first before them, so the
    # files are hashed in an order that does not follow where the tree is.
    other = "/var/tmp" if os.access("/var/tmp", os.W_OK) else None
    with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory(dir=other) as b, \
            tempfile.TemporaryDirectory() as c:
        b = os.path.join(b, "a", "longer", "folder")
        code_a, out_a, digest_a, _ = make(a, "inline int local() { return 1; }\n")
        code_b, out_b, digest_b, pch_b = make(b, "inline int local() { return 1; }\n")
        code_c, out_c, digest_c, _ = make(c, "inline int local() { return 2; }\n")
        expect("pch digest, made", code_a + code_b + code_c, out_a + out_b + out_c, 0)
        if not (digest_a and digest_b and digest_c):
            failures.append(f"pch digest: not written ({digest_a!r}, {digest_b!r}, {digest_c!r})")
        elif digest_a != digest_b:
            failures.append("pch digest: differs between two folders holding the same header")
        elif digest_a == digest_c:
            failures.append("pch digest: unchanged when a file the header includes changed")
        code, out, digest, _ = make(b, "inline int local() { return 1; }\n",
                                    '#include "missing.hpp"\n')
        expect("pch digest, failed compile", code, out, 1, "missing.hpp")
        if digest is not None:
            failures.append("pch digest: a failed compile left a digest beside the header")


CHECKS = {check.__name__: check for check in (layering, module_map, banned_calls, formatting,
                                               thread_safety, thread_safety_pass, page_scripts,
                                               tidy, pch_digest)}
# ctest runs each checker's self-test as an entry of its own (the names after the scripts folder);
# with none named, all of them run.
chosen = sys.argv[2:] or list(CHECKS)
unknown = [name for name in chosen if name not in CHECKS]
if unknown:
    sys.exit(f"checks selftest: no checker named {', '.join(unknown)} (known: {', '.join(CHECKS)})")
for name in chosen:
    CHECKS[name]()
for f in failures:
    print(f)
print(f"checks selftest: {len(failures)} failure(s)")
sys.exit(1 if failures else 0)
