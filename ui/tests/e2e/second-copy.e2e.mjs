// Process test of other copies of the program on a running copy's data folder: while the
// host receives twelve uploads (the operator stopped once its offers are out, so their
// temporary files stand in the host's folder), the program is started on the host's data
// folder with another runtime folder and with none, so that each claims an instance of its
// own. Neither touches the running copy's temporary files or their record, and once the
// operator goes on, every upload arrives whole. Every process it starts is ended before it
// ends.
// Usage: node tests/e2e/second-copy.e2e.mjs <velmarot> <hv-signal-server>
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startProcess } from "./processes.mjs";
import { connectByCommands, hostCode, MAIN_ADDRESS, Rig, until } from "./remote_desktop.mjs";

const [programPath, serverPath] = process.argv.slice(2);
assert.ok(programPath && serverPath, "usage: second-copy.e2e.mjs <velmarot> <hv-signal-server>");

const UPLOADS = 12;
const UPLOAD_SIZE = 16 * 1024 ** 2;
const NOT_RECORDED = "temporary files are not recorded while another copy of the program uses this data folder";

const rig = new Rig();
try {
  await rig.startServer(serverPath);
  await rig.startBrowser();
  const host = await rig.startSide(programPath, "host");
  const operator = await rig.startSide(programPath, "operator");
  const code = await hostCode(host, operator);
  const permissions = { screen: true, mouse: false, keyboard: false, files: true, clipboard: false, chat: false, admin: false };
  await connectByCommands(operator, host, code, permissions, "files permitted on the operator", (s) => s.filesEnabled);

  // Larger than what the sockets between the two hold: none can be whole while the
  // operator stands still. Random at the head, a hole after it: quick to make.
  const files = Array.from({ length: UPLOADS }, (_, i) => {
    const path = join(operator.profile.root, `up-${i}.bin`);
    const bytes = Buffer.alloc(UPLOAD_SIZE + i);
    randomBytes(65_536).copy(bytes);
    writeFileSync(path, bytes);
    return { path, name: `up-${i}.bin`, bytes };
  });
  const inbox = join(host.profile.root, "home", "inbox");
  mkdirSync(inbox, { recursive: true });
  const offered = await operator.invoke("upload_files", { paths: files.map((f) => f.path), remoteDir: inbox });
  assert.equal(offered.value?.length, UPLOADS, JSON.stringify(offered));
  // The operator stops as soon as its offers are out: no upload can finish meanwhile.
  process.kill(-operator.run.child.pid, "SIGSTOP");
  const stoppedAt = Date.now();
  const temporary = () => readdirSync(inbox).filter((n) => /^\.velmarot-.*\.part$/.test(n)).sort();
  const parts = await until("the uploads' temporary files on the host", temporary, (names) => names.length === UPLOADS);
  const record = join(host.profile.dirs.data, "halvernis", "Velmarot", "data", "partial-files.json");
  const recorded = readFileSync(record, "utf8");
  for (const name of parts) assert.ok(recorded.includes(name), `${name} is not in the record:\n${recorded}`);

  // Both at once: the operator may stand still only for so long before the host drops it.
  const otherRuntime = join(host.profile.root, "other-runtime");
  mkdirSync(otherRuntime, { mode: 0o700 });
  const withoutRuntime = { ...host.profile.env };
  delete withoutRuntime.XDG_RUNTIME_DIR;
  const copies = [
    { what: "another runtime folder", env: { ...host.profile.env, XDG_RUNTIME_DIR: otherRuntime } },
    { what: "no runtime folder", env: withoutRuntime },
  ].map((c) => ({ ...c, run: rig.track(startProcess(programPath, ["--headless"], c.env)) }));
  for (const { what, run } of copies) {
    // Its address: it runs as an instance of its own, past the start's clean-up.
    await run.waitFor("stdout", MAIN_ADDRESS, 15000).catch((error) => {
      throw new Error(`the copy with ${what} did not start`, { cause: error });
    });
    assert.ok(run.out.stderr.some((l) => l.includes(NOT_RECORDED)), `${what}:\n${run.out.stderr.join("\n")}`);
  }
  assert.deepEqual(temporary(), parts, "a copy removed the running copy's temporary files");
  assert.equal(readFileSync(record, "utf8"), recorded, "a copy changed the running copy's record");
  await Promise.all(copies.map(({ run }) => run.stop()));
  assert.equal(readFileSync(record, "utf8"), recorded, "a copy changed the record as it quit");

  process.kill(-operator.run.child.pid, "SIGCONT");
  console.log(`the operator stood still for ${Date.now() - stoppedAt} ms`);
  await until("every upload on the host's disk", () => files.filter((f) => existsSync(join(inbox, f.name))).length,
              (n) => n === UPLOADS, 60000);
  for (const { name, bytes } of files) {
    assert.ok(readFileSync(join(inbox, name)).equals(bytes), `${name} differs`);
  }
  await until("no temporary file left", temporary, (names) => names.length === 0);
  console.log("second copy e2e: ok");
} catch (error) {
  rig.printLogTails();
  throw error;
} finally {
  await rig.close();
}
