// Where a process's memory is, from /proc/PID/smaps: PSS by kind of mapping.
import { readFileSync } from "node:fs";

function kindOf(name) {
  if (!name) return "anonymous";
  if (name === "[heap]") return "malloc heap";
  if (name.startsWith("[")) return "other";
  if (/memfd:|\/dev\/shm|SYSV/.test(name)) return "shared memory";
  if (/fonts?\/|\.ttf|\.otf|\.pfb/.test(name)) return "fonts";
  if (/libicudata/.test(name)) return "ICU data";
  if (/libLLVM|libgallium|dri\/|libGL|libEGL|libgbm|mesa|libvulkan/.test(name)) return "GL/Mesa";
  if (/libwebkit|libjavascriptcore/.test(name)) return "WebKit/JSC code";
  if (/\.so/.test(name)) return "other libraries";
  if (/icon|\.cache$|mime|locale/.test(name)) return "icons/caches/locale";
  return "other files";
}

// PSS in MB per kind of mapping, biggest first.
export function breakdown(pid) {
  const kinds = new Map();
  let kind = "other";
  for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const head = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/);
    if (head) kind = kindOf(head[1]);
    else {
      const m = line.match(/^Pss:\s+(\d+) kB/);
      if (m) kinds.set(kind, (kinds.get(kind) ?? 0) + Number(m[1]) / 1024);
    }
  }
  return [...kinds].sort((a, b) => b[1] - a[1]);
}
