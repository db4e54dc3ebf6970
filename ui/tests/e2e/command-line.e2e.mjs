// Process test of the program's command line: --help and --version answer and end
// without touching any file, an unknown option is refused with the usage text, and
// nothing of that kind starts the program. --version prints the build's one version.
// Usage: node tests/e2e/command-line.e2e.mjs <velmarot> <version>
import assert from "node:assert/strict";
import { readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { makeProfile, startProcess } from "./processes.mjs";

const [programPath, version] = process.argv.slice(2);
assert.ok(programPath && version, "usage: command-line.e2e.mjs <velmarot> <version>");
const versionLine = new RegExp(`^velmarot ${version.replaceAll(".", "\\.")}$`);

// Every path under `root` with its kind and modification time.
function tree(root) {
  const found = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      found.push(`${path} ${entry.isDirectory() ? "dir" : "file"} ${statSync(path).mtimeMs}`);
      if (entry.isDirectory()) walk(path);
    }
  };
  walk(root);
  return found.sort();
}

const cases = [
  { args: ["--help"], code: 0, stdout: /^Usage: velmarot \[--headless\]/, stderr: null },
  { args: ["-h"], code: 0, stdout: /^Usage: velmarot /, stderr: null },
  { args: ["--version"], code: 0, stdout: versionLine, stderr: null },
  { args: ["--headless", "--version"], code: 0, stdout: versionLine, stderr: null },
  { args: ["--bogus"], code: 2, stdout: null, stderr: /^velmarot: unknown option '--bogus'$/ },
  { args: ["--headless", "extra"], code: 2, stdout: null, stderr: /^velmarot: unknown option 'extra'$/ },
];

const profile = makeProfile("hv-cli-");
try {
  const before = tree(profile.root);
  for (const c of cases) {
    const run = startProcess(programPath, c.args, profile.env);
    const exit = await run.waitExit(10000);
    const what = `velmarot ${c.args.join(" ")}`;
    if (!exit) await run.kill();
    assert.ok(exit, `${what} did not end`);
    assert.equal(exit.code, c.code, `${what}: exit ${JSON.stringify(exit)}\n${run.out.stderr.join("\n")}`);
    const stdout = run.out.stdout.filter(Boolean);
    const stderr = run.out.stderr.filter(Boolean);
    if (c.stdout) assert.match(stdout[0] ?? "", c.stdout, `${what} stdout:\n${stdout.join("\n")}`);
    else assert.deepEqual(stdout, [], `${what} prints nothing on stdout`);
    if (c.stderr) {
      assert.match(stderr[0] ?? "", c.stderr, `${what} stderr:\n${stderr.join("\n")}`);
      assert.ok(stderr.some((l) => l.startsWith("Usage: velmarot ")), `${what} shows the usage`);
    } else {
      assert.deepEqual(stderr, [], `${what} logs nothing`);
    }
    assert.deepEqual(tree(profile.root), before, `${what} touched the user's folders`);
  }
  console.log("command line e2e: ok");
} finally {
  profile.remove();
}
