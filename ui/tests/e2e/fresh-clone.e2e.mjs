// Process test of a newcomer's first run: a fresh copy of the sources without
// ui/node_modules, and `scripts/run.sh --headless` as the README says. The script finds
// the front end's packages missing, says so and runs scripts/install-deps.sh (here a
// stand-in whose check is the real one and whose install step links this machine's own
// packages: the real one needs the network), shows the build's progress, starts the
// signalling server and prints the labelled address, which serves the main window. A
// second start with no source changed builds nothing; a third with nothing changed says
// nothing of a build either.
// Usage: node tests/e2e/fresh-clone.e2e.mjs <build folder whose preset is built again>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, renameSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { freePort, makeProfile, repoRoot, startProcess } from "./processes.mjs";

const [buildDir] = process.argv.slice(2);
assert.ok(buildDir, "usage: fresh-clone.e2e.mjs <build folder>");
// Built again in the copy with the same preset, so the shared compiler cache serves it.
const preset = basename(buildDir);
const BUILD_LIMIT_MS = 900_000;
const ADDRESS = /^open this address in a browser: http:\/\/127\.0\.0\.1:\d+\/index\.html\?t=[0-9a-f]+$/;

// The compiler cache of the user running the test, before HOME is changed.
function compilerCache() {
  try {
    return execFileSync("ccache", ["-k", "cache_dir"], { encoding: "utf8" }).trim() || null;
  } catch {
    return null;
  }
}

const profile = makeProfile("hv-clone-");
const clone = join(profile.root, "velmarot");
let run;
try {
  // The sources as this work tree has them (tracked and new files, with their times, so
  // that the lock file is no newer than the packages the stand-in links), nothing built.
  const files = execFileSync("git", ["ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                             { cwd: repoRoot, encoding: "utf8" }).split("\0").filter(Boolean);
  for (const file of files) {
    const from = join(repoRoot, file);
    if (!existsSync(from) || !statSync(from).isFile()) continue;
    const to = join(clone, file);
    mkdirSync(dirname(to), { recursive: true });
    copyFileSync(from, to);
    const { mode, atime, mtime } = statSync(from);
    chmodSync(to, mode & 0o777);
    utimesSync(to, atime, mtime);
  }
  assert.equal(existsSync(join(clone, "ui", "node_modules")), false);
  const scripts = join(clone, "scripts");
  renameSync(join(scripts, "install-deps.sh"), join(scripts, "install-deps.real.sh"));
  writeFileSync(join(scripts, "install-deps.sh"), `#!/usr/bin/env bash
here="$(cd "$(dirname "$0")" && pwd)"
[ "\${1:-}" != --check ] || exec bash "$here/install-deps.real.sh" --check
echo "install-deps stand-in: installing" >&2
ln -s ${JSON.stringify(join(repoRoot, "ui", "node_modules"))} "$here/../ui/node_modules"
`);

  const port = await freePort();
  const builtIn = readFileSync(join(clone, "config", "app.toml"), "utf8");
  profile.writeConfig(builtIn.replaceAll("https://127.0.0.1:47800", `https://127.0.0.1:${port}`));
  const env = { ...profile.env, HV_PRESET: preset, HV_JOBS: "2" };
  delete env.HV_BUILD_DIR;
  const cache = compilerCache();
  if (cache) env.CCACHE_DIR = cache;

  const started = Date.now();
  run = startProcess("bash", [join(scripts, "run.sh"), "--headless"], env);
  await run.waitFor("stderr", /^run\.sh: first run: installing what is missing with scripts\/install-deps\.sh \(missing: .*ui\/node_modules\)$/, 60000);
  await run.waitFor("stderr", /^install-deps stand-in: installing$/, 60000);
  await run.waitFor("stderr", new RegExp(`^run\\.sh: configuring build/${preset} \\(`), 60000);
  await run.waitFor("stderr", new RegExp(`^run\\.sh: building the program \\(preset ${preset}, 2 jobs;`), BUILD_LIMIT_MS);
  await run.waitFor("stderr", /^\[\d+\/\d+\] /, BUILD_LIMIT_MS);  // the build's progress
  await run.waitFor("stderr", new RegExp(`^run\\.sh: signalling server on https://127\\.0\\.0\\.1:${port}$`), BUILD_LIMIT_MS);
  const line = await run.waitFor("stdout", ADDRESS, 30000);
  console.log(`first run reached its address in ${Math.round((Date.now() - started) / 1000)} s`);

  const page = await fetch(line.slice("open this address in a browser: ".length));
  assert.equal(page.status, 200);
  assert.match(await page.text(), /<div id="app">/);

  run.child.kill("SIGTERM");
  assert.ok(await run.waitExit(15000), "run.sh did not end on SIGTERM");

  // Started again from a shell whose PATH differs (another terminal, the login session),
  // with no source changed but a CMake file touched, so that the build configures again:
  // nothing is compiled, embedded or linked again.
  utimesSync(join(clone, "CMakeLists.txt"), new Date(), new Date());
  const again = Date.now();
  run = startProcess("bash", [join(scripts, "run.sh"), "--headless"],
                     { ...env, PATH: `${join(profile.dirs.home, "bin")}:${env.PATH}` });
  await run.waitFor("stdout", ADDRESS, BUILD_LIMIT_MS);
  const steps = run.out.stderr.filter((l) => /^\[\d+\/\d+\] /.test(l));
  assert.ok(steps.some((l) => l.endsWith(" Re-running CMake...")), `not configured again: ${steps.join(" | ")}`);
  const rebuilt = steps.filter((l) => !/ (Re-checking globbed directories|Re-running CMake)\.\.\.$/.test(l));
  assert.deepEqual(rebuilt, [], "a start with no source changed built again");
  console.log(`the second start reached its address in ${Math.round((Date.now() - again) / 1000)} s`);
  run.child.kill("SIGTERM");
  assert.ok(await run.waitExit(15000), "run.sh did not end on SIGTERM");

  // A third start with nothing changed at all builds nothing and says nothing of a build.
  run = startProcess("bash", [join(scripts, "run.sh"), "--headless"], env);
  await run.waitFor("stdout", ADDRESS, 60000);
  const said = run.out.stderr.filter((l) => /^run\.sh: (building|configuring)|^\[\d+\/\d+\] /.test(l));
  assert.deepEqual(said, [], "a start with nothing to build spoke of building");
  run.child.kill("SIGTERM");
  assert.ok(await run.waitExit(15000), "run.sh did not end on SIGTERM");
  console.log("fresh clone e2e: ok");
} finally {
  await run?.kill();
  profile.remove();
}
