// Memory of a process tree as the kernel accounts it: the proportional set size (PSS) of every
// process from /proc/PID/smaps_rollup, so pages shared between the UI, web and network processes
// are counted once in the sum.
import { readFileSync, readdirSync } from "node:fs";

function processes() {
  const out = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const ppid = Number(stat.slice(close + 2).split(" ")[1]);
      out.push({ pid: Number(entry), ppid, name: stat.slice(stat.indexOf("(") + 1, close) });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// `pid` and every process under it.
export function treeOf(pid) {
  const all = processes();
  const tree = all.filter((p) => p.pid === pid);
  for (let i = 0; i < tree.length; i++) for (const p of all) if (p.ppid === tree[i].pid) tree.push(p);
  return tree;
}

// The program `name` whose environment holds `variable` (a bench's own home): other programs of
// the same name on the machine are left out.
export function findProgram(name, variable) {
  for (const p of processes()) {
    if (p.name !== name.slice(0, 15)) continue;
    try {
      const environ = readFileSync(`/proc/${p.pid}/environ`, "utf8").split("\0");
      if (environ.includes(variable)) return p.pid;
    } catch {
      // gone or not ours
    }
  }
  return null;
}

// The program started with `argument` on its command line (a run's own tag), or null.
export function findByArgument(argument) {
  for (const p of processes()) {
    try {
      if (readFileSync(`/proc/${p.pid}/cmdline`, "utf8").split("\0").includes(argument)) return p.pid;
    } catch {
      // gone or not ours
    }
  }
  return null;
}

// PSS of each process of the tree under `pid`, in MB, and their sum. Beside it the memory each
// process wrote itself and shares with none (private dirty: heaps, the JavaScript heap, the DOM).
// PSS also carries a share of the libraries, which shrinks as other programs on the machine map
// the same ones, so a busy machine reads lower; clean private pages grow when it is quiet.
export function pss(pid) {
  const each = [];
  for (const p of treeOf(pid)) {
    try {
      const rollup = readFileSync(`/proc/${p.pid}/smaps_rollup`, "utf8");
      const kb = (field) => Number(rollup.match(new RegExp(`^${field}:\\s+(\\d+) kB`, "m"))?.[1] ?? 0);
      if (/^Pss:/m.test(rollup)) each.push({ name: p.name, mb: kb("Pss") / 1024, private: kb("Private_Dirty") / 1024 });
    } catch {
      // gone meanwhile
    }
  }
  const sum = (key) => each.reduce((total, p) => total + p[key], 0);
  return { total: sum("mb"), private: sum("private"), each };
}
