// Nothing leaked, at the end of the run: no secret of the run (passwords, bridge tokens,
// what the server's state dump showed of claim secrets, session tokens and relay
// tickets) in any file of either program's profile, in any page's console or in the
// output of any process; no content-security-policy violation or console error in either
// page; nothing of either profile readable or writable by other users.
import assert from "node:assert/strict";
import { lstatSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { MAIN_ADDRESS } from "../remote_desktop.mjs";
import { serverSecrets } from "./world.mjs";

/** Every entry under `root` (not `root` itself), with its lstat. */
function walk(root) {
  const found = [];
  const visit = (folder) => {
    for (const name of readdirSync(folder)) {
      const path = join(folder, name);
      const stat = lstatSync(path);
      found.push({ path, stat });
      if (stat.isDirectory()) visit(path);
    }
  };
  visit(root);
  return found;
}

/** "label in where" for each secret of `secrets` that `text` holds. */
function findSecrets(text, secrets, where) {
  const hits = [];
  for (const [value, label] of secrets) {
    if (text.includes(value)) hits.push(`${label} in ${where}`);
  }
  return hits;
}

export async function run(world) {
  const secrets = new Map(world.secrets);
  for (const [value, label] of serverSecrets(await world.server.state())) secrets.set(value, label);
  const sides = [world.host, world.operator];
  const hits = [];

  // ---- the profiles: every file's content and every entry's mode ----
  const open = [];
  let files = 0;
  for (const { profile, name } of sides) {
    for (const { path, stat } of walk(profile.root)) {
      const shown = `${name} ${path.slice(profile.root.length + 1)}`;
      if (!stat.isSymbolicLink() && (stat.mode & 0o066) !== 0) open.push(`${shown} ${(stat.mode & 0o777).toString(8)}`);
      if (!stat.isFile()) continue;
      files += 1;
      hits.push(...findSecrets(readFileSync(path).toString("latin1"), secrets, shown));
    }
  }
  assert.deepEqual(open, [], "no file or folder of a profile open to other users");

  // ---- the output of every process of the run, the programs' earlier runs too ----
  // A program without windows hands its main window's address (with its bridge token) to
  // whoever started it on its standard output: that one line is how the token is given.
  for (const [index, run] of world.rig.processes.entries()) {
    for (const stream of ["stdout", "stderr"]) {
      const lines = run.out[stream].filter((line) => !(stream === "stdout" && MAIN_ADDRESS.test(line)));
      hits.push(...findSecrets(lines.join("\n"), secrets, `${stream} of process ${index}`));
    }
  }

  // ---- the consoles of every page since the world started ----
  hits.push(...findSecrets(world.consoles.map((m) => m.text).join("\n"), secrets, "a page console"));
  assert.deepEqual(hits, [], "no secret leaked");

  // ---- the pages of both programs: no policy violation, no console error ----
  for (const { page, name } of sides) {
    assert.deepEqual(await page.evaluate(() => window.__cspViolations), [], `no CSP violation in the ${name} page`);
  }
  const refused = world.consoles.filter((m) => /Content.Security.Policy/i.test(m.text));
  assert.deepEqual(refused, [], "no CSP report in any console");
  const errors = world.consoles.filter((m) => m.type === "error" && sides.some((s) => s.page === m.page));
  assert.deepEqual(errors.map((m) => m.text), [], "no console error in either page");

  world.figures["leak scan"] = `${secrets.size} secrets, ${files} profile files, ${world.rig.processes.length} processes, ` +
    `${world.consoles.length} console messages: none found`;
  world.log("leaks: the session channel keys are agreed inside the programs and never leave them: " +
            "nothing outside the processes shows them, so they are not scanned");
}
